// CRC-32C by carry-less multiplication (PCLMULQDQ).
//
// Four 16-byte lanes each hold a polynomial congruent, modulo the CRC
// polynomial, to the input seen so far by that lane. Every step multiplies
// a lane forward over the 64 bytes that follow it and adds the next 16
// bytes, so the work per byte does not wait on a serial chain of CRC32
// instructions. At the end the lanes are folded into one, and the CRC32
// instruction reduces that lane and takes the last few bytes.
//
// Folding constants. In the reflected layout the first 64 bits of a lane L
// are its high part: L = lo * x^64 + hi. Moving L forward by d bits means
// lo * x^(d+64) + hi * x^d. A carry-less product of two reflected 64-bit
// values comes out one bit short of the reflected 128-bit product, i.e. it
// is the product times x, so the constants are x^(d+63) and x^(d-1), each
// reduced modulo P and placed in the upper half of a 64-bit word.
#include "pkg/crc/crc32c_hw.h"

#if defined(__x86_64__)

#include <nmmintrin.h>
#include <wmmintrin.h>

#include "pkg/crc/crc32c_x86.h"

namespace crc::internal {
namespace {

using x86::kMinFold;
using x86::Load64;

inline __m128i Load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// lane moved forward by the distance that `k` encodes, plus `next`.
inline __m128i Fold(__m128i lane, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

}  // namespace

uint32_t ExtendPclmul(uint32_t crc, const uint8_t* data, size_t n) {
  uint64_t c = static_cast<uint32_t>(~crc);
  const uint8_t* p = data;
  if (n >= kMinFold) {
    const __m128i k512 =
        _mm_set_epi64x(static_cast<long long>(x86::k512.hi), static_cast<long long>(x86::k512.lo));
    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(x86::k128.hi), static_cast<long long>(x86::k128.lo));
    // The register's value enters as if XORed into the first four bytes.
    __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = Load128(p + 16);
    __m128i x2 = Load128(p + 32);
    __m128i x3 = Load128(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; n -= 64, p += 64) {
      x0 = Fold(x0, k512, Load128(p));
      x1 = Fold(x1, k512, Load128(p + 16));
      x2 = Fold(x2, k512, Load128(p + 32));
      x3 = Fold(x3, k512, Load128(p + 48));
    }
    __m128i x = Fold(x0, k128, x1);
    x = Fold(x, k128, x2);
    x = Fold(x, k128, x3);
    for (; n >= 16; n -= 16, p += 16) x = Fold(x, k128, Load128(p));
    c = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(x)));
    c = _mm_crc32_u64(c, static_cast<uint64_t>(_mm_extract_epi64(x, 1)));
  }
  for (; n >= 8; n -= 8, p += 8) c = _mm_crc32_u64(c, Load64(p));
  for (; n > 0; n--, p++) c = _mm_crc32_u8(static_cast<uint32_t>(c), *p);
  return ~static_cast<uint32_t>(c);
}

}  // namespace crc::internal

#endif  // defined(__x86_64__)
