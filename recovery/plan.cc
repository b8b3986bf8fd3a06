#include "recovery/plan.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/fileutil/fileutil.h"
#include "pkg/fileutil/lock_unix.h"
#include "platform/path.h"
#include "platform/writers.h"
#include "recovery/backup.h"
#include "recovery/causes.h"
#include "recovery/repair.h"
#include "recovery/scan.h"
#include "recovery/tail.h"
#include "wal/util.h"
#include "wal/wal.h"
#include "wal/walpb/record.h"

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

class planner {
 public:
  planner(const std::string& dirpath, platform::FileSystem& fs, planMode mode,
          const repairOptions& opts)
      : fs_(fs), mode_(mode), scanLast_(opts.scanLast) {
    out_.plan.dir = dirpath;
    out_.plan.backupDir = opts.backupDir;
  }

  preparedRepair run() {
    if (decide()) out_.plan.errors.clear();
    return std::move(out_);
  }

 private:
  repairPlan& plan() { return out_.plan; }

  // A refusal for `c`, its lines rendered from the table of causes;
  // returns false so that a step can end with it.
  bool refuse(cause c, const causeFacts& facts, Error err = {}) {
    plan().action = verdict::refuse;
    plan().why = rowOf(c).kind;
    plan().err = std::move(err);
    for (auto& line : renderCause(c, facts)) plan().errors.push_back(std::move(line));
    return false;
  }
  // The segment's own metadata could not be read.
  bool unreadable(const Error& err) {
    return refuse(cause::statFailed, {{"seg", plan().segment}, {"err", fmt::format("{}", err)}},
                  err);
  }

  // An access that the kernel refused: by whom it may be done (the owner of
  // `what` where known), or where the file system is read-only.
  struct accessCauses {
    cause owner, anyone, readOnly;
  };
  bool accessRefusal(const accessCauses& as, cause otherwise, causeFacts facts, const Error& err,
                     std::optional<uint32_t> owner, const std::string& what) {
    facts.emplace_back("what", what);
    switch (err.sys_errno()) {
      case EACCES:
        if (!owner) return refuse(as.anyone, facts, err);
        facts.emplace_back("owner", userName(*owner));
        return refuse(as.owner, facts, err);
      case EROFS: return refuse(as.readOnly, facts, err);
      default: return refuse(otherwise, facts, err);
    }
  }
  static constexpr accessCauses kDirAccess{cause::dirDenied, cause::dirDeniedUnknownOwner,
                                           cause::dirReadOnly};
  static constexpr accessCauses kSegmentAccess{
      cause::segmentDenied, cause::segmentDeniedUnknownOwner, cause::segmentReadOnly};
  static constexpr accessCauses kBackupAccess{
      cause::backupDirDenied, cause::backupDirDeniedUnknownOwner, cause::backupDirReadOnly};

  // The owner of the directory itself, looked up from its parent (the
  // directory could not be opened).
  std::optional<uint32_t> dirOwner() {
    const std::string parent = platform::JoinPath(plan().dir, "..");
    auto up = fs_.OpenDir(parent);
    if (!up) return std::nullopt;
    std::string base = plan().dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return std::nullopt;
    auto at = (*up)->StatEntry(base);
    if (at && *at) return (*at)->uid;
    return std::nullopt;
  }

  // The directory above the WAL directory that keeps this user out of it:
  // the first one on its path that the kernel says cannot be searched,
  // with its owner. Nothing when every one can be (the WAL directory
  // itself is then at fault) or when a parent cannot be read to ask.
  struct ancestor {
    std::string path;
    std::optional<uint32_t> owner;
  };
  std::optional<ancestor> blockingAncestor() {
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
      auto d = fs_.OpenDir(parent);
      if (!d) return std::nullopt;
      const std::string child =
          parent == "." ? parts[i] : (parent == "/" ? "/" : parent + "/") + parts[i];
      if (Error e = (*d)->CheckAccess(parts[i], X_OK); e && e.sys_errno() == EACCES) {
        std::optional<uint32_t> owner;
        if (auto at = (*d)->StatEntry(parts[i]); at && *at) owner = (*at)->uid;
        return ancestor{child, owner};
      }
      parent = child;
    }
    return std::nullopt;
  }

  // Subdirectories of the listed directory that hold segments: where the
  // WAL may be when the directory given holds none. One level down, read
  // only, and only so many, so that a large tree costs little.
  std::vector<std::string> segmentSubdirs(platform::Dir& d, const std::vector<std::string>& names) {
    constexpr size_t kLookAt = 32, kName = 3;
    std::vector<std::string> found;
    size_t looked = 0;
    for (const auto& n : names) {
      if (looked == kLookAt || found.size() == kName) break;
      auto at = d.StatEntry(n);
      if (!at || !*at || !(*at)->isDirectory()) continue;
      ++looked;
      auto sub = fs_.OpenDir(segmentPath(plan().dir, n));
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
    auto dir = fs_.OpenDir(p.dir);
    if (!dir) {
      const causeFacts facts{{"dir", p.dir}, {"err", fmt::format("{}", dir.error())}};
      if (dir.error().sys_errno() == EACCES) {
        if (auto above = blockingAncestor()) {
          return accessRefusal(kDirAccess, cause::dirUnusable, facts, dir.error(), above->owner,
                               above->path);
        }
      }
      return accessRefusal(kDirAccess, cause::dirUnusable, facts, dir.error(),
                           dir.error().sys_errno() == EACCES ? dirOwner() : std::nullopt, p.dir);
    }
    out_.dir = std::move(*dir);
    platform::Dir& d = *out_.dir;

    auto names = fileutil::ReadDir(d);
    if (!names) {
      std::optional<uint32_t> owner;
      if (auto st = d.Stat()) owner = st->uid;
      return accessRefusal(kDirAccess, cause::dirUnusable,
                           {{"dir", p.dir}, {"err", fmt::format("{}", names.error())}},
                           names.error(), owner, p.dir);
    }
    const std::vector<std::string> wnames = checkWalNames(*names);
    p.segments = wnames;
    for (const auto& n : wnames) {
      if (!isCanonicalWalName(n)) p.nonCanonical.push_back(n);
    }
    if (wnames.empty()) {
      const std::vector<std::string> subs = segmentSubdirs(d, *names);
      causeFacts facts{{"dir", p.dir}, {"err", fmt::format("{}", ErrFileNotFound)}};
      if (subs.empty()) return refuse(cause::noSegment, facts, ErrFileNotFound);
      std::string alts = subs.front();
      for (size_t i = 1; i < subs.size(); ++i) {
        alts += (i + 1 == subs.size() ? " or " : ", ") + subs[i];
      }
      facts.emplace_back("subs", alts);
      return refuse(cause::noSegmentButSubdirs, facts, ErrFileNotFound);
    }
    p.entry = wnames.back();
    p.segment = segmentPath(p.dir, p.entry);
    // A name the store would not have written sorts last: an operator's
    // copy, a stray file. Cutting it would leave the real last segment torn.
    if (!isCanonicalWalName(p.entry)) {
      return refuse(cause::strayLastName, {{"dir", p.dir}, {"entry", p.entry}});
    }
    return (mode_ != planMode::inspect || checkLeases(d)) && openSegment(d) && checkUse(d) &&
           scan() && planBackup(d);
  }

  // An open of a segment that another process holds a lease on breaks the
  // lease (a repair at work then stops, and an O_NONBLOCK open fails), so
  // the inspection reads the kernel's lock table first, which lists leases
  // without opening anything.
  bool checkLeases(platform::Dir& d) {
    repairPlan& p = plan();
    auto at = d.StatEntry(p.entry);
    // Whatever is wrong with the entry, the open says it.
    if (!at || !*at || !(*at)->isRegular()) return true;
    auto leases = fs_.LeaseHolders(**at, p.segment);
    if (!leases) {
      return refuse(cause::leaseLookupFailed,
                    {{"seg", p.segment}, {"err", fmt::format("{}", leases.error())}},
                    leases.error());
    }
    // This process holds no lease while it inspects: any lease there is
    // another run's.
    for (long pid : *leases) {
      if (pid > 0) p.holder = pid;
      p.holderName = pid > 0 ? fmt::format("pid {}", pid) : "another process";
      return refuse(cause::leased, {{"seg", p.segment}, {"who", p.holderName}});
    }
    return true;
  }

  // The repair's refusal of an open that failed, worded as the open's.
  bool openRefusal(platform::Dir& d, const Error& err) {
    repairPlan& p = plan();
    const causeFacts facts{
        {"dir", p.dir}, {"seg", p.segment}, {"entry", p.entry}, {"err", fmt::format("{}", err)}};
    // Another run holds a lease on it: it is being repaired right now.
    if (err.sys_errno() == EWOULDBLOCK) return refuse(cause::busy, facts, err);
    if (err.sys_errno() == EPERM) {
      if (auto flags = d.EntryFlags(p.entry); flags && (flags->immutable || flags->appendOnly)) {
        return attributeRefusal(err, *flags);
      }
    }
    std::optional<uint32_t> owner;
    if (auto at = d.StatEntry(p.entry); at && *at) owner = (*at)->uid;
    const int e = err.sys_errno();
    const bool notFile = e == EISDIR || e == ELOOP || err == platform::ErrNotRegularFile;
    return accessRefusal(kSegmentAccess,
                         notFile ? cause::segmentNotAFile : cause::segmentUnopenable, facts, err,
                         owner, p.segment);
  }

  // An immutable or append-only segment forbids the cut (and any write).
  bool attributeRefusal(const Error& err, const platform::FileFlags& flags) {
    repairPlan& p = plan();
    const bool imm = flags.immutable;
    return refuse(cause::attribute,
                  {{"dir", p.dir},
                   {"seg", p.segment},
                   {"err", fmt::format("{}", err)},
                   {"attribute", imm ? "immutable" : "append-only"},
                   {"flag", imm ? "i" : "a"}},
                  err);
  }

  // Opens the segment for reading only, in either mode: the repair asks
  // the kernel about writers through this descriptor before it opens one
  // for writing itself.
  bool openSegment(platform::Dir& d) {
    repairPlan& p = plan();
    auto f = d.OpenReadOnly(p.entry, p.segment);
    Error err;
    if (!f && f.error() == platform::ErrNotRegularFile) {
      // A read-only open gets as far as the type check; the repair's open
      // for writing fails on a directory before that.
      if (auto at = d.StatEntry(p.entry); at && *at && (*at)->isDirectory()) {
        f = platform::Fail(Error::FromErrno("open " + p.segment, EISDIR));
      }
    }
    if (!f) {
      err = f.error();
    } else {
      out_.inspected = std::move(*f);
      if (mode_ == planMode::inspect) {
        // The repair opens it for reading and writing; ask whether it may,
        // and word the answer as the open's failure would be.
        if (Error denied = d.CheckAccess(p.entry, R_OK | W_OK)) {
          err = denied.sys_errno() != 0 ? Error::FromErrno("open " + p.segment, denied.sys_errno())
                                        : denied;
        }
      }
    }
    if (err) return openRefusal(d, err);
    if (auto flags = out_.inspected->Flags(); flags && (flags->immutable || flags->appendOnly)) {
      return attributeRefusal(Error::FromErrno("open " + p.segment, EPERM), *flags);
    }
    return true;
  }

  bool holderRefusal(const platform::holder& h, const platform::holderSearch& s) {
    repairPlan& p = plan();
    if (h.pid > 0) p.holder = h.pid;
    p.holderName = s.nameOf(h.pid);
    p.running = h.kind != platform::holdKind::reader;
    const std::string& who = p.holderName;
    const bool named = who != "another process";
    const causeFacts facts{{"seg", p.segment},
                           {"who", who},
                           {"how", std::string(platform::holdKindName(h.kind))},
                           {"err", fmt::format("{}", fileutil::ErrLocked)}};
    switch (h.kind) {
      case platform::holdKind::writer:
      case platform::holdKind::mapping:
        return refuse(named ? cause::writer : cause::writerUnnamed, facts);
      case platform::holdKind::reader: return readerRefusal(who);
      default: break;
    }
    return refuse(named ? cause::lockHeld : cause::lockHeldUnnamed, facts, fileutil::ErrLocked);
  }

  bool readerRefusal(const std::string& who) {
    repairPlan& p = plan();
    if (p.holderName.empty()) p.holderName = who;
    return refuse(who == "another process" ? cause::readerUnnamed : cause::reader,
                  {{"seg", p.segment}, {"who", who}});
  }

  // The kernel counts a user that no walk of /proc shows.
  bool unseenRefusal(bool writes) {
    repairPlan& p = plan();
    if (!writes) return readerRefusal("another process");
    p.holderName = "another process";
    return refuse(cause::unseenWriter, {{"seg", p.segment}});
  }

  // What no check of this process can see on the segment's file system.
  void scopeWarnings(const platform::useScope& scope) {
    repairPlan& p = plan();
    using k = platform::useScope::kind;
    if (scope.fsKind == k::fuse || scope.fsKind == k::network) {
      p.warnings.push_back(fmt::format(
          "{} is on a {} file system: the kernel here counts the processes of this host that "
          "open it through this mount only; a writer through another path to the same file or "
          "on another host cannot be seen: make sure the store is stopped wherever it runs",
          p.segment, scope.fsName));
    }
    for (const auto& what : scope.unreached) {
      p.warnings.push_back(fmt::format(
          "{} is on an overlay, and could not check {}: a writer that opens the real file "
          "outside the overlay cannot be seen",
          p.segment, what));
    }
  }

  // Refuses for what a probe found; true when it found nobody.
  bool judge(const platform::useFinding& u, bool writes) {
    repairPlan& p = plan();
    for (auto& line : platform::blindSpots(u, p.segment)) p.warnings.push_back(line);
    if (u.leaseErr && u.walkErr) {
      // Neither the kernel nor the walk could tell.
      return refuse(cause::searchFailed,
                    {{"seg", p.segment}, {"err", fmt::format("{}", u.walkErr)}}, u.walkErr);
    }
    if (u.used) {
      // A reader seen does not explain a writer that the kernel counts;
      // where the walk decided, what it saw is all there is to name.
      if (auto h = u.named();
          h && (u.leaseErr || !(writes && h->kind == platform::holdKind::reader))) {
        return holderRefusal(*h, u.search);
      }
      if (!u.inspected) return unseenRefusal(writes);
    }
    // Where the kernel cannot answer, only a walk that saw every process
    // can tell that nobody writes: a cut under an unseen writer leaves a
    // hole in what it writes next.
    // Refused once nothing more telling is left to be found (the repair
    // may not be able to open the segment at all).
    // An inspection asks no kernel: a walk it could not finish leaves it
    // nothing to go by.
    const bool blind = (u.leaseErr && !u.complete()) || (u.inspected && u.search.timedOut);
    if (blind && !blind_) blind_ = u;
    return true;
  }

  bool blindRefusal(const platform::useFinding& u) {
    repairPlan& p = plan();
    std::string why;
    if (!u.search.procfs) {
      why = "found no procfs at /proc";
    } else if (u.search.hidden > 0) {
      why = fmt::format("could not read the descriptors of {} process{} (the first: {})",
                        u.search.hidden, u.search.hidden == 1 ? "" : "es",
                        u.search.nameOf(u.search.firstHidden));
    } else {
      why = "stopped at its time limit";
    }
    const std::string kernel =
        u.leaseErr ? fmt::format("the kernel gives this run no answer ({})", u.leaseErr)
                   : std::string("this check asks the kernel nothing");
    // Where this run sees every process, only what stalls the walk is in
    // the way.
    const bool seesAll = u.search.hidden == 0 && u.search.procfs;
    return refuse(cause::unseenUse,
                  {{"seg", p.segment},
                   {"kernel", kernel},
                   {"missed", why},
                   {"advice", seesAll && (!u.leaseErr || ::geteuid() == 0)
                                  ? "find what stalls the reads of /proc (a FUSE or network mount "
                                    "whose server does not answer)"
                                  : "run as the segment's owner or as root"}},
                  u.leaseErr);
  }

  // A store that is still writing would go on writing behind the cut, or
  // into a frame that is only half written yet.
  bool checkUse(platform::Dir& d) {
    repairPlan& p = plan();
    auto scope = fs_.Scope(*out_.inspected);
    if (!scope) {
      return refuse(cause::scopeFailed,
                    {{"seg", p.segment}, {"err", fmt::format("{}", scope.error())}}, scope.error());
    }
    scopeWarnings(*scope);
    if (mode_ == planMode::inspect) {
      // No lease: the walk alone tells who else has the segment open, and
      // where the repair would get no answer from the kernel either, it
      // must have seen every process.
      platform::holderQuery all;
      all.readers = true;
      platform::useFinding u =
          platform::inspectUse(fs_, *out_.inspected, scope->noLeaseAnswer, all);
      if (!judge(u, !u.onlyReaders)) return false;
      // An overlay's real files have openers of their own, which the
      // overlay's inode does not count.
      for (auto& layer : scope->layers) {
        auto own = fs_.Scope(*layer);
        platform::useFinding l =
            platform::inspectUse(fs_, *layer, own ? own->noLeaseAnswer : EINVAL, all);
        if (!judge(l, !l.onlyReaders)) return false;
      }
      return !blind_ || blindRefusal(*blind_);
    }
    // The repair learns of any other lock when it takes its own. A walk
    // made now (only to name a writer the kernel counted, or where the
    // kernel cannot tell) reads the lock table too, so that a run walks
    // /proc once at most.
    platform::holderQuery walkQuery;
    walkQuery.readers = true;  // used only where the kernel cannot tell
    const platform::useFinding u =
        platform::probeUse(fs_, *out_.inspected, platform::useQuestion::writers, walkQuery);
    if (!judge(u, true)) return false;
    // On an overlay, each real file is asked of its own inode's writers
    // (its lease, where this run may take one), and walked for by its own
    // device and inode.
    for (auto& layer : scope->layers) {
      const platform::useFinding l =
          platform::probeUse(fs_, *layer, platform::useQuestion::writers, walkQuery);
      if (!judge(l, true)) return false;
    }
    scope->layers.clear();
    auto ro = out_.inspected->Stat();
    if (!ro) {
      return unreadable(ro.error());
    }
    // The write lease below needs this process's read-only description
    // gone too.
    (void)out_.inspected->Close();
    out_.inspected.reset();

    auto rw = d.OpenReadWrite(p.entry, p.segment);
    if (!rw) return openRefusal(d, rw.error());
    out_.segment = std::move(*rw);
    platform::WriteFile& f = *out_.segment;
    auto info = f.Stat();
    if (!info) {
      return unreadable(info.error());
    }
    if (!info->sameFile(*ro)) {
      return refuse(cause::renamed, {{"seg", p.segment}, {"dir", p.dir}});
    }
    if (Error err = f.TryLockExclusive()) {
      if (err != platform::ErrWouldBlock) {
        return refuse(cause::lockFailed, {{"seg", p.segment}, {"err", fmt::format("{}", err)}},
                      err);
      }
      // Say by whom, if that can be told: by the walk already made (which
      // found no holder then), else by one made now.
      if (!u.walked) {
        auto now = fs_.FindHolders(f, platform::holderQuery{});
        if (now && !now->holders.empty()) return holderRefusal(now->holders.front(), *now);
      }
      p.holderName = "another process";
      return refuse(cause::lockHeldUnnamed,
                    {{"seg", p.segment}, {"err", fmt::format("{}", fileutil::ErrLocked)}},
                    fileutil::ErrLocked);
    }
    if (blind_) return blindRefusal(*blind_);
    if (u.leaseErr) return true;  // the kernel cannot lease it: warned above
    // Held until the cut: any other open of the segment from now on waits
    // for the repair or shows as a broken lease before the cut.
    if (Error err = f.HoldWriteLease()) {
      if (err != platform::ErrWouldBlock) {
        return refuse(cause::leaseFailed, {{"seg", p.segment}, {"err", fmt::format("{}", err)}},
                      err);
      }
      platform::holderQuery readers;
      readers.table = platform::lockTable::skip;
      readers.readers = true;
      auto now = fs_.FindHolders(f, readers);
      if (now && !now->holders.empty()) return holderRefusal(now->holders.front(), *now);
      return readerRefusal("another process");
    }
    return true;
  }

  bool scan() {
    repairPlan& p = plan();
    platform::ReadFile& f = *out_.scanned();
    // The size is taken once, after the lock: the scan, the copy and the
    // cut all go by it, and the cut is made only if it still holds.
    auto info = f.Stat();
    if (!info) {
      return unreadable(info.error());
    }
    out_.segmentInfo = *info;
    p.size = info->size;
    f.AdviseSequential();
    p.scan = scanLast_ ? scanLast_(*out_.dir, p.segments, f, p.size) : scanBytes(f, p.size);
    const segmentScan& s = *p.scan;
    // Bytes that could not be read, or that do not chain, may be another
    // process's change made while they were read: that says nothing of
    // the log, and a second look decides.
    if (s.state == segmentState::unreadable || s.state == segmentState::damaged) {
      auto now = f.Stat();
      if (now && !now->sameState(*info)) {
        return refuse(cause::changedWhileRead,
                      {{"seg", p.segment},
                       {"was", fmt::format("{}", info->size)},
                       {"now", fmt::format("{}", now->size)}},
                      s.err);
      }
    }
    p.records = s.records;
    p.keep = s.end;
    if (s.state == segmentState::clean) {
      p.action = verdict::clean;
      p.cleanNotice = fmt::format(
          "nothing to repair in {}: {} records, {} bytes, ending after a "
          "complete frame",
          p.segment, s.records, p.size);
      return false;
    }
    p.stopOffset = s.end;
    if (s.stopLength && *s.stopLength >= 0) p.stopLength = s.stopLength;
    if (s.state == segmentState::torn) {
      p.zeroTail = s.zeroTail;
      return true;
    }
    const causeFacts facts{{"seg", p.segment},
                           {"err", fmt::format("{}", s.err)},
                           {"offset", std::to_string(s.end)},
                           {"length", std::to_string(s.stopLength.value_or(-1))},
                           {"at", std::to_string(s.foundAt.value_or(-1))}};
    auto with = [&](const char* name, int64_t value) {
      causeFacts f = facts;
      f.emplace_back(name, std::to_string(value));
      return f;
    };
    if (s.err == errFrameTooLarge) return refuse(cause::frameTooLarge, facts, s.err);
    if (s.checksumBreak) return refuse(cause::checksumRecord, facts, s.err);
    const int64_t present = p.size - s.end - frameHeaderSize;
    if (s.err == errRecordBehindLength) {
      return refuse(cause::recordBehindLength, with("present", present), s.err);
    }
    if (s.err == errFrameBehindLength) {
      return refuse(cause::frameBehindLength, with("present", present), s.err);
    }
    if (s.err == errFramesBehindLength) {
      return refuse(cause::framesBehindLength, with("present", present), s.err);
    }
    if (s.err == errChainedInTornFrame) {
      return refuse(cause::chainedInTornFrame, with("present", present), s.err);
    }
    if (s.err == errTooManyFramesInTornFrame) {
      return refuse(cause::tooManyInTornFrame, with("present", present), s.err);
    }
    if (s.err == errBytesBehindZeros) {
      causeFacts f = facts;
      f.emplace_back("zeros", zeroTailText(s.foundAt.value_or(s.end) - s.end));
      return refuse(cause::bytesBehindZeros, f, s.err);
    }
    if (s.err == platform::ErrUnexpectedEndOfInput) {
      const int64_t end = s.end + frameHeaderSize + *s.stopLength;
      return refuse(cause::recordInsideField, with("after", p.size - end), s.err);
    }
    if (s.state == segmentState::unreadable) return refuse(cause::readError, facts, s.err);
    return refuse(cause::damage, facts, s.err);
  }

  // The backup cannot be made: `why` says what is in the way, `c` the
  // row of the next step.
  bool backupRefusal(const std::string& why, Error err = {}, cause c = cause::backupFailed,
                     causeFacts more = {}) {
    repairPlan& p = plan();
    causeFacts facts{{"seg", p.segment}, {"dir", p.dir}, {"why", why}, {"backup", p.backup}};
    facts.insert(facts.end(), more.begin(), more.end());
    return refuse(c, facts, std::move(err));
  }
  bool moveAside(const std::string& why) { return backupRefusal(why, {}, cause::backupInTheWay); }

  static std::string flagName(const platform::FileFlags& f) {
    return f.immutable ? "immutable" : "append-only";
  }

  // The directory for the backup: the WAL directory, or the one asked for,
  // opened here once and held, so that the backup goes where it was checked.
  platform::Dir* openBackupDir(platform::Dir& walDir) {
    repairPlan& p = plan();
    if (p.backupDir.empty()) {
      p.backupEntry = p.entry + ".broken";
      p.backup = p.segment + ".broken";
      return &walDir;
    }
    auto b = fs_.OpenDir(p.backupDir);
    if (!b) {
      backupRefusal(fmt::format("{}", b.error()), b.error());
      return nullptr;
    }
    out_.otherBackupDir = std::move(*b);
    p.backupEntry = p.entry + ".broken";
    p.backup = segmentPath(p.backupDir, p.backupEntry);
    return out_.otherBackupDir.get();
  }

  bool planBackup(platform::Dir& walDir) {
    repairPlan& p = plan();
    platform::Dir* bd = openBackupDir(walDir);
    if (bd == nullptr) return false;
    platform::Dir& d = *bd;
    const std::string& where = p.backupDir.empty() ? p.dir : p.backupDir;

    auto dirFlags = d.EntryFlags(".");
    if (!dirFlags) return backupRefusal(fmt::format("{}", dirFlags.error()), dirFlags.error());
    if (dirFlags->immutable) {
      return backupRefusal(fmt::format("{} is immutable", where), {}, cause::backupDirImmutable,
                           {{"where", where}});
    }
    // The repair asks too, so that both modes refuse alike, before anything
    // is created.
    {
      if (Error err = d.CheckAccess(".", W_OK | X_OK)) {
        std::optional<uint32_t> owner;
        if (err.sys_errno() == EACCES) {
          if (auto st = d.Stat()) owner = st->uid;
        }
        repairPlan& q = plan();
        return accessRefusal(kBackupAccess, cause::backupFailed,
                             {{"seg", q.segment},
                              {"dir", q.dir},
                              {"why", fmt::format("{}", err)},
                              {"backup", q.backup}},
                             err, owner, where);
      }
    }

    // Where another user may write, the backup could be renamed away
    // before the cut, or replaced by one of his own for an undo to restore.
    {
      auto st = d.Stat();
      if (!st) return backupRefusal(fmt::format("{}", st.error()), st.error());
      if (auto why = untrustedPlace(*st, out_.segmentInfo.uid, where)) {
        return refuse(cause::backupPlaceUnsafe,
                      {{"seg", p.segment}, {"why", *why}, {"where", where}});
      }
    }

    auto at = d.StatEntry(p.backupEntry);
    if (!at) return backupRefusal(fmt::format("{}", at.error()), at.error());
    if (*at) {
      const platform::FileInfo& old = **at;
      // Whatever path leads there: a hard link or a bind mount of the
      // segment is the segment, and no backup at all.
      if (old.sameFile(out_.segmentInfo)) {
        return moveAside(fmt::format("{} is the segment itself", p.backup));
      }
      if (!old.isRegular()) {
        return moveAside(fmt::format("{} is {}", p.backup,
                                     old.isDirectory() ? "a directory" : "not a regular file"));
      }
      // An earlier backup is kept: it is moved to the first free name.
      if (dirFlags->appendOnly) {
        return backupRefusal(
            fmt::format("{} is append-only, so the earlier backup {} cannot be moved aside", where,
                        p.backup),
            {}, cause::backupDirAppendOnly, {{"where", where}});
      }
      auto oldFlags = d.EntryFlags(p.backupEntry);
      if (!oldFlags) return backupRefusal(fmt::format("{}", oldFlags.error()), oldFlags.error());
      if (oldFlags->immutable || oldFlags->appendOnly) {
        return backupRefusal(fmt::format("the earlier backup {} has the {} attribute and cannot be "
                                         "moved aside",
                                         p.backup, flagName(*oldFlags)),
                             {}, cause::earlierBackupAttribute,
                             {{"flag", oldFlags->immutable ? "i" : "a"}});
      }
      for (int i = 1;; ++i) {
        std::string name = fmt::format("{}.{}", p.backupEntry, i);
        auto there = d.StatEntry(name);
        if (!there) return backupRefusal(fmt::format("{}", there.error()), there.error());
        if (!*there) {
          p.earlierEntry = name;
          p.earlierBackup = fmt::format("{}.{}", p.backup, i);
          break;
        }
      }
    }

    auto free = d.FreeBytes();
    if (!free) return backupRefusal(fmt::format("{}", free.error()), free.error());
    if (*free < static_cast<uint64_t>(p.size)) {
      return refuse(cause::noSpace,
                    {{"seg", p.segment},
                     {"where", where},
                     {"need", std::to_string(p.size)},
                     {"free", std::to_string(*free)},
                     {"more", std::to_string(static_cast<uint64_t>(p.size) - *free)}});
    }
    // The backup is a new file: it needs an inode as well as the space.
    auto inodes = d.FreeInodes();
    if (!inodes) return backupRefusal(fmt::format("{}", inodes.error()), inodes.error());
    if (*inodes && **inodes == 0) {
      return refuse(cause::noInodes, {{"seg", p.segment}, {"where", where}});
    }
    p.action = verdict::cut;
    p.why = refusal::none;
    return true;
  }

  platform::FileSystem& fs_;
  const planMode mode_;
  // A use check that could not see every process where the kernel gave
  // no answer: the refusal that comes unless another one does first.
  std::optional<platform::useFinding> blind_;
  const decltype(repairOptions::scanLast)& scanLast_;
  preparedRepair out_;
};

}  // namespace

preparedRepair planRepair(const std::string& dirpath, platform::FileSystem& fs, planMode mode,
                          const repairOptions& opts) {
  return planner(dirpath, fs, mode, opts).run();
}

}  // namespace wal
