// Portable CRC-32C: the byte-wise reference and slicing-by-8.
#include <array>
#include <bit>
#include <cstring>

#include "pkg/crc/crc32c_impl.h"

namespace crc::internal {
namespace {

// kCrc32cSlices[k][i] is the raw CRC-32C register of byte i followed by k zero
// bytes, so eight bytes are folded with eight independent lookups.
constexpr std::array<Table, 8> BuildSlices() {
  std::array<Table, 8> s{};
  s[0] = BuildTable(Castagnoli);
  for (size_t k = 1; k < s.size(); k++) {
    for (size_t i = 0; i < 256; i++) s[k][i] = (s[k - 1][i] >> 8) ^ s[0][s[k - 1][i] & 0xff];
  }
  return s;
}

uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

}  // namespace

constinit const std::array<Table, 8> kCrc32cSlices = BuildSlices();

uint32_t UpdateTable(uint32_t crc, const Table& tab, const uint8_t* data, size_t n) {
  uint32_t v = ~crc;
  for (size_t i = 0; i < n; i++) v = tab[(v & 0xff) ^ data[i]] ^ (v >> 8);
  return ~v;
}

uint32_t ExtendBytewise(uint32_t crc, const uint8_t* data, size_t n) {
  return UpdateTable(crc, kCrc32cSlices[0], data, n);
}

uint32_t ExtendSlicing8(uint32_t crc, const uint8_t* data, size_t n) {
  const auto& t = kCrc32cSlices;
  uint32_t v = ~crc;
  for (; n >= 8; n -= 8, data += 8) {
    uint32_t lo = LoadLE32(data) ^ v;
    uint32_t hi = LoadLE32(data + 4);
    v = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
        t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
  }
  for (; n > 0; n--, data++) v = t[0][(v & 0xff) ^ *data] ^ (v >> 8);
  return ~v;
}

}  // namespace crc::internal
