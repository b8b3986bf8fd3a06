// One classification of a segment's scan, for every segment of a
// directory and for both tools.
//
// A scan ends in one of four ways: clean behind a complete frame, torn
// inside the last frame (what a cut repairs), damaged (the bytes say
// something a crash cannot leave), or unreadable (the file could not be
// opened, measured or read to its end). The repair's plan classifies the
// last segment with it and carries the result; checkSegments classifies
// the others and the links between them, so that vorlwal and vorlrepair
// judge a directory alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "recovery/scan.h"
#include "recovery/segment_scan.h"

namespace wal {

// busy: not read, because another process holds a lease on it (a repair or
// an undo at work), which an open would break.
enum class segmentState { clean, torn, damaged, unreadable, busy };
// "clean", "torn", "damaged", "unreadable", "busy".
std::string_view stateName(segmentState s);

// How the scan of `size` bytes ended: a failed system call (or a body this
// process cannot allocate) is a read failure; a torn tail by isTornTail;
// anything else is what the bytes say.
segmentState classify(const scanResult& s, int64_t size);

struct segmentScan;
// What the messages of a cut add about a torn tail that a plain torn write
// does not explain (after "; "), or "": a last frame that ends in zero
// bytes, or one that had every byte its length announced but whose record
// ends inside a field. (A zero tail has its own words: zeroTailText.)
std::string tornDetail(const segmentScan& s);

struct segmentScan {
  bool opened = false;
  std::optional<int64_t> size;  // the bytes scanned; absent when not measured
  segmentState state = segmentState::unreadable;
  int64_t records = 0;  // complete frames before the end
  // Bytes of the complete frames: what a cut keeps, and where the torn or
  // failing frame starts.
  int64_t end = 0;
  std::optional<int64_t> stopLength;  // the stored length of the frame at `end`, if read
  std::optional<int64_t> lastFrame;   // offset of the last complete frame
  // The chain value after the last complete frame; each segment is scanned
  // with a fresh chain, as the repair scans it.
  uint32_t chain = 0;
  std::optional<uint32_t> firstChecksum;  // the Crc of a leading checksum record
  platform::Error err;                    // damaged or unreadable: why
  bool checksumBreak = false;             // a checksum record disagreed with the chain
  std::optional<scanResult::mismatch> crcMismatch;
  // torn: the bytes cut are this many zero bytes after the last complete frame.
  std::optional<int64_t> zeroTail;
  // damaged by the tail rules (recovery/tail.h): where the committed record or
  // frame, or the byte behind zero bytes, was found.
  std::optional<int64_t> foundAt;
  // torn: the last frame ends in zero bytes from this 512-byte boundary on.
  std::optional<int64_t> zeroSuffix;

  bool operator==(const segmentScan& o) const;
};

// Scans exactly the first `size` bytes of `f`, however the file grows
// meanwhile, calling `visit` for each complete frame, and judges the tail
// by the tail rules (recovery/tail.h). `way`: how the bytes may be read
// (scan.h).
segmentScan scanBytes(platform::ReadFile& f, int64_t size, const frameVisitor& visit = {},
                      readWay way = readWay::asHeld);
// Opens a file read-only, measures it once and scans that many bytes.
segmentScan scanFile(const std::string& path, platform::FileSystem& fs,
                     const frameVisitor& visit = {});
segmentScan scanEntry(platform::ReadOnlyDir& dir, const std::string& entry, const std::string& path,
                      const frameVisitor& visit = {}, readWay way = readWay::asHeld);

// A segment that begins with a checksum record, against the segment before.
struct chainLink {
  uint32_t previous;  // the chain value after the previous segment's last complete frame
  uint32_t stored;    // the Crc of this segment's checksum record
  bool ok() const { return previous == stored; }
  bool operator==(const chainLink&) const = default;
};

struct segmentCheck {
  std::string name;  // the directory entry
  std::string path;  // as messages name it
  segmentScan scan;
  // Compared only when this segment begins with a checksum record and the
  // previous one was read up to a known chain value (clean or torn).
  std::optional<chainLink> link;
};

// Scans the segments `names` (in name order) of the open directory `d`,
// named `dirpath`, each with a fresh chain, on up to `threads` threads,
// then links them in order. `last`, when given, is the scan of the last
// name already made (the plan's) and is used instead of a second read.
// The result does not depend on the thread count.
std::vector<segmentCheck> checkSegments(platform::ReadOnlyDir& d, const std::string& dirpath,
                                        const std::vector<std::string>& names,
                                        const segmentScan* last, unsigned threads);

// As above, with the last name's scan made in the same pool as the
// others, from `lastFile` (open, `lastSize` bytes taken). With more than
// one thread, every thread reads its segments by positional reads and
// none maps one; one thread reads as the repair does.
std::vector<segmentCheck> checkSegments(platform::ReadOnlyDir& d, const std::string& dirpath,
                                        const std::vector<std::string>& names,
                                        platform::ReadFile& lastFile, int64_t lastSize,
                                        unsigned threads);

// The threads worth using to check `n` segments on this machine.
unsigned checkThreads(size_t n);
// The same for segments read through `fs`: checkThreads(n) on the real file
// system, one on a test double, which records its calls in one list, in
// the order they came.
unsigned checkThreads(const platform::FileSystem& fs, size_t n);

// The first place, in name order, where a directory's segments are not one
// whole log apart from the last segment's own end: damage or a read
// failure in any segment but the last, a torn segment with segments after
// it, or a chain break between two segments. Damage inside the last
// segment is the plan's to judge and is not reported here.
struct damageAt {
  size_t index;    // into the checked segments
  int64_t offset;  // in that segment
  bool chainBreak = false;
  bool unreadable = false;
  std::string what;  // what is wrong there, in words
};
std::optional<damageAt> firstDamage(const std::vector<segmentCheck>& segs);

}  // namespace wal
