// CRC-32C by carry-less multiplication of 512-bit registers (VPCLMULQDQ
// with AVX-512).
//
// The folding of crc32c_pclmul.cc, four times as wide: each of four 512-bit
// registers holds four 16-byte lanes, so sixteen lanes cover 256 bytes and
// every step moves each of them forward by 256 bytes with one instruction
// per register half. At the end the registers are folded into one, its
// four lanes into one 16-byte lane, and the CRC32 instruction reduces that
// lane and takes the last few bytes. The constants follow the rule given in
// crc32c_pclmul.cc.
#include "pkg/crc/crc32c_hw.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "pkg/crc/crc32c_x86.h"

namespace crc::internal {
namespace {

using x86::kMinFold;
using x86::Load64;

inline __m512i Load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

// Every lane of `x` moved forward by the distance that `k` encodes, plus
// `next`: one three-way XOR of the two products and the new bytes.
inline __m512i Fold(__m512i x, __m512i k, __m512i next) {
  __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
  __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
  return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);
}

inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

inline __m512i Constant512(uint64_t hi, uint64_t lo) {
  const auto h = static_cast<long long>(hi);
  const auto l = static_cast<long long>(lo);
  return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

// The four 16-byte lanes of x. Through memory rather than with the extract
// and shuffle intrinsics, which g++ 12 reports as reading an uninitialised
// value; it happens once per call.
struct Lanes {
  alignas(64) uint8_t b[64];
  explicit Lanes(__m512i x) { _mm512_store_si512(b, x); }
  __m128i operator[](int i) const {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(b + 16 * static_cast<size_t>(i)));
  }
};

}  // namespace

uint32_t ExtendAvx512(uint32_t crc, const uint8_t* data, size_t n) {
  uint64_t c = static_cast<uint32_t>(~crc);
  const uint8_t* p = data;
  if (n >= kMinFold) {
    const __m512i k2048 = Constant512(x86::k2048.hi, x86::k2048.lo);
    const __m512i k512 = Constant512(x86::k512.hi, x86::k512.lo);
    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(x86::k128.hi), static_cast<long long>(x86::k128.lo));
    // The register's value enters as if XORed into the first four bytes.
    __m512i x0 = _mm512_xor_si512(Load512(p),
                                  _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
    __m512i x1 = Load512(p + 64);
    __m512i x2 = Load512(p + 128);
    __m512i x3 = Load512(p + 192);
    p += 256;
    n -= 256;
    for (; n >= 256; n -= 256, p += 256) {
      x0 = Fold(x0, k2048, Load512(p));
      x1 = Fold(x1, k2048, Load512(p + 64));
      x2 = Fold(x2, k2048, Load512(p + 128));
      x3 = Fold(x3, k2048, Load512(p + 192));
    }
    __m512i x = Fold(x0, k512, x1);
    x = Fold(x, k512, x2);
    x = Fold(x, k512, x3);
    for (; n >= 64; n -= 64, p += 64) x = Fold(x, k512, Load512(p));
    const Lanes lane(x);
    __m128i y = Fold(lane[0], k128, lane[1]);
    y = Fold(y, k128, lane[2]);
    y = Fold(y, k128, lane[3]);
    for (; n >= 16; n -= 16, p += 16) {
      y = Fold(y, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    c = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(y)));
    c = _mm_crc32_u64(c, static_cast<uint64_t>(_mm_extract_epi64(y, 1)));
  }
  for (; n >= 8; n -= 8, p += 8) c = _mm_crc32_u64(c, Load64(p));
  for (; n > 0; n--, p++) c = _mm_crc32_u8(static_cast<uint32_t>(c), *p);
  return ~static_cast<uint32_t>(c);
}

}  // namespace crc::internal

#endif  // defined(__x86_64__)
