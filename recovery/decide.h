// What the plan makes of what it saw: pure functions from observations (an
// errno, an owner, a holder, a use check, a scan, the backup's place) to a
// refusal, whose lines are rendered from the table of causes (causes.h).
// Nothing here opens, reads or asks anything: the plan (plan.cc) observes
// and records, so that every judgement can be handed any observation in a
// test, and the whole list of causes is read in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/holders.h"
#include "platform/writers.h"
#include "recovery/causes.h"
#include "recovery/classify.h"
#include "recovery/plan.h"

namespace wal {

// A refusal decided: the cause whose row words it, the facts its templates
// name, the error underneath, and the other process it names, if any.
struct refusalOf {
  cause c;
  causeFacts facts;
  platform::Error err;
  std::optional<long> holder;
  std::string holderName;  // "pid N (comm)", or "another process"
  bool running = false;    // the holder writes or locks the segment, as a store does
};
// A refusal for `c` that names no other process.
refusalOf refusalFor(cause c, causeFacts facts, platform::Error err = {});
// A step's judgement: a refusal, or nothing (the plan goes on).
using judged = std::optional<refusalOf>;

// The causes of a refused access, by who may do it.
struct accessCauses {
  cause owner, anyone, readOnly;
};
inline constexpr accessCauses kDirAccess{cause::dirDenied, cause::dirDeniedUnknownOwner,
                                         cause::dirReadOnly};
inline constexpr accessCauses kSegmentAccess{cause::segmentDenied, cause::segmentDeniedUnknownOwner,
                                             cause::segmentReadOnly};
inline constexpr accessCauses kBackupAccess{
    cause::backupDirDenied, cause::backupDirDeniedUnknownOwner, cause::backupDirReadOnly};

// An access that the kernel refused with `err`, to `what`: by whom it may
// be done (`owner`, as userName names it, where known), or where the file
// system is read-only; `otherwise` for any other errno.
refusalOf accessRefusal(const accessCauses& as, cause otherwise, causeFacts facts,
                        const platform::Error& err, const std::optional<std::string>& owner,
                        const std::string& what);

// The directory could not be opened or listed.
struct dirFailure {
  platform::Error err;
  // On EACCES: the directory above that keeps this user out, and its
  // owner; else the directory's own owner.
  std::optional<std::string> blocking;
  std::optional<std::string> owner;
};
refusalOf dirRefusal(const repairPlan& p, const dirFailure& f);

// No entry has a segment name: `subs` are subdirectories that hold some.
refusalOf noSegmentRefusal(const repairPlan& p, const std::vector<std::string>& subs);

// The segment could not be opened as the repair opens it.
struct openFailure {
  platform::Error err;
  std::optional<platform::FileFlags> flags;  // the entry's, read after EPERM
  std::optional<std::string> owner;          // the entry's owner
};
refusalOf openRefusal(const repairPlan& p, const openFailure& f);
// An immutable or append-only segment forbids the cut.
refusalOf attributeRefusal(const repairPlan& p, const platform::Error& err,
                           const platform::FileFlags& flags);

// Another process holds a lease on the segment (pid -1 where the table
// gives none): a repair or an undo at work.
judged judgeLeases(const repairPlan& p, const std::vector<long>& pids);

// A holder that a walk named (`name` as the walk names it).
refusalOf holderRefusal(const repairPlan& p, const platform::Holder& h, const std::string& name);
refusalOf readerRefusal(const repairPlan& p, const std::string& who);

// A use check judged: a refusal, or go on; `blind` when the cut would rest
// on a walk that could not see every process where the kernel gave no
// answer. That refusal (blindRefusal) comes once nothing more telling is
// left to be found.
struct useJudgement {
  judged refusal;
  bool blind = false;
};
// `writes`: the question was who writes the segment (a reader the walk
// named does not answer it).
useJudgement judgeUse(const repairPlan& p, const platform::UseFinding& u, bool writes);
// `root`: this run has every privilege, so running as root would not help.
refusalOf blindRefusal(const repairPlan& p, const platform::UseFinding& u, bool root);

// The repair's own lock was refused with `err`; `named` is who a walk made
// for it found, if one was made and found anybody.
refusalOf lockRefusal(const repairPlan& p, const platform::Error& err,
                      const std::optional<std::pair<platform::Holder, std::string>>& named);
// The write lease could not be taken: `named` as for the lock.
refusalOf leaseRefusal(const repairPlan& p, const platform::Error& err,
                       const std::optional<std::pair<platform::Holder, std::string>>& named);

// The last segment's scan judged, with its size and change time at the
// scan (`before`) and, for a scan that found no torn tail, after it
// (`after`): nothing for a clean or torn tail, else the refusal.
judged judgeScan(const repairPlan& p, const segmentScan& s, const platform::FileInfo& before,
                 const std::optional<platform::FileInfo>& after);

// What was seen of the place the backup goes, in the order it is looked
// at. A query that failed ends what is seen: nothing after it is asked,
// and nothing after it is judged.
struct backupPlace {
  std::string where;                            // the directory as messages name it
  platform::Result<platform::FileFlags> flags;  // of the directory
  platform::Error access;                       // whether this process may create in it
  std::optional<std::string> accessOwner;       // its owner, after EACCES
  platform::Result<platform::FileInfo> stat;    // the directory itself
  std::optional<std::string> untrusted;         // why another user could replace a backup there
  platform::Result<std::optional<platform::FileInfo>> there;  // at the backup's name
  // Asked only when an earlier backup is there to be moved aside: its
  // flags, and the first free suffix N of "<backup>.N".
  platform::Result<platform::FileFlags> thereFlags;
  platform::Result<int> freeSuffix;
  platform::Result<uint64_t> freeBytes;
  platform::Result<std::optional<uint64_t>> freeInodes;
};
// Nothing when the backup may be made (an earlier one moved aside to the
// plan's `earlierEntry`), else the refusal. `segment` is the segment as
// scanned.
judged judgeBackup(const repairPlan& p, const backupPlace& b, const platform::FileInfo& segment);

}  // namespace wal
