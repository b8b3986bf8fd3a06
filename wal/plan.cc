#include "wal/plan.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/fileutil/fileutil.h"
#include "pkg/fileutil/lock_unix.h"
#include "platform/path.h"
#include "platform/writers.h"
#include "wal/repair.h"
#include "wal/scan.h"
#include "wal/tail.h"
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

constexpr std::string_view kNothingChanged = "nothing was changed";

// The closing line of a refusal whose cause lies outside the log's bytes.
std::string blockedLine(std::string_view advice) {
  return fmt::format("the repair is blocked, the log's bytes are not at fault: {}, then run again",
                     advice);
}

// "user NAME (uid N)", or "uid N" for a uid without a name.
std::string userName(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(4096);
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < 65536) {
    buf.resize(buf.size() * 2);
  }
  if (found != nullptr) return fmt::format("user {} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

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

  // Records a refusal; returns false so that a step can end with it.
  bool refuse(refusal why, std::string line, Error err = {}) {
    plan().action = verdict::refuse;
    plan().why = why;
    plan().err = std::move(err);
    plan().errors.push_back(std::move(line));
    return false;
  }
  // The segment's own metadata could not be read.
  bool unreadable(const Error& err) {
    return refuse(refusal::unreadable,
                  fmt::format("could not repair {}, failed to read file ({}); {}", plan().segment,
                              err, kNothingChanged),
                  err);
  }
  bool also(std::string line) {
    plan().errors.push_back(std::move(line));
    return false;
  }

  // A refusal for a cause outside the bytes: its line, then the advice.
  bool blocked(refusal why, std::string line, std::string_view advice, Error err = {}) {
    refuse(why, std::move(line), std::move(err));
    return also(blockedLine(advice));
  }

  // Who may do what the refusal needed: the owner of what was denied, or
  // root.
  std::string ownerAdvice(std::optional<uint32_t> uid, std::string_view what) {
    if (uid) return fmt::format("run as the owner of {}, {}, or as root", what, userName(*uid));
    return fmt::format("run as a user who may read and write {}, or as root", what);
  }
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

  // An open or a listing that failed: the kind and the advice by its cause.
  bool accessRefusal(refusal otherwise, std::string line, const Error& err,
                     std::optional<uint32_t> owner, std::string_view what,
                     std::string_view otherAdvice) {
    switch (err.sys_errno()) {
      case EACCES:
        return blocked(refusal::permission, std::move(line), ownerAdvice(owner, what), err);
      case EROFS:
        return blocked(refusal::readOnly, std::move(line),
                       fmt::format("{} is on a read-only file system: remount it read-write", what),
                       err);
      default: return blocked(otherwise, std::move(line), otherAdvice, err);
    }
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

  // The damage advice closes every refusal whose cause is in the bytes.
  bool damaged(std::string line, Error err) {
    refuse(refusal::damaged, std::move(line), std::move(err));
    return also(fmt::format(
        "{} is damaged: this is not a torn tail, and {}; restore this node from a replica or a "
        "snapshot",
        plan().segment, kNothingChanged));
  }

  bool decide() {
    repairPlan& p = plan();
    const std::string pathAdvice =
        fmt::format("give the path of the directory that holds the WAL's .wal segments");
    auto dir = fs_.OpenDir(p.dir);
    if (!dir) {
      return accessRefusal(
          refusal::noDirectory,
          fmt::format("could not repair {} ({}); {}", p.dir, dir.error(), kNothingChanged),
          dir.error(), dir.error().sys_errno() == EACCES ? dirOwner() : std::nullopt, p.dir,
          pathAdvice);
    }
    out_.dir = std::move(*dir);
    platform::Dir& d = *out_.dir;

    auto names = fileutil::ReadDir(d);
    if (!names) {
      std::optional<uint32_t> owner;
      if (auto st = d.Stat()) owner = st->uid;
      return accessRefusal(
          refusal::noDirectory,
          fmt::format("could not repair {} ({}); {}", p.dir, names.error(), kNothingChanged),
          names.error(), owner, p.dir, pathAdvice);
    }
    const std::vector<std::string> wnames = checkWalNames(*names);
    p.segments = wnames;
    for (const auto& n : wnames) {
      if (!isCanonicalWalName(n)) p.nonCanonical.push_back(n);
    }
    if (wnames.empty()) {
      const std::vector<std::string> subs = segmentSubdirs(d, *names);
      std::string advice;
      if (subs.empty()) {
        advice = fmt::format("{} holds no segment: {}", p.dir, pathAdvice);
      } else {
        std::string alts = subs.front();
        for (size_t i = 1; i < subs.size(); ++i) {
          alts += (i + 1 == subs.size() ? " or " : ", ") + subs[i];
        }
        advice = fmt::format("{} holds no segment, did you mean {}? Give that path", p.dir, alts);
      }
      return blocked(refusal::noSegment,
                     fmt::format("could not repair {} ({})", p.dir, ErrFileNotFound), advice,
                     ErrFileNotFound);
    }
    p.entry = wnames.back();
    p.segment = segmentPath(p.dir, p.entry);
    // A name the store would not have written sorts last: an operator's
    // copy, a stray file. Cutting it would leave the real last segment torn.
    if (!isCanonicalWalName(p.entry)) {
      return blocked(refusal::nonCanonical,
                     fmt::format("could not repair {}, the entry {} sorts last but is not a "
                                 "segment name of the form %016x-%016x.wal; {}",
                                 p.dir, p.entry, kNothingChanged),
                     fmt::format("move {} out of {} if it is not a segment", p.entry, p.dir));
    }
    return openSegment(d) && checkUse(d) && scan() && planBackup(d);
  }

  // The repair's refusal of an open that failed, worded as the open's.
  bool openRefusal(platform::Dir& d, const Error& err) {
    repairPlan& p = plan();
    if (err.sys_errno() == EWOULDBLOCK) {
      // Another run holds a lease on it: it is being repaired right now.
      return blocked(refusal::inUse,
                     fmt::format("could not repair {}, file is busy ({}): another process is "
                                 "repairing or inspecting it; {}",
                                 p.segment, err, kNothingChanged),
                     "let the other run finish", err);
    }
    if (err.sys_errno() == EPERM) {
      if (auto flags = d.EntryFlags(p.entry); flags && (flags->immutable || flags->appendOnly)) {
        return attributeRefusal(err, *flags);
      }
    }
    std::optional<uint32_t> owner;
    if (auto at = d.StatEntry(p.entry); at && *at) owner = (*at)->uid;
    const int e = err.sys_errno();
    const bool notFile = e == EISDIR || e == ELOOP || err == platform::ErrNotRegularFile;
    return accessRefusal(
        refusal::cannotOpen,
        fmt::format("could not repair {} ({}); {}", p.dir, err, kNothingChanged), err, owner,
        p.segment,
        notFile ? fmt::format("{} is not a regular file: move {} out of {} if it is not a segment",
                              p.segment, p.entry, p.dir)
                : std::string("fix the cause named above"));
  }

  // An immutable or append-only segment forbids the cut (and any write).
  bool attributeRefusal(const Error& err, const platform::FileFlags& flags) {
    repairPlan& p = plan();
    const bool imm = flags.immutable;
    return blocked(refusal::readOnly,
                   fmt::format("could not repair {} ({}); {} has the {} attribute; {}", p.dir, err,
                               p.segment, imm ? "immutable" : "append-only", kNothingChanged),
                   fmt::format("clear it (chattr -{} {}) if nothing else needs it", imm ? 'i' : 'a',
                               p.segment),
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

  // What to do about another process in the way.
  static std::string stopAdvice(const std::string& who) {
    if (who == "another process") return "stop the process that uses the WAL";
    return fmt::format("stop {}, the process that uses the WAL", who);
  }

  bool holderRefusal(const platform::holder& h, const platform::holderSearch& s) {
    repairPlan& p = plan();
    if (h.pid > 0) p.holder = h.pid;
    p.holderName = s.nameOf(h.pid);
    const std::string& who = p.holderName;
    switch (h.kind) {
      case platform::holdKind::writer:
      case platform::holdKind::mapping:
        return blocked(refusal::inUse,
                       fmt::format("could not repair {}, file is {} by {}; {}", p.segment,
                                   platform::holdKindName(h.kind), who, kNothingChanged),
                       stopAdvice(who));
      case platform::holdKind::reader: return readerRefusal(who);
      default: break;
    }
    return blocked(
        refusal::inUse,
        fmt::format("could not repair {}, {} ({} held by {}); {}", p.segment, fileutil::ErrLocked,
                    platform::holdKindName(h.kind), who, kNothingChanged),
        stopAdvice(who), fileutil::ErrLocked);
  }

  bool readerRefusal(const std::string& who) {
    repairPlan& p = plan();
    if (p.holderName.empty()) p.holderName = who;
    return blocked(refusal::inUse,
                   fmt::format("could not repair {}, file is open for reading by {}: a cut while "
                               "another process has the segment open is not safe; {}",
                               p.segment, who, kNothingChanged),
                   stopAdvice(who));
  }

  // The kernel counts a user that no walk of /proc shows.
  bool unseenRefusal(bool writes) {
    repairPlan& p = plan();
    if (!writes) return readerRefusal("another process");
    p.holderName = "another process";
    return blocked(refusal::inUse,
                   fmt::format("could not repair {}, file is open for writing by another process "
                               "that this run cannot see (another user's process, a descriptor in "
                               "flight in a unix socket, an io_uring file or a shared mapping); {}",
                               p.segment, kNothingChanged),
                   "stop the process that writes the WAL");
  }

  // Refuses for what a probe found; true when it found nobody.
  bool judge(const platform::useFinding& u, bool writes) {
    repairPlan& p = plan();
    for (auto& line : platform::blindSpots(u, p.segment)) p.warnings.push_back(line);
    if (u.leaseErr && u.walkErr) {
      // Neither the kernel nor the walk could tell.
      return blocked(refusal::inUse,
                     fmt::format("could not repair {}, failed to find the processes that use it "
                                 "({}); {}",
                                 p.segment, u.walkErr, kNothingChanged),
                     "fix the cause named above", u.walkErr);
    }
    if (!u.used) return true;
    // A reader seen does not explain a writer that the kernel counts.
    if (auto h = u.named(); h && !(writes && h->kind == platform::holdKind::reader)) {
      return holderRefusal(*h, u.search);
    }
    return unseenRefusal(writes);
  }

  // A store that is still writing would go on writing behind the cut, or
  // into a frame that is only half written yet.
  bool checkUse(platform::Dir& d) {
    repairPlan& p = plan();
    if (mode_ == planMode::inspect) {
      // A write lease taken and dropped tells that nobody else has the
      // segment open; only when somebody has are the holders looked for.
      platform::holderQuery all;
      all.readers = true;  // where the kernel cannot tell, as the repair decides
      platform::useFinding u =
          platform::probeUse(fs_, *out_.inspected, platform::useQuestion::others, all);
      return judge(u, !u.onlyReaders);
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
      return blocked(refusal::inUse,
                     fmt::format("could not repair {}, segment changed during repair (another "
                                 "file took its name); {}",
                                 p.segment, kNothingChanged),
                     fmt::format("let nothing else rename files in {}", p.dir));
    }
    if (Error err = f.TryLockExclusive()) {
      if (err != platform::ErrWouldBlock) {
        return blocked(refusal::inUse,
                       fmt::format("could not repair {}, failed to lock file ({}); {}", p.segment,
                                   err, kNothingChanged),
                       "fix the cause named above", err);
      }
      // Say by whom, if that can be told: by the walk already made (which
      // found no holder then), else by one made now.
      if (!u.walked) {
        auto now = fs_.FindHolders(f, platform::holderQuery{});
        if (now && !now->holders.empty()) return holderRefusal(now->holders.front(), *now);
      }
      p.holderName = "another process";
      return blocked(refusal::inUse,
                     fmt::format("could not repair {}, {}; {}", p.segment, fileutil::ErrLocked,
                                 kNothingChanged),
                     stopAdvice(p.holderName), fileutil::ErrLocked);
    }
    if (u.leaseErr) return true;  // the kernel cannot lease it: warned above
    // Held until the cut: any other open of the segment from now on waits
    // for the repair or shows as a broken lease before the cut.
    if (Error err = f.HoldWriteLease()) {
      if (err != platform::ErrWouldBlock) {
        return blocked(refusal::inUse,
                       fmt::format("could not repair {}, failed to lease file ({}); {}", p.segment,
                                   err, kNothingChanged),
                       "fix the cause named above", err);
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
    if (s.err == errFrameTooLarge) {
      return blocked(refusal::tooLarge,
                     fmt::format("could not repair {}, the frame at offset {} announces {} bytes, "
                                 "more than this process can allocate; {}",
                                 p.segment, s.end, s.stopLength.value_or(-1), kNothingChanged),
                     "run where the process may allocate that much (see ulimit -v)", s.err);
    }
    if (s.checksumBreak) {
      return damaged(fmt::format("could not repair {}, checksum record does not match ({}) at "
                                 "offset {}",
                                 p.segment, s.err, s.end),
                     s.err);
    }
    if (s.err == errRecordBehindLength || s.err == errFrameBehindLength ||
        s.err == errFramesBehindLength) {
      const int64_t at = s.foundAt.value_or(-1);
      std::string found;
      if (s.err == errRecordBehindLength) {
        found = fmt::format(
            "a complete record that continues the checksum chain begins behind its length, at "
            "offset {}",
            at);
      } else if (s.err == errFrameBehindLength) {
        found = fmt::format(
            "a committed frame lies behind it: the frame at offset {} is complete and continues "
            "the checksum chain",
            at);
      } else {
        found = fmt::format(
            "committed frames lie behind it: the frame at offset {} and the one after it are "
            "complete and their checksums chain",
            at);
      }
      return damaged(fmt::format("could not repair {}, the frame at offset {} announces {} bytes, "
                                 "of which {} are there, but {}; its length is wrong",
                                 p.segment, s.end, s.stopLength.value_or(-1),
                                 p.size - s.end - frameHeaderSize, found),
                     s.err);
    }
    if (s.err == errBytesBehindZeros) {
      return damaged(fmt::format("could not repair {}, {} (offset {}) are followed by other bytes "
                                 "at offset {}",
                                 p.segment, zeroTailText(s.foundAt.value_or(s.end) - s.end), s.end,
                                 s.foundAt.value_or(-1)),
                     s.err);
    }
    if (s.err == platform::ErrUnexpectedEndOfInput) {
      const int64_t end = s.end + frameHeaderSize + *s.stopLength;
      return damaged(fmt::format("could not repair {}, the frame at offset {} ({} bytes) is "
                                 "complete but its record ends inside a field, and {} bytes "
                                 "follow it",
                                 p.segment, s.end, *s.stopLength, p.size - end),
                     s.err);
    }
    if (s.state == segmentState::unreadable) {
      refuse(refusal::unreadable,
             fmt::format("could not repair error ({}) in {} at offset {}", s.err, p.segment, s.end),
             s.err);
      return also(
          fmt::format("{} could not be read to its end; {}; check the disk and the "
                      "kernel log",
                      p.segment, kNothingChanged));
    }
    return damaged(
        fmt::format("could not repair error ({}) in {} at offset {}", s.err, p.segment, s.end),
        s.err);
  }

  bool backupRefusal(const std::string& why, Error err = {}, refusal kind = refusal::backup,
                     std::string_view advice = "fix the cause named above") {
    repairPlan& p = plan();
    return blocked(kind,
                   fmt::format("could not repair {}, failed to create backup file ({}); {}",
                               p.segment, why, kNothingChanged),
                   advice, std::move(err));
  }
  bool moveAside(const std::string& why) {
    return backupRefusal(why, {}, refusal::backup,
                         fmt::format("move {} out of {}", plan().backup, plan().dir));
  }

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
      return backupRefusal(fmt::format("{} is immutable", where), {}, refusal::readOnly,
                           fmt::format("clear the attribute (chattr -i {})", where));
    }
    // The repair asks too, so that both modes refuse alike, before anything
    // is created.
    {
      if (Error err = d.CheckAccess(".", W_OK | X_OK)) {
        const std::string why = fmt::format("{}", err);
        switch (err.sys_errno()) {
          case EACCES: {
            std::optional<uint32_t> owner;
            if (auto st = d.Stat()) owner = st->uid;
            return backupRefusal(why, err, refusal::permission, ownerAdvice(owner, where));
          }
          case EROFS:
            return backupRefusal(
                why, err, refusal::readOnly,
                fmt::format("{} is on a read-only file system: remount it read-write", where));
          default: return backupRefusal(why, err);
        }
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
            {}, refusal::readOnly,
            fmt::format("move {} out of {}, or clear the attribute (chattr -a {})", p.backup, where,
                        where));
      }
      auto oldFlags = d.EntryFlags(p.backupEntry);
      if (!oldFlags) return backupRefusal(fmt::format("{}", oldFlags.error()), oldFlags.error());
      if (oldFlags->immutable || oldFlags->appendOnly) {
        return backupRefusal(fmt::format("the earlier backup {} has the {} attribute and cannot be "
                                         "moved aside",
                                         p.backup, flagName(*oldFlags)),
                             {}, refusal::readOnly,
                             fmt::format("clear the attribute (chattr -{} {})",
                                         oldFlags->immutable ? 'i' : 'a', p.backup));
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
      return blocked(refusal::noSpace,
                     fmt::format("could not repair {}, not enough free space for the backup in "
                                 "{}: {} bytes needed, {} free; {}",
                                 p.segment, where, p.size, *free, kNothingChanged),
                     fmt::format("free at least {} more bytes on the file system of {}",
                                 static_cast<uint64_t>(p.size) - *free, where));
    }
    // The backup is a new file: it needs an inode as well as the space.
    auto inodes = d.FreeInodes();
    if (!inodes) return backupRefusal(fmt::format("{}", inodes.error()), inodes.error());
    if (*inodes && **inodes == 0) {
      return blocked(
          refusal::noInodes,
          fmt::format("could not repair {}, no free inode for the backup in {}: 1 "
                      "needed, 0 free; {}",
                      p.segment, where, kNothingChanged),
          fmt::format("free an inode on the file system of {} (remove a file there)", where));
    }
    p.action = verdict::cut;
    p.why = refusal::none;
    return true;
  }

  platform::FileSystem& fs_;
  const planMode mode_;
  const decltype(repairOptions::scanLast)& scanLast_;
  preparedRepair out_;
};

}  // namespace

preparedRepair planRepair(const std::string& dirpath, platform::FileSystem& fs, planMode mode,
                          const repairOptions& opts) {
  return planner(dirpath, fs, mode, opts).run();
}

}  // namespace wal
