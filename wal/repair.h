// Repair of the last segment of a WAL directory.
//
// Repair opens the segment whose name sorts last, reads it from the start
// with the decoder, continuing the checksum chain across checksum records,
// and decides by how the reading ends:
//   - exactly behind a complete frame: nothing to do; true.
//   - inside a frame (a torn tail): the whole segment is copied to
//     "<segment>.broken", the copy and its directory are flushed, then the
//     segment is cut back to the end of the last complete frame and flushed;
//     true, or false when any of these steps fails.
//   - anything else (checksum mismatch, malformed record, read error, a
//     segment locked by another process): false, and nothing is changed.
// The segment is changed only by the cut, and the cut comes only after a
// complete, durable backup exists. Every false result is logged at ERROR.
//
// scanSegment is the reading half on its own, so that read-only tools
// decide exactly as the repair does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "wal/decoder.h"
#include "wal/walpb/record.h"

namespace wal {

// One frame that decoded without error.
struct frameInfo {
  int64_t offset;            // where the frame starts
  int64_t length;            // the body length stored in the frame
  const walpb::Record& rec;  // the decoded record
  uint32_t chain;            // the chain value after the frame
};
using frameVisitor = std::function<void(const frameInfo&)>;

// How reading a segment ended.
struct scanResult {
  // ErrEndOfInput: clean end. ErrUnexpectedEndOfInput: torn tail. Anything
  // else: the segment cannot be repaired.
  platform::Error err;
  // Bytes of the complete frames before the end: 8 + L for each, L being
  // the length stored in the frame.
  int64_t n = 0;
  int64_t records = 0;
  // A checksum record disagreed with a non-zero chain value (err is
  // walpb::ErrCRCMismatch).
  bool checksumBreak = false;
};

// Decodes `d` to its end as Repair does, calling `visit` for each frame.
scanResult scanSegment(decoder& d, const frameVisitor& visit = {});

bool Repair(const std::string& dirpath);
// The same on a given file system (tests inject failures through it).
bool Repair(const std::string& dirpath, platform::FileSystem& fs);

}  // namespace wal
