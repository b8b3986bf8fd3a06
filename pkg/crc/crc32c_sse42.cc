// CRC-32C with the SSE4.2 CRC32 instruction.
//
// The instruction has a latency of three cycles but can start one every
// cycle, so input is taken as three independent streams over adjacent
// blocks, and the three values are merged by shifting the earlier ones over
// the later blocks' length with tables built at compile time. Blocks of
// 8 KiB keep the merges rare on long inputs; 256 B and 64 B blocks take the
// rest, so only the last 191 bytes or fewer run as a single stream.
#include "pkg/crc/crc32c_hw.h"

#if defined(__x86_64__)

#include <nmmintrin.h>

#include "pkg/crc/crc32c_x86.h"
#include "pkg/crc/gf2.h"

namespace crc::internal {
namespace {

using x86::Load64;

constexpr size_t kLong = 8192;
constexpr size_t kShort = 256;
constexpr size_t kTiny = 64;

constinit const gf2::ShiftTables kShiftLong = gf2::MakeShiftTables(kLong);
constinit const gf2::ShiftTables kShiftShort = gf2::MakeShiftTables(kShort);
constinit const gf2::ShiftTables kShiftTiny = gf2::MakeShiftTables(kTiny);

inline uint64_t Shift(const gf2::ShiftTables& s, uint64_t v) {
  return s.t[0][v & 0xff] ^ s.t[1][(v >> 8) & 0xff] ^ s.t[2][(v >> 16) & 0xff] ^
         s.t[3][(v >> 24) & 0xff];
}

// Runs three streams over as many groups of three blocks of `block` bytes
// as fit, advancing `p`.
inline uint64_t ThreeWay(uint64_t c0, const uint8_t*& p, size_t& n, size_t block,
                         const gf2::ShiftTables& shift) {
  while (n >= 3 * block) {
    uint64_t c1 = 0;
    uint64_t c2 = 0;
    const uint8_t* stop = p + block;
    do {
      c0 = _mm_crc32_u64(c0, Load64(p));
      c1 = _mm_crc32_u64(c1, Load64(p + block));
      c2 = _mm_crc32_u64(c2, Load64(p + 2 * block));
      p += 8;
    } while (p < stop);
    c0 = Shift(shift, c0) ^ c1;
    c0 = Shift(shift, c0) ^ c2;
    p += 2 * block;
    n -= 3 * block;
  }
  return c0;
}

}  // namespace

uint32_t ExtendSse42(uint32_t crc, const uint8_t* data, size_t n) {
  uint64_t c = static_cast<uint32_t>(~crc);
  const uint8_t* p = data;
  if (n >= 3 * kTiny) {
    c = ThreeWay(c, p, n, kLong, kShiftLong);
    c = ThreeWay(c, p, n, kShort, kShiftShort);
    c = ThreeWay(c, p, n, kTiny, kShiftTiny);
  }
  // The single stream is bound by the instruction's latency; unrolling only
  // saves the loop's own instructions, which on frames of a few dozen bytes
  // are as many as the CRC's.
  for (; n >= 32; n -= 32, p += 32) {
    c = _mm_crc32_u64(c, Load64(p));
    c = _mm_crc32_u64(c, Load64(p + 8));
    c = _mm_crc32_u64(c, Load64(p + 16));
    c = _mm_crc32_u64(c, Load64(p + 24));
  }
  for (; n >= 8; n -= 8, p += 8) c = _mm_crc32_u64(c, Load64(p));
  uint32_t c32 = static_cast<uint32_t>(c);
  if (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    c32 = _mm_crc32_u32(c32, v);
    p += 4;
    n -= 4;
  }
  for (; n > 0; n--, p++) c32 = _mm_crc32_u8(c32, *p);
  return ~c32;
}

}  // namespace crc::internal

#endif  // defined(__x86_64__)
