// The read-only inspection of WAL segments behind vorlwal.
//
// scanFile reads one file with the repair's own scan (wal::scanSegment over
// a fresh decoder) and says how it ends. inspectDir lists a directory,
// keeps the segments by the repair's own name test (wal::checkWalNames),
// scans each of them once, compares the checksum record that begins a
// segment with the chain value at the end of the one before, and works out
// what vorlrepair would do from the last segment, by the same rules the
// repair follows. Files are only ever opened for reading; nothing is
// created, locked or written. The reports hold plain values and refer to
// no open file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "wal/repair.h"

namespace vorlwal {

// How reading a segment ended.
enum class segState {
  clean,       // exactly behind a complete frame (or the file is empty)
  torn,        // inside a frame: the repair would cut it
  damaged,     // a checksum mismatch or a malformed frame
  unreadable,  // the file could not be opened, measured or read
};
std::string_view stateName(segState s);

struct segmentScan {
  bool opened = false;
  std::optional<int64_t> size;  // absent when the file could not be measured
  segState state = segState::unreadable;
  int64_t records = 0;  // complete frames before the end
  // Bytes of the complete frames: what a cut keeps, and where the torn or
  // failing frame starts.
  int64_t end = 0;
  std::optional<int64_t> lastFrame;  // offset of the last complete frame
  // The chain value after the last complete frame (0 when there is none:
  // every segment is scanned with a fresh chain, as the repair scans it).
  uint32_t chain = 0;
  // The Crc of the first record, when that is a checksum record.
  std::optional<uint32_t> firstChecksum;
  platform::Error err;         // damaged or unreadable: why
  bool checksumBreak = false;  // a checksum record disagreed with the chain
  // A checksum mismatch: the Crc stored in the failing record and the
  // value the chain gives there (for a data record, the chain continued
  // over its payload).
  struct mismatch {
    uint32_t stored;
    uint32_t expected;
  };
  std::optional<mismatch> crcMismatch;
  // torn: the bytes cut are this many zero bytes after the last complete frame.
  std::optional<int64_t> zeroTail;
};

// Opens `path` read-only and scans it to its end, calling `visit` for each
// complete frame.
segmentScan scanFile(const std::string& path, platform::FileSystem& fs,
                     const wal::frameVisitor& visit = {});
// The same for entry `entry` of an open directory, named `path`.
segmentScan scanEntry(platform::Dir& dir, const std::string& entry, const std::string& path,
                      const wal::frameVisitor& visit = {});

// A segment that begins with a checksum record, against the segment before.
struct chainLink {
  uint32_t previous;  // the chain value after the previous segment's last complete frame
  uint32_t stored;    // the Crc of this segment's checksum record
  bool ok() const { return previous == stored; }
};

struct segmentReport {
  std::string name;  // the directory entry
  std::string path;  // directory and name joined and cleaned, as the repair names it
  segmentScan scan;
  // Compared only when this segment begins with a checksum record and the
  // previous one was read up to a known chain value (clean or torn).
  std::optional<chainLink> link;
};

enum class repairAction { none, cut, refuse };
std::string_view actionName(repairAction a);

// What `vorlrepair DIR` would do: the repair's own plan (wal/plan.h),
// made without changing anything.
struct repairVerdict {
  repairAction action = repairAction::refuse;
  std::string segment;             // the last segment's path; empty without one
  int64_t keep = 0;                // cut: the segment's length after the cut
  int64_t size = 0;                // cut: its length before
  std::string backup;              // cut: the backup file's path
  std::string earlierBackup;       // cut: where a file already at the backup path is moved
  std::string reason;              // refuse: the first line the repair logs
  std::vector<std::string> lines;  // refuse: every line the repair logs
  std::optional<long> lockedBy;    // refuse for a lock or a writer: the other process's id
  // cut: the bytes cut are this many zero bytes after the last complete frame.
  std::optional<int64_t> zeroTail;
};

struct dirReport {
  std::string dir;
  platform::Error listErr;              // the directory could not be listed
  std::vector<segmentReport> segments;  // in name order
  std::vector<std::string> ignored;     // entries that are not segments, in name order
  // Segments whose names pass the name test but are not in canonical form.
  std::vector<std::string> nonCanonical;
  repairVerdict repair;
  // What the plan could not check (its WARNING lines), whatever its verdict.
  std::vector<std::string> warnings;

  // exitClean, exitTorn or exitDamaged (status.h).
  int status() const;
};

dirReport inspectDir(const std::string& dirpath,
                     platform::FileSystem& fs = platform::PosixFileSystem());

}  // namespace vorlwal
