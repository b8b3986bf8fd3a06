// The repair's decision, made once.
//
// planRepair goes through every step that decides what a repair of a WAL
// directory does, in the order the repair takes them, and stops at the
// first refusal: open the directory (once; every later step goes through
// that handle), list it, pick the segment whose name sorts last, require
// that name to be canonical, open the segment, ask the kernel whether any
// other process has it open (platform/writers.h), lock it, read its size once, scan
// exactly that many bytes, and for a torn tail check where the backup
// goes, what is there already and whether it fits.
//
// The result is a plain value (repairPlan): what would be done, to which
// file, or why not, with the very lines the repair logs. Repair carries a
// plan out; vorlwal only reports it, so the two cannot disagree.
//
// In planMode::repair the segment is first opened for reading only and
// refused if any open file description writes it; then opened for reading
// and writing, locked, and leased: refused if any other description has it
// open at all, readers included. The open directory and segment are handed
// to the caller with the plan. In planMode::inspect nothing is opened for
// writing, locked, leased, created or changed: where the repair would try
// an operation, the inspection asks the kernel whether it would be allowed.
// It takes no lease, which would make another process's open wait or fail:
// before it opens the segment it looks up the kernel's lock table for a
// lease on it (a repair at work; the segment is then not opened at all),
// and who else has it open is told by the walk of /proc alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "recovery/classify.h"

namespace wal {

enum class planMode { repair, inspect };

enum class verdict {
  clean,   // the segment ends behind a complete frame: nothing to do
  cut,     // a torn tail: back the segment up, then cut it to `keep` bytes
  refuse,  // anything else: nothing is changed
};
std::string_view verdictName(verdict v);

// Why a plan refuses, for callers that act on the kind of refusal.
enum class refusal {
  none,
  noDirectory,   // the directory cannot be opened or listed
  noSegment,     // no entry has a segment name
  nonCanonical,  // the last segment name is not in canonical form
  cannotOpen,    // the segment cannot be opened (for writing), for another cause
  permission,    // the process lacks the access the repair needs
  readOnly,      // a read-only file system, or an immutable or append-only file
  inUse,         // another process holds a lock on it or writes it
  unreadable,    // reading the segment failed
  damaged,       // the bytes are not a torn tail: checksum, malformed record
  tooLarge,      // a frame's body cannot be allocated
  backup,        // the backup cannot be made where it must go
  noSpace,       // the backup would not fit
  noInodes,      // the file system has no inode left for the backup
  // frames inside the torn frame's bytes chain among themselves: a stored
  // value, or committed frames behind a garbled one
  framesInTornFrame,
  busy,     // another process holds a lease on the segment: a repair or an undo at work
  unseen,   // the kernel cannot tell who uses the segment, and the walk did not see all
  changed,  // the segment changed while it was read
};

struct repairPlan {
  verdict action = verdict::refuse;
  refusal why = refusal::none;
  std::string dir;      // the directory as given
  std::string segment;  // the last segment, as messages name it; empty without one
  std::string entry;    // its directory entry
  // Every entry that passes the name test, in name order: the last is
  // `entry`.
  std::vector<std::string> segments;
  // Every entry that passes the name test but is not in canonical form.
  std::vector<std::string> nonCanonical;
  int64_t size = 0;     // the bytes scanned: the segment's size after the lock
  int64_t records = 0;  // complete frames in them
  int64_t keep = 0;     // bytes of the complete frames: the length after a cut
  // Where the scan stopped: the offset and stored length of the frame that
  // is torn or damaged.
  std::optional<int64_t> stopOffset;
  std::optional<int64_t> stopLength;
  // The scan of the last segment and how it ended, once the plan got as
  // far as reading it; nothing else need read the segment again.
  std::optional<segmentScan> scan;
  // cut: the bytes cut are this many zero bytes after the last complete frame.
  std::optional<int64_t> zeroTail;
  std::string backupDir;    // the backup's directory as given; empty: the WAL directory
  std::string backup;       // cut: the backup's path
  std::string backupEntry;  // cut: its entry
  // cut: a file already at the backup path is first moved to this free
  // name ("<backup>.N"); empty when nothing is there.
  std::string earlierBackup;
  std::string earlierEntry;
  platform::Error err;         // refuse: the underlying error, if any
  std::optional<long> holder;  // inUse: the other process, when known
  std::string holderName;      // inUse: "pid N (comm)", or "another process"
  // inUse: the holder writes the segment or holds a lock on it, as a store
  // that is running does (not a mere reader).
  bool running = false;
  // refuse: the ERROR lines, in order. The last one says whether the bytes
  // are at fault or something outside them, and what to do next.
  std::vector<std::string> errors;
  // What could not be checked or what else is wrong, whatever the verdict:
  // the WARNING lines, in order.
  std::vector<std::string> warnings;
  std::string cleanNotice;  // clean: the NOTICE line

  bool operator==(const repairPlan&) const = default;
};

// The plan together with what it was made from, which Repair goes on
// using: the open directory and the open segment.
struct preparedRepair {
  repairPlan plan;
  std::unique_ptr<platform::Dir> dir;
  // planMode::repair: the segment open for reading and writing, locked,
  // with a write lease held until the cut (where the kernel grants one).
  std::unique_ptr<platform::WriteFile> segment;
  // planMode::inspect: the segment open for reading only.
  std::unique_ptr<platform::ReadFile> inspected;
  platform::FileInfo segmentInfo;  // at the scan
  // The directory the backup goes to, held open from the plan on: `dir`
  // itself unless another one was asked for.
  std::unique_ptr<platform::Dir> otherBackupDir;
  platform::Dir& backupDir() const { return otherBackupDir ? *otherBackupDir : *dir; }

  // The segment as scanned, in either mode; null when none was opened.
  platform::ReadFile* scanned() const {
    return segment ? static_cast<platform::ReadFile*>(segment.get()) : inspected.get();
  }
};

struct repairOptions {
  // Where the backup goes; empty for beside the segment. Opened once, like
  // the WAL directory, and held.
  std::string backupDir;
  bool dryRun = false;  // plan in inspect mode and report, change nothing
  // When set, makes the scan of the last segment (open as `f`, `size`
  // bytes taken) in place of the plan's own, for a caller that reads all
  // of `segments` in `dir` at once.
  std::function<segmentScan(platform::Dir& dir, const std::vector<std::string>& segments,
                            platform::ReadFile& f, int64_t size)>
      scanLast = nullptr;
};

preparedRepair planRepair(const std::string& dirpath, platform::FileSystem& fs, planMode mode,
                          const repairOptions& opts = {});

}  // namespace wal
