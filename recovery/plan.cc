#include "recovery/plan.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/fileutil/fileutil.h"
#include "platform/path.h"
#include "platform/writers.h"
#include "recovery/backup.h"
#include "recovery/causes.h"
#include "recovery/decide.h"
#include "recovery/scan.h"
#include "wal/util.h"
#include "wal/wal.h"

namespace wal {

using platform::Error;

std::string_view verdictName(verdict v) {
  switch (v) {
    case verdict::clean: return "clean";
    case verdict::cut: return "cut";
    case verdict::refuse: return "refuse";
  }
  return "?";
}

namespace {

std::optional<std::string> ownerOf(const platform::Result<std::optional<platform::FileInfo>>& at) {
  if (at && *at) return userName((*at)->uid);
  return std::nullopt;
}

// One plan, made with the strategy `how` (plan.h). Each step observes, has
// decide.h judge what it saw, and records a refusal through `refuse`; the
// steps that the two strategies take differently are the specialisations
// at the end of this file.
template <class how>
class planner {
 public:
  using dirType = typename how::dirType;

  planner(const std::string& dirpath, platform::FileSystem& fs, const repairOptions& opts)
      : fs_(fs), scanLast_(opts.scanLast) {
    out_.plan.dir = dirpath;
    out_.plan.backupDir = opts.backupDir;
  }

  planned<how> run() {
    if (decide()) out_.plan.errors.clear();
    return std::move(out_);
  }

 private:
  repairPlan& plan() { return out_.plan; }

  // Records a refusal; returns false so that a step can end with it.
  bool refuse(refusalOf r) {
    repairPlan& p = plan();
    p.action = verdict::refuse;
    p.why = rowOf(r.c).kind;
    p.err = std::move(r.err);
    if (r.holder) p.holder = r.holder;
    if (!r.holderName.empty()) p.holderName = std::move(r.holderName);
    p.running = r.running;
    for (auto& line : renderCause(r.c, r.facts)) p.errors.push_back(std::move(line));
    return false;
  }
  bool refuse(const judged& j) { return !j || refuse(*j); }
  // The segment's own metadata could not be read.
  bool unreadable(const Error& err) {
    return refuse(refusalFor(cause::statFailed,
                             {{"seg", plan().segment}, {"err", fmt::format("{}", err)}}, err));
  }

  // The owner of the directory itself, looked up from its parent (the
  // directory could not be opened).
  std::optional<std::string> dirOwner() {
    const std::string parent = platform::JoinPath(plan().dir, "..");
    auto up = fs_.OpenReadOnlyDir(parent);
    if (!up) return std::nullopt;
    std::string base = plan().dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return std::nullopt;
    return ownerOf((*up)->StatEntry(base));
  }

  // The directory above the WAL directory that keeps this user out of it:
  // the first one on its path that the kernel says cannot be searched,
  // with its owner. Nothing when every one can be (the WAL directory
  // itself is then at fault) or when a parent cannot be read to ask.
  void blockingAncestor(dirFailure& f) {
    const std::string& dir = plan().dir;
    std::vector<std::string> parts;
    for (size_t at = 0; at < dir.size();) {
      size_t end = dir.find('/', at);
      if (end == std::string::npos) end = dir.size();
      if (end > at) parts.push_back(dir.substr(at, end - at));
      at = end + 1;
    }
    std::string parent = dir.starts_with('/') ? "/" : ".";
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto d = fs_.OpenReadOnlyDir(parent);
      if (!d) return;
      const std::string child =
          parent == "." ? parts[i] : (parent == "/" ? "/" : parent + "/") + parts[i];
      if (Error e = (*d)->CheckAccess(parts[i], X_OK); e && e.sys_errno() == EACCES) {
        f.blocking = child;
        f.owner = ownerOf((*d)->StatEntry(parts[i]));
        return;
      }
      parent = child;
    }
  }

  // Subdirectories of the listed directory that hold segments: where the
  // WAL may be when the directory given holds none. One level down, read
  // only, and only so many, so that a large tree costs little.
  std::vector<std::string> segmentSubdirs(platform::ReadOnlyDir& d,
                                          const std::vector<std::string>& names) {
    constexpr size_t kLookAt = 32, kName = 3;
    std::vector<std::string> found;
    size_t looked = 0;
    for (const auto& n : names) {
      if (looked == kLookAt || found.size() == kName) break;
      auto at = d.StatEntry(n);
      if (!at || !*at || !(*at)->isDirectory()) continue;
      ++looked;
      auto sub = fs_.OpenReadOnlyDir(segmentPath(plan().dir, n));
      if (!sub) continue;
      auto inner = (*sub)->ReadNames();
      if (!inner) continue;
      if (std::any_of(inner->begin(), inner->end(),
                      [](const std::string& e) { return isCanonicalWalName(e); })) {
        found.push_back(segmentPath(plan().dir, n));
      }
    }
    return found;
  }

  bool decide() {
    repairPlan& p = plan();
    auto dir = openDirectory(p.dir);
    if (!dir) {
      dirFailure f{dir.error(), std::nullopt, std::nullopt};
      if (dir.error().sys_errno() == EACCES) {
        blockingAncestor(f);
        if (!f.blocking) f.owner = dirOwner();
      }
      return refuse(dirRefusal(p, f));
    }
    out_.dir = std::move(*dir);
    platform::ReadOnlyDir& d = *out_.dir;

    auto names = fileutil::ReadDir(d);
    if (!names) {
      dirFailure f{names.error(), std::nullopt, std::nullopt};
      if (auto st = d.Stat()) f.owner = userName(st->uid);
      return refuse(dirRefusal(p, f));
    }
    const std::vector<std::string> wnames = checkWalNames(*names);
    p.segments = wnames;
    for (const auto& n : wnames) {
      if (!isCanonicalWalName(n)) p.nonCanonical.push_back(n);
    }
    if (wnames.empty()) return refuse(noSegmentRefusal(p, segmentSubdirs(d, *names)));
    p.entry = wnames.back();
    p.segment = segmentPath(p.dir, p.entry);
    // A name the store would not have written sorts last: an operator's
    // copy, a stray file. Cutting it would leave the real last segment torn.
    if (!isCanonicalWalName(p.entry)) {
      return refuse(refusalFor(cause::strayLastName, {{"dir", p.dir}, {"entry", p.entry}}));
    }
    return beforeOpen() && openSegment() && checkScope() && takeSegment() && scan() && planBackup();
  }

  // What the kernel refused of an open: the entry's flags after EPERM (an
  // immutable or append-only file) and its owner.
  openFailure openFailureOf(const Error& err) {
    repairPlan& p = plan();
    openFailure f{err, std::nullopt, std::nullopt};
    if (err.sys_errno() == EPERM) {
      if (auto flags = out_.dir->EntryFlags(p.entry)) f.flags = *flags;
    }
    if (err.sys_errno() == EACCES) f.owner = ownerOf(out_.dir->StatEntry(p.entry));
    return f;
  }

  // Opens the segment for reading only, whichever the strategy: the repair
  // asks the kernel about writers through this descriptor before it opens
  // one for writing itself.
  bool openSegment() {
    repairPlan& p = plan();
    platform::ReadOnlyDir& d = *out_.dir;
    auto f = d.OpenReadOnly(p.entry, p.segment);
    if (!f && f.error() == platform::ErrNotRegularFile) {
      // A read-only open gets as far as the type check; the repair's open
      // for writing fails on a directory before that.
      if (auto at = d.StatEntry(p.entry); at && *at && (*at)->isDirectory()) {
        f = platform::Fail(Error::FromErrno("open " + p.segment, EISDIR));
      }
    }
    if (!f) return refuse(openRefusal(p, openFailureOf(f.error())));
    opened_ = std::move(*f);
    if (Error denied = mayOpenForWriting()) return refuse(openRefusal(p, openFailureOf(denied)));
    if (auto flags = opened_->Flags(); flags && (flags->immutable || flags->appendOnly)) {
      return refuse(attributeRefusal(p, Error::FromErrno("open " + p.segment, EPERM), *flags));
    }
    return true;
  }

  // What no check of this process can see on the segment's file system.
  bool checkScope() {
    repairPlan& p = plan();
    auto scope = fs_.Scope(*opened_);
    if (!scope) {
      return refuse(refusalFor(cause::scopeFailed,
                               {{"seg", p.segment}, {"err", fmt::format("{}", scope.error())}},
                               scope.error()));
    }
    using k = platform::UseScope::Kind;
    if (scope->fsKind == k::fuse || scope->fsKind == k::network) {
      p.warnings.push_back(fmt::format(
          "{} is on a {} file system: the kernel here counts the processes of this host that "
          "open it through this mount only; a writer through another path to the same file or "
          "on another host cannot be seen: make sure the store is stopped wherever it runs",
          p.segment, scope->fsName));
    }
    for (const auto& what : scope->unreached) {
      p.warnings.push_back(fmt::format(
          "{} is on an overlay, and could not check {}: a writer that opens the real file "
          "outside the overlay cannot be seen",
          p.segment, what));
    }
    scope_ = std::move(*scope);
    return true;
  }

  // Judges what a use check found: its blind spots are warned of, a user
  // refuses, and a walk that could not see all is kept for blindRefusal.
  bool judge(const platform::UseFinding& u, bool writes) {
    repairPlan& p = plan();
    for (auto& line : platform::BlindSpots(u, p.segment)) p.warnings.push_back(line);
    useJudgement j = judgeUse(p, u, writes);
    if (j.refusal) return refuse(*j.refusal);
    if (j.blind && !blind_) blind_ = u;
    return true;
  }
  bool blindRefusal() {
    return !blind_ || refuse(wal::blindRefusal(plan(), *blind_, ::geteuid() == 0));
  }

  // Who the walk of /proc names now as holding the segment open as `f`.
  std::optional<std::pair<platform::Holder, std::string>> holderNow(
      const platform::ReadFile& f, const platform::HolderQuery& q) {
    auto now = fs_.FindHolders(f, q);
    if (!now || now->holders.empty()) return std::nullopt;
    const platform::Holder& h = now->holders.front();
    return std::make_pair(h, now->NameOf(h.pid));
  }

  bool scan() {
    repairPlan& p = plan();
    platform::ReadFile& f = *out_.segment;
    // The size is taken once, after the lock: the scan, the copy and the
    // cut all go by it, and the cut is made only if it still holds.
    auto info = f.Stat();
    if (!info) return unreadable(info.error());
    out_.segmentInfo = *info;
    p.size = info->size;
    f.AdviseSequential();
    p.scan = scanLast_ ? scanLast_(*out_.dir, p.segments, f, p.size) : scanBytes(f, p.size);
    const segmentScan& s = *p.scan;
    std::optional<platform::FileInfo> after;
    if (s.state == segmentState::unreadable || s.state == segmentState::damaged) {
      if (auto now = f.Stat()) after = *now;
    }
    const judged j = judgeScan(p, s, *info, after);
    // Counts of bytes that changed under the scan tell nothing.
    if (!j || j->c != cause::changedWhileRead) {
      p.records = s.records;
      p.keep = s.end;
      if (s.state != segmentState::clean) {
        p.stopOffset = s.end;
        if (s.stopLength && *s.stopLength >= 0) p.stopLength = s.stopLength;
      }
    }
    if (j) return refuse(*j);
    if (s.state == segmentState::clean) {
      p.action = verdict::clean;
      p.cleanNotice = fmt::format(
          "nothing to repair in {}: {} records, {} bytes, ending after a "
          "complete frame",
          p.segment, s.records, p.size);
      return false;
    }
    p.zeroTail = s.zeroTail;  // torn
    return true;
  }

  // What is seen of the backup's place, in the order judgeBackup judges it;
  // a query that fails ends it.
  backupPlace observeBackup(platform::ReadOnlyDir& d, const std::string& where) {
    repairPlan& p = plan();
    backupPlace b;
    b.where = where;
    b.flags = d.EntryFlags(".");
    if (!b.flags) return b;
    b.access = d.CheckAccess(".", W_OK | X_OK);
    if (b.access.sys_errno() == EACCES) {
      if (auto st = d.Stat()) b.accessOwner = userName(st->uid);
    }
    b.stat = d.Stat();
    if (!b.stat) return b;
    b.untrusted = untrustedPlace(*b.stat, out_.segmentInfo.uid, where);
    b.there = d.StatEntry(p.backupEntry);
    if (!b.there) return b;
    if (*b.there && (*b.there)->isRegular() && !(*b.there)->sameFile(out_.segmentInfo)) {
      b.thereFlags = d.EntryFlags(p.backupEntry);
      if (!b.thereFlags) return b;
      for (int i = 1;; ++i) {
        auto free = d.StatEntry(fmt::format("{}.{}", p.backupEntry, i));
        if (!free) {
          b.freeSuffix = platform::Fail(free.error());
          return b;
        }
        if (!*free) {
          b.freeSuffix = i;
          break;
        }
      }
    }
    b.freeBytes = d.FreeBytes();
    if (!b.freeBytes) return b;
    b.freeInodes = d.FreeInodes();
    return b;
  }

  bool planBackup() {
    repairPlan& p = plan();
    p.backupEntry = p.entry + ".broken";
    p.backup = p.segment + ".broken";
    dirType* bd = out_.dir.get();
    // The directory for the backup: the WAL directory, or the one asked
    // for, opened here once and held, so that the backup goes where it was
    // checked.
    if (!p.backupDir.empty()) {
      p.backup = segmentPath(p.backupDir, p.backupEntry);
      auto other = openDirectory(p.backupDir);
      if (!other) {
        return refuse(refusalFor(cause::backupFailed,
                                 {{"seg", p.segment},
                                  {"dir", p.dir},
                                  {"why", fmt::format("{}", other.error())},
                                  {"backup", p.backup}},
                                 other.error()));
      }
      out_.otherBackupDir = std::move(*other);
      bd = out_.otherBackupDir.get();
    }
    const backupPlace b = observeBackup(*bd, p.backupDir.empty() ? p.dir : p.backupDir);
    if (!refuse(judgeBackup(p, b, out_.segmentInfo))) return false;
    if (b.freeSuffix && *b.there) {
      p.earlierEntry = fmt::format("{}.{}", p.backupEntry, *b.freeSuffix);
      p.earlierBackup = fmt::format("{}.{}", p.backup, *b.freeSuffix);
    }
    p.action = verdict::cut;
    p.why = refusal::none;
    return true;
  }

  // The steps that differ between the strategies.
  platform::Result<std::unique_ptr<dirType>> openDirectory(const std::string& path);
  bool beforeOpen();
  Error mayOpenForWriting();
  bool takeSegment();

  platform::FileSystem& fs_;
  const decltype(repairOptions::scanLast)& scanLast_;
  // The segment as first opened, for reading only, and what a use check
  // can see through.
  std::unique_ptr<platform::ReadFile> opened_;
  platform::UseScope scope_;
  // A use check that could not see every process where the kernel gave
  // no answer: the refusal that comes unless another one does first.
  std::optional<platform::UseFinding> blind_;
  planned<how> out_;
};

// An inspection.

template <>
platform::Result<std::unique_ptr<platform::ReadOnlyDir>> planner<inspection>::openDirectory(
    const std::string& path) {
  return fs_.OpenReadOnlyDir(path);
}

// An open of a segment that another process holds a lease on breaks the
// lease (a repair at work then stops, and an O_NONBLOCK open fails), so the
// inspection reads the kernel's lock table first, which lists leases
// without opening anything.
template <>
bool planner<inspection>::beforeOpen() {
  repairPlan& p = plan();
  auto at = out_.dir->StatEntry(p.entry);
  // Whatever is wrong with the entry, the open says it.
  if (!at || !*at || !(*at)->isRegular()) return true;
  auto leases = fs_.LeaseHolders(**at, p.segment);
  if (!leases) {
    return refuse(refusalFor(cause::leaseLookupFailed,
                             {{"seg", p.segment}, {"err", fmt::format("{}", leases.error())}},
                             leases.error()));
  }
  return refuse(judgeLeases(p, *leases));
}

// The repair opens the segment for reading and writing: ask whether it may,
// worded as the open's failure would be.
template <>
Error planner<inspection>::mayOpenForWriting() {
  repairPlan& p = plan();
  Error denied = out_.dir->CheckAccess(p.entry, R_OK | W_OK);
  if (denied && denied.sys_errno() != 0) {
    return Error::FromErrno("open " + p.segment, denied.sys_errno());
  }
  return denied;
}

// No lease: the walk alone tells who else has the segment open, and where
// the repair would get no answer from the kernel either, it must have seen
// every process.
template <>
bool planner<inspection>::takeSegment() {
  platform::HolderQuery all;
  all.readers = true;
  const platform::UseFinding u = platform::InspectUse(fs_, *opened_, scope_.noLeaseAnswer, all);
  if (!judge(u, !u.onlyReaders)) return false;
  // An overlay's real files have openers of their own, which the overlay's
  // inode does not count.
  for (auto& layer : scope_.layers) {
    auto own = fs_.Scope(*layer);
    const platform::UseFinding l =
        platform::InspectUse(fs_, *layer, own ? own->noLeaseAnswer : EINVAL, all);
    if (!judge(l, !l.onlyReaders)) return false;
  }
  out_.segment = std::move(opened_);
  return blindRefusal();
}

// A repair.

template <>
platform::Result<std::unique_ptr<platform::Dir>> planner<repairing>::openDirectory(
    const std::string& path) {
  return fs_.OpenDir(path);
}

// The repair learns of a lease held by another run from its own open.
template <>
bool planner<repairing>::beforeOpen() {
  return true;
}

// The repair's own open for writing tells.
template <>
Error planner<repairing>::mayOpenForWriting() {
  return {};
}

// A store that is still writing would go on writing behind the cut, or into
// a frame that is only half written yet.
template <>
bool planner<repairing>::takeSegment() {
  repairPlan& p = plan();
  // The repair learns of any other lock when it takes its own. A walk made
  // now (only to name a writer the kernel counted, or where the kernel
  // cannot tell) reads the lock table too, so that a run walks /proc once
  // at most.
  platform::HolderQuery walkQuery;
  walkQuery.readers = true;  // used only where the kernel cannot tell
  const platform::UseFinding u =
      platform::ProbeUse(fs_, *opened_, platform::UseQuestion::writers, walkQuery);
  if (!judge(u, true)) return false;
  // On an overlay, each real file is asked of its own inode's writers (its
  // lease, where this run may take one), and walked for by its own device
  // and inode.
  for (auto& layer : scope_.layers) {
    const platform::UseFinding l =
        platform::ProbeUse(fs_, *layer, platform::UseQuestion::writers, walkQuery);
    if (!judge(l, true)) return false;
  }
  scope_.layers.clear();
  auto ro = opened_->Stat();
  if (!ro) return unreadable(ro.error());
  // The write lease below needs this process's read-only description gone
  // too.
  (void)opened_->Close();
  opened_.reset();

  auto rw = out_.dir->OpenReadWrite(p.entry, p.segment);
  if (!rw) return refuse(openRefusal(p, openFailureOf(rw.error())));
  out_.segment = std::move(*rw);
  platform::WriteFile& f = *out_.segment;
  auto info = f.Stat();
  if (!info) return unreadable(info.error());
  if (!info->sameFile(*ro)) {
    return refuse(refusalFor(cause::renamed, {{"seg", p.segment}, {"dir", p.dir}}));
  }
  if (Error err = f.TryLockExclusive()) {
    // Say by whom, if that can be told: by the walk already made (which
    // found no holder then), else by one made now.
    std::optional<std::pair<platform::Holder, std::string>> named;
    if (err == platform::ErrWouldBlock && !u.walked) named = holderNow(f, platform::HolderQuery{});
    return refuse(lockRefusal(p, err, named));
  }
  if (!blindRefusal()) return false;
  if (u.leaseErr) return true;  // the kernel cannot lease it: warned above
  // Held until the cut: any other open of the segment from now on waits for
  // the repair or shows as a broken lease before the cut.
  if (Error err = f.HoldWriteLease()) {
    std::optional<std::pair<platform::Holder, std::string>> named;
    if (err == platform::ErrWouldBlock) {
      platform::HolderQuery readers;
      readers.table = platform::LockTable::skip;
      readers.readers = true;
      named = holderNow(f, readers);
    }
    return refuse(leaseRefusal(p, err, named));
  }
  return true;
}

template <class how>
planned<how> makePlan(const std::string& dirpath, platform::FileSystem& fs,
                      const repairOptions& opts) {
  return planner<how>(dirpath, fs, opts).run();
}

}  // namespace

preparedRepair prepareRepair(const std::string& dirpath, platform::FileSystem& fs,
                             const repairOptions& opts) {
  return makePlan<repairing>(dirpath, fs, opts);
}

inspectedLog inspectLog(const std::string& dirpath, platform::FileSystem& fs,
                        const repairOptions& opts) {
  return makePlan<inspection>(dirpath, fs, opts);
}

repairPlan planRepair(const std::string& dirpath, platform::FileSystem& fs, planMode mode,
                      const repairOptions& opts) {
  return mode == planMode::inspect ? inspectLog(dirpath, fs, opts).plan
                                   : prepareRepair(dirpath, fs, opts).plan;
}

}  // namespace wal
