// How the reading of one segment ends: the scan of its frames, as the
// repair and the read-only tools make it.
//
// scanSegment reads a segment with the decoder from its start, continuing
// the checksum chain across checksum records, and stops at the first
// error; the scanResult says where and why, which is all that the
// repair's decision and the inspection need.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/error.h"
#include "wal/decoder.h"
#include "wal/walpb/record.h"

namespace wal {

// One frame that decoded without error.
struct frameInfo {
  int64_t offset;                // where the frame starts
  int64_t length;                // the body length stored in the frame
  const walpb::RecordView& rec;  // the decoded record, valid during the visit
  uint32_t chain;                // the chain value after the frame
};
using frameVisitor = std::function<void(const frameInfo&)>;

// A frame body that could not be allocated.
inline constexpr platform::ErrorDef kFrameTooLarge{"wal: frame too large to read"};
inline constinit const platform::Error errFrameTooLarge{kFrameTooLarge};

// How reading a segment ended.
struct scanResult {
  // ErrEndOfInput: clean end. ErrUnexpectedEndOfInput: the input ended
  // inside a frame or a record. Anything else: the segment cannot be
  // repaired.
  platform::Error err;
  // Bytes of the complete frames before the end: 8 + L for each, L being
  // the length stored in the frame.
  int64_t n = 0;
  int64_t records = 0;
  // The stored length of the frame at `n`, when its length prefix was read.
  std::optional<int64_t> stopLength;
  // A checksum record disagreed with a non-zero chain value (err is
  // walpb::ErrCRCMismatch).
  bool checksumBreak = false;
  // A checksum mismatch: the Crc stored in the failing record and the value
  // the chain gives there.
  struct mismatch {
    uint32_t stored;
    uint32_t expected;
  };
  std::optional<mismatch> crcMismatch;
  // The chain value at `n`, before the frame there: meaningful at a clean
  // end and for ErrUnexpectedEndOfInput, where that frame never reached
  // the chain.
  uint32_t chain = 0;
  // Where the trailing run of zero-length frames before `n` begins (`n`
  // when the last complete frame is not empty). Such a frame is eight zero
  // bytes; the store never writes one, as every record has a type and a Crc.
  int64_t emptyFrom = 0;
  // Where the last complete frame starts, if there is one, and the chain
  // value before it.
  std::optional<int64_t> lastFrame;
  uint32_t chainBeforeLast = 0;
  // Set by judgeTail (tail.h). zeroTail: the bytes from `n` to the end are
  // that many zero bytes, a torn tail. foundAt: where it found what makes
  // the tail damage: a committed record or frame behind a frame that runs
  // past the end, or the first other byte behind zero bytes.
  std::optional<int64_t> zeroTail;
  std::optional<int64_t> foundAt;
  // Set by judgeTail: the last frame failed and every byte from this
  // 512-byte boundary inside it to the end is zero, a torn tail.
  std::optional<int64_t> zeroSuffix;
  // The Crc of the first frame's record, when that is a checksum record:
  // what the segment before must have ended with.
  std::optional<uint32_t> firstChecksum;
};

// Decodes `d` to its end as Repair does, calling `visit` for each frame.
// Never throws: a body that cannot be allocated ends the scan with
// errFrameTooLarge.
scanResult scanSegment(decoder& d, const frameVisitor& visit = {});

// Whether the scan of a segment of `size` bytes ended in a torn tail: the
// input ended inside the last frame. A complete frame whose record ends
// inside a field is a torn tail only when nothing follows it; with bytes
// behind it, it is damage. A zero tail or zero suffix that judgeTail found is
// a torn tail.
// Only judgeTail can tell a torn tail from a length that lies: decide on
// its result.
bool isTornTail(const scanResult& s, int64_t size);

}  // namespace wal
