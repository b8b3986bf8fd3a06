// CRC-32C with x86-64 instructions.
//
// These functions live in translation units compiled with extra
// instruction-set flags. They are declared with plain types only, and those
// units include no library headers with inline code, so nothing compiled
// with the wider instruction set can be merged into code that runs on a CPU
// without it. Call one only when crc32c_impl.h reports it available.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crc::internal {

// Each extends the finished CRC-32C `crc` over `n` bytes at `data`.

// The SSE4.2 CRC32 instruction; long inputs run as three interleaved
// streams whose values are merged with zero-extension tables.
uint32_t ExtendSse42(uint32_t crc, const uint8_t* data, size_t n);

// Carry-less multiplication (PCLMULQDQ) folding four 16-byte lanes at a
// time, with the CRC32 instruction for the final reduction and short inputs.
uint32_t ExtendPclmul(uint32_t crc, const uint8_t* data, size_t n);

// The same folding with 512-bit registers (AVX-512 and VPCLMULQDQ), sixteen
// lanes at a time.
uint32_t ExtendAvx512(uint32_t crc, const uint8_t* data, size_t n);

}  // namespace crc::internal
