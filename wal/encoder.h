// The record stream encoder: the writing side of the segment format that
// decoder.h describes. The tool itself never writes frames; the encoder
// serves the sample generator, the tests, the fuzz seeds and the benchmarks,
// so that all of them build segments exactly as the store writes them.
//
// The encoder keeps the running chain value; it owns nothing else. Frames
// are appended to a byte vector that the caller owns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wal/walpb/record.h"

namespace wal {

class encoder {
 public:
  // Starts the chain at `prevCrc`.
  explicit encoder(uint32_t prevCrc = 0) : chain_(prevCrc) {}

  // Appends a frame holding a record of `type` with `payload`, its Crc the
  // chain continued over the payload.
  void appendRecord(std::vector<std::byte>& out, int64_t type, std::span<const std::byte> payload);
  // Appends a checksum record carrying the current chain value.
  void appendChecksum(std::vector<std::byte>& out) const;
  // Appends a frame holding `rec` exactly as given (no chain update).
  static void appendFrame(std::vector<std::byte>& out, const walpb::Record& rec);

  uint32_t chain() const { return chain_; }

 private:
  uint32_t chain_;
};

}  // namespace wal
