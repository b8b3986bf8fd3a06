#include "wal/plan.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/fileutil/fileutil.h"
#include "pkg/fileutil/lock_unix.h"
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

// Reads at most `limit` bytes of `src`: the scan sees exactly the bytes
// whose count was taken, however the file grows meanwhile.
class limitedReader final : public platform::Reader {
 public:
  limitedReader(platform::Reader& src, int64_t limit) : src_(src), left_(limit) {}
  platform::Result<size_t> Read(std::span<std::byte> dst) override {
    if (left_ <= 0) return size_t{0};
    if (static_cast<uint64_t>(left_) < dst.size()) dst = dst.first(static_cast<size_t>(left_));
    auto n = src_.Read(dst);
    if (n) left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  platform::Reader& src_;
  int64_t left_;
};

class planner {
 public:
  planner(const std::string& dirpath, platform::FileSystem& fs, planMode mode,
          const repairOptions& opts)
      : fs_(fs), mode_(mode) {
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
  bool also(std::string line) {
    plan().errors.push_back(std::move(line));
    return false;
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
    auto dir = fs_.OpenDir(p.dir);
    if (!dir) {
      return refuse(
          refusal::noDirectory,
          fmt::format("could not repair {} ({}); {}", p.dir, dir.error(), kNothingChanged),
          dir.error());
    }
    out_.dir = std::move(*dir);
    platform::Dir& d = *out_.dir;

    auto names = fileutil::ReadDir(d);
    if (!names) {
      return refuse(
          refusal::noDirectory,
          fmt::format("could not repair {} ({}); {}", p.dir, names.error(), kNothingChanged),
          names.error());
    }
    const std::vector<std::string> wnames = checkWalNames(*names);
    for (const auto& n : wnames) {
      if (!isCanonicalWalName(n)) p.nonCanonical.push_back(n);
    }
    if (wnames.empty()) {
      return refuse(refusal::noSegment,
                    fmt::format("could not repair {} ({})", p.dir, ErrFileNotFound),
                    ErrFileNotFound);
    }
    p.entry = wnames.back();
    p.segment = segmentPath(p.dir, p.entry);
    // A name the store would not have written sorts last: an operator's
    // copy, a stray file. Cutting it would leave the real last segment torn.
    if (!isCanonicalWalName(p.entry)) {
      return refuse(refusal::nonCanonical,
                    fmt::format("could not repair {}, the entry {} sorts last but is not a "
                                "segment name of the form %016x-%016x.wal; move it out of the "
                                "directory if it is not a segment; {}",
                                p.dir, p.entry, kNothingChanged));
    }
    return openSegment(d) && checkUse(d) && scan() && planBackup(d);
  }

  // The repair's refusal of an open that failed, worded as the open's.
  bool openRefusal(platform::Dir& d, const Error& err) {
    repairPlan& p = plan();
    if (err.sys_errno() == EWOULDBLOCK) {
      // Another run holds a lease on it: it is being repaired right now.
      return refuse(refusal::inUse,
                    fmt::format("could not repair {}, file is busy ({}): another process is "
                                "repairing or inspecting it; run again when it is done; {}",
                                p.segment, err, kNothingChanged),
                    err);
    }
    std::string hint;
    if (err.sys_errno() == EPERM) {
      if (auto flags = d.EntryFlags(p.entry); flags && (flags->immutable || flags->appendOnly)) {
        hint = fmt::format("; {} has the {} attribute", p.segment,
                           flags->immutable ? "immutable" : "append-only");
      }
    }
    return refuse(refusal::cannotOpen,
                  fmt::format("could not repair {} ({}){}; {}", p.dir, err, hint, kNothingChanged),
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
      err = Error::FromErrno("open " + p.segment, EPERM);
      return refuse(
          refusal::cannotOpen,
          fmt::format("could not repair {} ({}); {} has the {} attribute; {}", p.dir, err,
                      p.segment, flags->immutable ? "immutable" : "append-only", kNothingChanged),
          err);
    }
    return true;
  }

  bool holderRefusal(const platform::holder& h) {
    repairPlan& p = plan();
    if (h.pid > 0) p.holder = h.pid;
    const std::string who = platform::holderName(h);
    switch (h.kind) {
      case platform::holdKind::writer:
      case platform::holdKind::mapping:
        return refuse(refusal::inUse,
                      fmt::format("could not repair {}, file is {} by {}; stop the process that "
                                  "writes the WAL and run again; {}",
                                  p.segment, platform::holdKindName(h.kind), who, kNothingChanged));
      case platform::holdKind::reader: return readerRefusal(who);
      default: break;
    }
    return refuse(refusal::inUse,
                  fmt::format("could not repair {}, {} ({} held by {}); stop the process that "
                              "writes the WAL and run again; {}",
                              p.segment, fileutil::ErrLocked, platform::holdKindName(h.kind), who,
                              kNothingChanged),
                  fileutil::ErrLocked);
  }

  bool readerRefusal(const std::string& who) {
    repairPlan& p = plan();
    return refuse(refusal::inUse,
                  fmt::format("could not repair {}, file is open for reading by {}: a cut while "
                              "another process has the segment open is not safe; stop it and run "
                              "again; {}",
                              p.segment, who, kNothingChanged));
  }

  // The kernel counts a user that no walk of /proc shows.
  bool unseenRefusal(bool writes) {
    repairPlan& p = plan();
    if (!writes) return readerRefusal("another process");
    return refuse(refusal::inUse,
                  fmt::format("could not repair {}, file is open for writing by another process "
                              "that this run cannot see (another user's process, a descriptor in "
                              "flight in a unix socket, an io_uring file or a shared mapping); "
                              "stop the process that writes the WAL and run again; {}",
                              p.segment, kNothingChanged));
  }

  // Refuses for what a probe found; true when it found nobody.
  bool judge(const platform::useFinding& u, bool writes) {
    repairPlan& p = plan();
    for (auto& line : platform::blindSpots(u, p.segment)) p.warnings.push_back(line);
    if (u.leaseErr && u.walkErr) {
      // Neither the kernel nor the walk could tell.
      return refuse(refusal::inUse,
                    fmt::format("could not repair {}, failed to find the processes that use it "
                                "({}); {}",
                                p.segment, u.walkErr, kNothingChanged),
                    u.walkErr);
    }
    if (!u.used) return true;
    // A reader seen does not explain a writer that the kernel counts.
    if (auto h = u.named(); h && !(writes && h->kind == platform::holdKind::reader)) {
      return holderRefusal(*h);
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
    // The repair learns of any other lock when it takes its own, and then
    // reads the lock table to name the holder.
    platform::holderQuery skipTable;
    skipTable.table = platform::lockTable::skip;
    skipTable.readers = true;  // used only where the kernel cannot tell
    const platform::useFinding u =
        platform::probeUse(fs_, *out_.inspected, platform::useQuestion::writers, skipTable);
    if (!judge(u, true)) return false;
    auto ro = out_.inspected->Stat();
    if (!ro) {
      return refuse(refusal::unreadable,
                    fmt::format("could not repair {}, failed to read file ({}); {}", p.segment,
                                ro.error(), kNothingChanged),
                    ro.error());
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
      return refuse(refusal::unreadable,
                    fmt::format("could not repair {}, failed to read file ({}); {}", p.segment,
                                info.error(), kNothingChanged),
                    info.error());
    }
    if (!info->sameFile(*ro)) {
      return refuse(refusal::inUse,
                    fmt::format("could not repair {}, segment changed during repair (another file "
                                "took its name); run again; {}",
                                p.segment, kNothingChanged));
    }
    if (Error err = f.TryLockExclusive()) {
      if (err != platform::ErrWouldBlock) {
        return refuse(refusal::inUse,
                      fmt::format("could not repair {}, failed to lock file ({}); {}", p.segment,
                                  err, kNothingChanged),
                      err);
      }
      // Say by whom, if that can be told now.
      auto now = fs_.FindHolders(f, platform::holderQuery{});
      if (now && !now->holders.empty()) return holderRefusal(now->holders.front());
      return refuse(refusal::inUse,
                    fmt::format("could not repair {}, {}; {}", p.segment, fileutil::ErrLocked,
                                kNothingChanged),
                    fileutil::ErrLocked);
    }
    if (u.leaseErr) return true;  // the kernel cannot lease it: warned above
    // Held until the cut: any other open of the segment from now on waits
    // for the repair or shows as a broken lease before the cut.
    if (Error err = f.HoldWriteLease()) {
      if (err != platform::ErrWouldBlock) {
        return refuse(refusal::inUse,
                      fmt::format("could not repair {}, failed to lease file ({}); {}", p.segment,
                                  err, kNothingChanged),
                      err);
      }
      platform::holderQuery readers;
      readers.table = platform::lockTable::skip;
      readers.readers = true;
      auto now = fs_.FindHolders(f, readers);
      if (now && !now->holders.empty()) return holderRefusal(now->holders.front());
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
      return refuse(refusal::unreadable,
                    fmt::format("could not repair {}, failed to read file ({}); {}", p.segment,
                                info.error(), kNothingChanged),
                    info.error());
    }
    out_.segmentInfo = *info;
    p.size = info->size;
    f.AdviseSequential();
    std::optional<scanResult> mapped = scanMapped(f, p.size);
    fileBytes bytes(f);
    const scanResult s = judgeTail(mapped ? std::move(*mapped) : [&] {
      limitedReader bounded(f, p.size);
      decoder dec(bounded);
      return scanSegment(dec);
    }(), p.size, bytes);
    p.records = s.records;
    p.keep = s.n;
    if (s.err == platform::ErrEndOfInput) {
      p.action = verdict::clean;
      p.cleanNotice = fmt::format(
          "nothing to repair in {}: {} records, {} bytes, ending after a "
          "complete frame",
          p.segment, s.records, p.size);
      return false;
    }
    p.stopOffset = s.n;
    if (s.stopLength && *s.stopLength >= 0) p.stopLength = s.stopLength;
    if (s.err == errSegmentShrank) {
      return refuse(refusal::unreadable,
                    fmt::format("could not repair {}, segment changed during repair (it became "
                                "shorter than the {} bytes being read, at offset {}); {}",
                                p.segment, p.size, s.n, kNothingChanged),
                    s.err);
    }
    if (s.err == errFrameTooLarge) {
      return refuse(refusal::tooLarge,
                    fmt::format("could not repair {}, the frame at offset {} announces {} bytes, "
                                "more than this process can allocate; {}",
                                p.segment, s.n, s.stopLength.value_or(-1), kNothingChanged),
                    s.err);
    }
    if (s.checksumBreak) {
      return damaged(fmt::format("could not repair {}, checksum record does not match ({}) at "
                                 "offset {}",
                                 p.segment, s.err, s.n),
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
                                 p.segment, s.n, s.stopLength.value_or(-1),
                                 p.size - s.n - frameHeaderSize, found),
                     s.err);
    }
    if (s.err == errBytesBehindZeros) {
      return damaged(fmt::format("could not repair {}, {} (offset {}) are followed by other bytes "
                                 "at offset {}",
                                 p.segment, zeroTailText(s.foundAt.value_or(s.n) - s.n), s.n,
                                 s.foundAt.value_or(-1)),
                     s.err);
    }
    if (s.err == platform::ErrUnexpectedEndOfInput) {
      if (isTornTail(s, p.size)) {
        p.zeroTail = s.zeroTail;
        return true;
      }
      const int64_t end = s.n + frameHeaderSize + *s.stopLength;
      return damaged(fmt::format("could not repair {}, the frame at offset {} ({} bytes) is "
                                 "complete but its record ends inside a field, and {} bytes "
                                 "follow it",
                                 p.segment, s.n, *s.stopLength, p.size - end),
                     s.err);
    }
    if (s.err.sys_errno() != 0) {
      refuse(refusal::unreadable,
             fmt::format("could not repair error ({}) in {} at offset {}", s.err, p.segment, s.n),
             s.err);
      return also(
          fmt::format("{} could not be read to its end; {}; check the disk and the "
                      "kernel log",
                      p.segment, kNothingChanged));
    }
    return damaged(
        fmt::format("could not repair error ({}) in {} at offset {}", s.err, p.segment, s.n),
        s.err);
  }

  bool backupRefusal(const std::string& why, Error err = {}) {
    repairPlan& p = plan();
    return refuse(refusal::backup,
                  fmt::format("could not repair {}, failed to create backup file ({}); {}",
                              p.segment, why, kNothingChanged),
                  std::move(err));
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
    if (dirFlags->immutable) return backupRefusal(fmt::format("{} is immutable", where));
    if (mode_ == planMode::inspect) {
      if (Error err = d.CheckAccess(".", W_OK | X_OK))
        return backupRefusal(fmt::format("{}", err), err);
    }

    auto at = d.StatEntry(p.backupEntry);
    if (!at) return backupRefusal(fmt::format("{}", at.error()), at.error());
    if (*at) {
      const platform::FileInfo& old = **at;
      // Whatever path leads there: a hard link or a bind mount of the
      // segment is the segment, and no backup at all.
      if (old.sameFile(out_.segmentInfo)) {
        return backupRefusal(fmt::format("{} is the segment itself", p.backup));
      }
      if (!old.isRegular()) {
        return backupRefusal(fmt::format("{} is {}", p.backup,
                                         old.isDirectory() ? "a directory" : "not a regular file"));
      }
      // An earlier backup is kept: it is moved to the first free name.
      if (dirFlags->appendOnly) {
        return backupRefusal(fmt::format(
            "{} is append-only, so the earlier backup {} cannot be moved aside", where, p.backup));
      }
      auto oldFlags = d.EntryFlags(p.backupEntry);
      if (!oldFlags) return backupRefusal(fmt::format("{}", oldFlags.error()), oldFlags.error());
      if (oldFlags->immutable || oldFlags->appendOnly) {
        return backupRefusal(
            fmt::format("the earlier backup {} has the {} attribute and cannot be "
                        "moved aside",
                        p.backup, flagName(*oldFlags)));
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
      return refuse(refusal::noSpace,
                    fmt::format("could not repair {}, not enough free space for the backup in "
                                "{}: {} bytes needed, {} free; {}",
                                p.segment, where, p.size, *free, kNothingChanged));
    }
    // The backup is a new file: it needs an inode as well as the space.
    auto inodes = d.FreeInodes();
    if (!inodes) return backupRefusal(fmt::format("{}", inodes.error()), inodes.error());
    if (*inodes && **inodes == 0) {
      return refuse(refusal::noInodes,
                    fmt::format("could not repair {}, no free inode for the backup in {}: 1 "
                                "needed, 0 free; free some on that file system and run again; {}",
                                p.segment, where, kNothingChanged));
    }
    p.action = verdict::cut;
    p.why = refusal::none;
    return true;
  }

  platform::FileSystem& fs_;
  const planMode mode_;
  preparedRepair out_;
};

}  // namespace

preparedRepair planRepair(const std::string& dirpath, platform::FileSystem& fs, planMode mode,
                          const repairOptions& opts) {
  return planner(dirpath, fs, mode, opts).run();
}

}  // namespace wal
