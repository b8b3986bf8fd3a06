// What the x86-64 implementations share: an unaligned load, and for the
// two carry-less-multiply ones, when folding pays off and its constants.
//
// Included only by translation units compiled with extra instruction-set
// flags; it defines nothing but constants and one memcpy, so nothing with
// the wider instruction set leaks into code that runs without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pkg/crc/gf2.h"

namespace crc::internal::x86 {

// Below this the setup of the lanes does not pay off.
inline constexpr size_t kMinFold = 256;

// The pair of constants that moves a 16-byte lane forward by `bits` bits:
// x^(bits+63) and x^(bits-1) (crc32c_pclmul.cc says why).
struct Constants {
  uint64_t lo;
  uint64_t hi;
};
consteval Constants Forward(uint64_t bits) {
  return {gf2::FoldConstant(bits + 63), gf2::FoldConstant(bits - 1)};
}

inline constexpr Constants k128 = Forward(128);
inline constexpr Constants k512 = Forward(512);
inline constexpr Constants k2048 = Forward(2048);

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace crc::internal::x86
