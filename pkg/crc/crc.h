// CRC-32 with lookup tables, and a digest that continues from a previous
// value.
//
// Update extends a finished CRC (inverted on entry and exit), so the value
// over A and then B equals the value over A followed by B at once: a chain
// of checksums can run on from record to record. For the CRC-32C table the
// update uses the fastest implementation this CPU offers for the input's
// length; every other table takes the byte-wise path.
//
// Tables are process-wide and never freed; a digest only borrows its table.
// The caller owns the digest that NewDigest returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/error.h"

namespace crc {

using Table = std::array<uint32_t, 256>;

// The Castagnoli polynomial in reflected form (CRC-32C).
inline constexpr uint32_t Castagnoli = 0x82f63b78;

// The lookup table of the reflected polynomial `poly`: entry i is i put
// through eight rounds of shift-right-by-one, XOR `poly` when the bit
// shifted out was 1. Each polynomial's table is built once and kept for the
// life of the process; for Castagnoli it is the one CRC-32C table.
const Table* MakeTable(uint32_t poly);

// Extends the finished CRC `crc` over `p` with `tab`.
uint32_t Update(uint32_t crc, const Table* tab, std::span<const std::byte> p);

// CRC-32C for a loop over many inputs, chosen once for this CPU: the same
// values as Update with the CRC-32C table, without a digest, a virtual
// call or a table lookup for short inputs, which go straight to the
// fastest implementation for their length.
class Crc32c {
 public:
  // Inputs shorter than this take `small_`; longer ones Update's dispatch.
  static constexpr size_t kSmall = 256;

  Crc32c();
  // Extends the finished CRC-32C `crc` over `p`.
  uint32_t Extend(uint32_t crc, std::span<const std::byte> p) const {
    const auto* d = reinterpret_cast<const uint8_t*>(p.data());
    if (p.size() < kSmall) [[likely]]
      return small_(crc, d, p.size());
    return ExtendLong(crc, d, p.size());
  }

 private:
  static uint32_t ExtendLong(uint32_t crc, const uint8_t* d, size_t n);
  uint32_t (*small_)(uint32_t, const uint8_t*, size_t);
};

// The 32-bit hash interface.
class Hash32 {
 public:
  Hash32() = default;
  Hash32(const Hash32&) = delete;
  Hash32& operator=(const Hash32&) = delete;
  virtual ~Hash32() = default;

  // Bytes the hash prefers to be given at a time.
  virtual int BlockSize() const = 0;
  virtual void Reset() = 0;
  // Bytes that Sum appends.
  virtual int Size() const = 0;
  // `in` with the current value appended, most significant byte first.
  virtual std::vector<std::byte> Sum(std::vector<std::byte> in) const = 0;
  virtual uint32_t Sum32() const = 0;
  // Adds `p` to the hash; always takes all of it and returns its length.
  [[nodiscard]] virtual platform::Result<size_t> Write(std::span<const std::byte> p) = 0;
};

// A CRC-32 accumulator that starts from a given finished value. It buffers
// nothing: each Write extends the value at once.
class digest final : public Hash32 {
 public:
  digest(uint32_t prev, const Table* tab) : crc(prev), tab(tab) {}

  int BlockSize() const override { return 1; }
  // Sets the value to 0, not back to the value the digest started from.
  void Reset() override { crc = 0; }
  int Size() const override { return 4; }
  std::vector<std::byte> Sum(std::vector<std::byte> in) const override;
  uint32_t Sum32() const override { return crc; }
  [[nodiscard]] platform::Result<size_t> Write(std::span<const std::byte> p) override;

 private:
  uint32_t crc;
  const Table* tab;  // borrowed, process-wide
};

// A digest whose value starts at `prev` and which updates with `tab`.
std::unique_ptr<Hash32> NewDigest(uint32_t prev, const Table* tab);

// Start-up step of the package. It creates nothing: the CRC-32C table is
// built by whoever asks for it first.
void init();

}  // namespace crc
