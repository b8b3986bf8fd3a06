// Repair of the last segment of a WAL directory.
//
// Repair carries out the plan that planRepair (plan.h) makes:
//   - clean: nothing to do; one NOTICE line says so; true.
//   - cut (a torn tail): the whole segment, exactly the bytes that were
//     scanned, is copied into a new file that has no name yet, with the
//     segment's permission bits and, where the process may, its owner;
//     the copy is flushed; an earlier backup is moved to the first free
//     "<segment>.broken.N"; the copy is named "<segment>.broken" and the
//     directory flushed. Only then, if the segment is still as it was
//     scanned, is it cut back to the end of the last complete frame and
//     flushed. True, or false when any of these steps fails.
//   - refuse: the plan's ERROR lines are logged; false; nothing changed.
// The segment is changed only by the cut, and the cut comes only after a
// complete, durable backup exists under its name. A failed repair leaves
// no partial backup behind, and no earlier backup is ever overwritten.
//
// scanSegment is the reading half on its own, so that read-only tools
// decide exactly as the repair does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "wal/decoder.h"
#include "wal/plan.h"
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
};

// Decodes `d` to its end as Repair does, calling `visit` for each frame.
// Never throws: a body that cannot be allocated ends the scan with
// errFrameTooLarge.
scanResult scanSegment(decoder& d, const frameVisitor& visit = {});

// Whether the scan of a segment of `size` bytes ended in a torn tail: the
// input ended inside the last frame. A complete frame whose record ends
// inside a field is a torn tail only when nothing follows it; with bytes
// behind it, it is damage. A zero tail that judgeTail found is a torn tail.
// Only judgeTail can tell a torn tail from a length that lies: decide on
// its result.
bool isTornTail(const scanResult& s, int64_t size);

// What a run of Repair decided and did, for callers that report it.
struct repairReport {
  repairPlan plan;  // the plan it carried out (inspect mode for a dry run)
  bool dryRun = false;
  bool cutMade = false;   // the segment was cut (its flush may still have failed)
  bool repaired = false;  // the cut was made and flushed
  // The earlier backup's new name, once it has been moved there (the plan's
  // name may have been taken meanwhile); empty when none was moved.
  std::string earlierMovedTo;
  // True when the run did what was asked: nothing to do, repaired, or, in
  // a dry run, the plan was made (whatever it says).
  bool ok() const;
};

bool Repair(const std::string& dirpath);
// The same on a given file system (tests inject failures through it).
bool Repair(const std::string& dirpath, platform::FileSystem& fs);
// With options. A dry run logs what a repair would do, in the lines a
// repair logs ("would cut ..." for the cut), and changes nothing.
repairReport Repair(const std::string& dirpath, platform::FileSystem& fs,
                    const repairOptions& opts);

}  // namespace wal
