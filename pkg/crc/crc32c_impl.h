// The CRC-32C implementations, for dispatch, tests and benchmarks.
//
// Update() takes, for each input length, the fastest implementation that
// this CPU can run, decided once; tests run every available one against the
// same cases, and benchmarks measure each (bench/crc_bench.cc shows the
// lengths where one overtakes another).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/crc/crc.h"

namespace crc::internal {

// Extends the finished CRC-32C `crc` over `n` bytes at `data`.
using ExtendFn = uint32_t (*)(uint32_t crc, const uint8_t* data, size_t n);

struct Crc32cImpl {
  std::string_view name;
  ExtendFn extend;
  bool (*available)();  // whether this CPU can run `extend`
  // The input lengths, from `preferredFrom` up to but excluding
  // `preferredTo`, on which it beats every implementation listed before it.
  size_t preferredFrom = 0;
  size_t preferredTo = SIZE_MAX;
};

// Every implementation built into this binary, in rising order of
// preference: for each length, the last available one that prefers it is
// used.
std::span<const Crc32cImpl> Crc32cImpls();

// The implementation that Update uses for inputs of n bytes.
const Crc32cImpl& Crc32cBestFor(size_t n);

// The one it uses for long inputs.
const Crc32cImpl& Crc32cBest();

// Crc32cBestFor(n).extend, looked up in a table built on first use.
ExtendFn Crc32cExtendFor(size_t n);

// Slicing-by-8 tables: entry i of table k is the raw CRC-32C register of
// byte i followed by k zero bytes.
extern const std::array<Table, 8> kCrc32cSlices;

// The CRC-32C byte table (the one MakeTable(Castagnoli) returns).
inline const Table* Crc32cTable() { return kCrc32cSlices.data(); }

// The reference: one table lookup per byte.
uint32_t ExtendBytewise(uint32_t crc, const uint8_t* data, size_t n);
// Eight table lookups per eight bytes, no special instructions.
uint32_t ExtendSlicing8(uint32_t crc, const uint8_t* data, size_t n);

// Byte-wise update with any table.
uint32_t UpdateTable(uint32_t crc, const Table& tab, const uint8_t* data, size_t n);

constexpr Table BuildTable(uint32_t poly) {
  Table t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t v = i;
    for (int round = 0; round < 8; round++) v = (v & 1) != 0 ? (v >> 1) ^ poly : v >> 1;
    t[i] = v;
  }
  return t;
}

}  // namespace crc::internal
