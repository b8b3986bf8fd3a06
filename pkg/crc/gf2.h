// Arithmetic on polynomials over GF(2) modulo the CRC-32C polynomial, for
// building tables and folding constants at compile time.
//
// Values use the reflected layout of the CRC register: bit 31 holds the
// coefficient of x^0, bit 0 that of x^31. The tables and folding constants
// are consteval, so they never become code of the translation unit that
// includes this; MulMod and XPowMod also serve at run time, to move a CRC
// across a stretch of bytes without reading them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crc::internal::gf2 {

inline constexpr uint32_t kPoly = 0x82f63b78;  // CRC-32C, reflected

// a * b mod P.
constexpr uint32_t MulMod(uint32_t a, uint32_t b) {
  uint32_t p = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) p ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

// x^n mod P.
constexpr uint32_t XPowMod(uint64_t n) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t square = 1u << 30;  // x^1, then x^2, x^4, ...
  for (; n != 0; n >>= 1) {
    if ((n & 1) != 0) result = MulMod(result, square);
    square = MulMod(square, square);
  }
  return result;
}

// A folding constant of the carry-less-multiply implementations: x^n mod P
// placed in the upper half of a 64-bit word (crc32c_pclmul.cc says why).
consteval uint64_t FoldConstant(uint64_t n) { return static_cast<uint64_t>(XPowMod(n)) << 32; }

// Multiplication of a raw CRC register by x^(8*bytes) mod P, split by the
// register's four bytes: Shift(v) = t[0][v & 0xff] ^ t[1][(v >> 8) & 0xff]
// ^ t[2][(v >> 16) & 0xff] ^ t[3][v >> 24]. That is the register after
// `bytes` zero bytes, which is how a CRC computed separately over a later
// stretch of input is merged with the one before it.
struct ShiftTables {
  uint32_t t[4][256];
};

consteval ShiftTables MakeShiftTables(size_t bytes) {
  ShiftTables s{};
  const uint32_t k = XPowMod(8 * static_cast<uint64_t>(bytes));
  for (int i = 0; i < 4; i++) {
    // The map is linear: fill the single bits, then every entry from its
    // lowest bit and the rest.
    for (int bit = 0; bit < 8; bit++) s.t[i][1 << bit] = MulMod(k, (1u << bit) << (8 * i));
    for (uint32_t b = 1; b < 256; b++) {
      uint32_t low = b & (~b + 1);
      if (low != b) s.t[i][b] = s.t[i][low] ^ s.t[i][b ^ low];
    }
  }
  return s;
}

}  // namespace crc::internal::gf2
