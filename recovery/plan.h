// The repair's decision, made once.
//
// A plan goes through every step that decides what a repair of a WAL
// directory does, in the order the repair takes them, and stops at the
// first refusal: open the directory (once; every later step goes through
// that handle), list it, pick the segment whose name sorts last, require
// that name to be canonical, open the segment, ask the kernel whether any
// other process has it open (platform/writers.h), read its size once, scan
// exactly that many bytes, and for a torn tail check where the backup goes,
// what is there already and whether it fits. Each step observes; what it
// saw is judged by decide.h, and the refusal's lines are rendered from the
// table of causes (causes.h).
//
// The result is a plain value (repairPlan): what would be done, to which
// file, or why not, with the very lines the repair logs. Repair carries a
// plan out; vorlwal only reports it, so the two cannot disagree.
//
// The plan is made with one of two strategies, which differ only in how
// they reach the segment:
//
//   inspection  holds the directory and the segment by read-only handles
//               (ReadOnlyDir, ReadFile), so it cannot create, link, rename,
//               write, lock or lease by construction. Where the repair
//               would try an operation, it asks the kernel whether it would
//               be allowed. It takes no lease, which would make another
//               process's open wait or fail: before it opens the segment it
//               looks up the kernel's lock table for a lease on it (a
//               repair at work; the segment is then not opened at all), and
//               who else has it open is told by the walk of /proc alone.
//   repairing   opens the segment for reading only and refuses if any open
//               file description writes it; then opens it for reading and
//               writing, locks it and leases it: refused if any other
//               description has it open at all, readers included. The
//               directory and the segment are handed on with the plan.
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

// The two strategies a plan is made with (the top of this file): the
// handles each holds on to.
struct inspection {
  using dirType = platform::ReadOnlyDir;
  using fileType = platform::ReadFile;
};
struct repairing {
  using dirType = platform::Dir;
  using fileType = platform::WriteFile;
};

// The plan together with what it was made from, which the caller goes on
// using: the open directory, the open segment, the backup's directory.
template <class how>
struct planned {
  using dirType = typename how::dirType;
  repairPlan plan;
  std::unique_ptr<dirType> dir;
  // The segment as scanned; null when none was opened. For the repair, the
  // descriptor open for reading and writing, locked, with a write lease
  // held until the cut (where the kernel grants one).
  std::unique_ptr<typename how::fileType> segment;
  platform::FileInfo segmentInfo;  // at the scan
  // The directory the backup goes to, held open from the plan on: `dir`
  // itself unless another one was asked for.
  std::unique_ptr<dirType> otherBackupDir;
  dirType& backupDir() const { return otherBackupDir ? *otherBackupDir : *dir; }
};
using preparedRepair = planned<repairing>;
using inspectedLog = planned<inspection>;

struct repairOptions {
  // Where the backup goes; empty for beside the segment. Opened once, like
  // the WAL directory, and held.
  std::string backupDir;
  bool dryRun = false;  // plan as an inspection and report, change nothing
  // When set, makes the scan of the last segment (open as `f`, `size`
  // bytes taken) in place of the plan's own, for a caller that reads all
  // of `segments` in `dir` at once.
  std::function<segmentScan(platform::ReadOnlyDir& dir, const std::vector<std::string>& segments,
                            platform::ReadFile& f, int64_t size)>
      scanLast = nullptr;
};

preparedRepair prepareRepair(const std::string& dirpath, platform::FileSystem& fs,
                             const repairOptions& opts = {});
inspectedLog inspectLog(const std::string& dirpath, platform::FileSystem& fs,
                        const repairOptions& opts = {});
// The plan alone, made with the strategy `mode` names; what it opened is
// closed again.
repairPlan planRepair(const std::string& dirpath, platform::FileSystem& fs, planMode mode,
                      const repairOptions& opts = {});

}  // namespace wal
