#include "recovery/repair.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "recovery/backup.h"
#include "recovery/classify.h"
#include "recovery/plan.h"
#include "recovery/tail.h"
#include "wal/wal.h"

namespace wal {

using platform::Error;

scanResult scanSegment(decoder& d, const frameVisitor& visit) {
  scanResult res;
  // Payloads are checked where they lie, never copied: a frame costs its
  // body's memory once.
  walpb::RecordView rec;
  // The scan is the decoder's only user while it runs.
  std::lock_guard<std::mutex> lock(d.mu);
  for (;;) {
    const uint32_t before = d.crc->Sum32();
    Error err;
    try {
      err = d.decodeViewLocked(rec);
    } catch (const std::bad_alloc&) {
      err = errFrameTooLarge;
    }
    if (err) {
      res.err = err;
      res.chain = d.crc->Sum32();
      if (d.frameLength() >= 0) res.stopLength = d.frameLength();
      if (err == walpb::ErrCRCMismatch) {
        // The chain has taken the failing record's payload: the value it
        // should have stored.
        res.crcMismatch = scanResult::mismatch{d.storedCRC(), d.crc->Sum32()};
      }
      return res;
    }
    const int64_t offset = res.n;
    // The stored length, not rec.Size(): a record that was not written in
    // canonical form re-encodes to another size, and cutting by that would
    // land inside or behind a complete frame.
    res.n += frameHeaderSize + d.frameLength();
    ++res.records;
    if (rec.Type == checksumType) {
      // A fresh chain (0) takes any checksum record as its starting point.
      uint32_t chain = d.crc->Sum32();
      uint32_t stored = rec.Crc;
      if (chain != 0 && stored != chain) {
        res.err = walpb::ErrCRCMismatch;
        res.n = offset;
        res.chain = chain;
        res.stopLength = d.frameLength();
        --res.records;
        res.checksumBreak = true;
        res.crcMismatch = scanResult::mismatch{stored, chain};
        return res;
      }
      d.updateCRC(stored);
      if (offset == 0) res.firstChecksum = stored;
    }
    if (d.frameLength() != 0) res.emptyFrom = res.n;
    res.lastFrame = offset;
    res.chainBeforeLast = before;
    if (visit) visit(frameInfo{offset, d.frameLength(), rec, d.crc->Sum32()});
  }
}

bool isTornTail(const scanResult& s, int64_t size) {
  if (s.err != platform::ErrUnexpectedEndOfInput) return false;
  if (s.zeroTail || s.zeroSuffix) return true;
  const int64_t left = size - s.n;
  // Inside the length prefix, or no prefix known.
  if (left < frameHeaderSize || !s.stopLength || *s.stopLength < 0) return true;
  // Inside the body the prefix announces; or a complete body whose record
  // ends inside a field, with nothing behind it.
  return static_cast<uint64_t>(*s.stopLength) >= static_cast<uint64_t>(left - frameHeaderSize);
}

namespace {

// The repair of a torn tail, step by step. Each failing step logs one
// ERROR line that names the segment, the step's message, the system's
// reason and what became of the backup.
class repairer {
 public:
  // Every directory step of the repair is the backup's; they go through the
  // backup's directory as the plan opened it.
  repairer(preparedRepair& r, repairReport& out)
      : r_(r), p_(r.plan), d_(r.backupDir()), f_(*r.segment), out_(out) {}

  ~repairer() {
    // The backup before the segment; a backup that never got its name
    // leaves nothing behind. Closing the segment also ends its lease.
    if (bf_) (void)bf_->Close();
    (void)f_.Close();
  }

  bool run() {
    plog->Noticef("repairing {}", p_.segment);
    if (!makeCopy() || !keepEarlier() || !nameCopy() || !cut()) return false;
    out_.cutMade = true;
    if (Error err = f_.Sync()) {
      (void)f_.ReleaseLease();
      return fail("failed to sync file", err,
                  fmt::format("the cut may not be on stable storage; the backup is in {}{}",
                              p_.backup, moved()));
    }
    // Whoever waits to open the segment may go on now.
    (void)f_.ReleaseLease();
    // A zero tail is named: it is the one torn tail that the decoder alone
    // would have called damage.
    std::string zeros =
        p_.zeroTail ? fmt::format("; the cut bytes were {}", zeroTailText(*p_.zeroTail)) : "";
    if (p_.scan) {
      if (std::string more = tornDetail(*p_.scan); !more.empty()) zeros += "; " + more;
    }
    if (p_.earlierBackup.empty() || !movedEarlier_) {
      plog->Noticef("repaired {}: kept {} of {} bytes, backup in {}{}", p_.segment, p_.keep,
                    p_.size, p_.backup, zeros);
    } else {
      plog->Noticef("repaired {}: kept {} of {} bytes, backup in {}, earlier backup moved to {}{}",
                    p_.segment, p_.keep, p_.size, p_.backup, p_.earlierBackup, zeros);
    }
    out_.repaired = true;
    return true;
  }

 private:
  bool fail(std::string_view what, const Error& err, const std::string& after) {
    plog->Errorf("could not repair {}, {} ({}); {}", p_.segment, what, err, after);
    return false;
  }
  static constexpr std::string_view kDiscarded =
      "the partial backup was discarded and nothing was changed";

  // Owner, access ACL and permission bits of the segment: the backup holds
  // the same bytes and must be no easier to read. Where the owner cannot be
  // given (an ordinary user), the group cannot either, and the group bits
  // go. The ACL replaces whatever the directory's default ACL gave the new
  // file; the mode comes last, as a chmod rewrites an ACL's mask entry, and
  // the segment's group bits are its mask.
  bool setOwnerAndMode() {
    const platform::FileInfo& seg = r_.segmentInfo;
    uint32_t mode = seg.mode & 0777;
    if (bf_->Chown(seg.uid, seg.gid)) {
      if (bf_->Chown(static_cast<uint32_t>(-1), seg.gid)) mode &= ~uint32_t{070};
    }
    auto acl = f_.AccessAcl();
    if (!acl)
      return fail("failed to read the ACL of the segment", acl.error(), "nothing was changed");
    if (Error err = bf_->SetAccessAcl(*acl)) {
      return fail("failed to create backup file", err, std::string(kDiscarded));
    }
    if (Error err = bf_->Chmod(mode)) {
      return fail("failed to create backup file", err, std::string(kDiscarded));
    }
    return true;
  }

  bool makeCopy() {
    auto created = d_.CreateUnnamed(0600, p_.backup);
    if (!created) {
      return fail("failed to create backup file", created.error(), "nothing was changed");
    }
    bf_ = std::move(*created);
    if (!setOwnerAndMode()) return false;
    if (Error err = f_.SeekStart(0))
      return fail("failed to read file", err, std::string(kDiscarded));
    // In pieces, each only while the lease holds: a process that opens the
    // segment waits for no more than one piece.
    constexpr int64_t kPiece = int64_t{8} << 20;
    int64_t copied = 0;
    while (copied < p_.size) {
      if (!stillAlone()) {
        plog->Errorf(
            "could not repair {}, segment changed during repair (opened by another process); {}",
            p_.segment, kDiscarded);
        return false;
      }
      auto n = f_.CopyTo(*bf_, std::min(kPiece, p_.size - copied));
      if (!n) return fail("failed to copy file", n.error(), std::string(kDiscarded));
      if (*n == 0) break;
      copied += *n;
    }
    // Exactly the bytes that were scanned: fewer means the segment shrank.
    auto got = bf_->Size();
    if (!got) return fail("failed to copy file", got.error(), std::string(kDiscarded));
    if (copied != p_.size || *got != p_.size) {
      plog->Errorf(
          "could not repair {}, failed to copy file (copied {} of {} bytes: the segment "
          "changed during repair); {}",
          p_.segment, copied, p_.size, kDiscarded);
      return false;
    }
    if (Error err = bf_->Sync()) {
      return fail("failed to sync backup file", err, std::string(kDiscarded));
    }
    return true;
  }

  bool keepEarlier() {
    if (p_.earlierEntry.empty()) return true;
    // Another name may have been taken since the plan: the next free one.
    std::string entry = p_.earlierEntry, path = p_.earlierBackup;
    for (int n = 0;; ++n) {
      Error err = d_.RenameNoReplace(p_.backupEntry, entry);
      if (!err) break;
      if (err != platform::ErrExists || n == 100) {
        return fail(fmt::format("failed to move the earlier backup {} to {}", p_.backup, path), err,
                    std::string(kDiscarded));
      }
      const auto dot = entry.rfind('.');
      const int next = std::stoi(entry.substr(dot + 1)) + 1;
      entry = fmt::format("{}.{}", p_.backupEntry, next);
      path = fmt::format("{}.{}", p_.backup, next);
    }
    p_.earlierEntry = entry;
    p_.earlierBackup = path;
    movedEarlier_ = true;
    out_.earlierMovedTo = path;
    return true;
  }

  // After an earlier backup was moved aside something has changed: where
  // it went.
  std::string discarded() const {
    if (!movedEarlier_) return std::string(kDiscarded);
    return fmt::format(
        "the partial backup was discarded; the segment is unchanged, and the earlier backup {} "
        "was moved to {}",
        p_.backup, p_.earlierBackup);
  }
  std::string moved() const {
    return movedEarlier_ ? fmt::format("; the earlier backup was moved to {}", p_.earlierBackup)
                         : "";
  }

  bool nameCopy() {
    if (Error err = d_.Link(*bf_, p_.backupEntry)) {
      if (err == platform::ErrExists) {
        plog->Errorf(
            "could not repair {}, failed to create backup file ({} appeared during "
            "repair); {}",
            p_.segment, p_.backup, discarded());
        return false;
      }
      return fail("failed to create backup file", err, discarded());
    }
    // The name must reach the copy and nothing else, and the directory
    // entry must be on stable storage before the cut.
    auto at = d_.StatEntry(p_.backupEntry);
    auto mine = bf_->Stat();
    if (!at || !*at || !mine || !(*at)->sameFile(*mine)) {
      plog->Errorf(
          "could not repair {}, failed to create backup file ({} is not the copy just "
          "made); nothing was cut{}",
          p_.segment, p_.backup, moved());
      return false;
    }
    if (Error err = d_.Sync()) {
      return fail("failed to sync backup file", err,
                  fmt::format("nothing was cut; {}", leftBehind()));
    }
    return true;
  }

  // Nobody has the segment open but this run, and it is as scanned. A
  // reader that broke the lease and has let go again (a check, a look at
  // the file) is waited out briefly; the work done so far stands, as the
  // segment's size and change time show it was not written meanwhile.
  bool stillAlone() {
    Error err = f_.CheckUnchanged(r_.segmentInfo);
    if (err == platform::ErrLeaseBroken) err = regainLease(f_, r_.segmentInfo);
    if (!err) return true;
    (void)f_.ReleaseLease();
    return false;
  }

  // The segment is cut only if it is as it was scanned and nobody has
  // opened it since: both checked in the very step that cuts.
  bool cut() {
    Error err = f_.TruncateIfUnchanged(p_.keep, r_.segmentInfo);
    if (err == platform::ErrLeaseBroken) {
      err = regainLease(f_, r_.segmentInfo);
      if (!err) err = f_.TruncateIfUnchanged(p_.keep, r_.segmentInfo);
    }
    if (!err) return true;
    // Let a process that waits on the lease go on before anything else.
    (void)f_.ReleaseLease();
    if (err == platform::ErrLeaseBroken) {
      plog->Errorf(
          "could not repair {}, segment changed during repair (opened by another process); "
          "nothing was cut; {}",
          p_.segment, leftBehind());
      return false;
    }
    if (err == platform::ErrFileChanged) {
      auto now = f_.Size();
      plog->Errorf(
          "could not repair {}, segment changed during repair (size {} then {}); "
          "nothing was cut; {}",
          p_.segment, p_.size, now ? fmt::format("{}", *now) : std::string("unknown"),
          leftBehind());
      return false;
    }
    return fail("failed to truncate file", err,
                fmt::format("the segment is unchanged; {}", leftBehind()));
  }

  // After a run that cut nothing: the backup it made is removed when the
  // segment still holds every byte of it, so that failed runs do not pile
  // up copies, and an earlier backup moved aside takes its name back. What
  // is left, as the end of a message.
  std::string leftBehind() {
    std::string kept = fmt::format("the backup is in {}{}", p_.backup, moved());
    auto now = f_.Size();
    if (!now || *now < p_.size) return kept;
    auto diff = firstDifference(f_, *bf_, p_.size);
    if (!diff || *diff) return kept;
    auto at = d_.StatEntry(p_.backupEntry);
    auto mine = bf_->Stat();
    if (!at || !*at || !mine || !(*at)->sameFile(*mine)) return kept;
    if (d_.Unlink(p_.backupEntry)) return kept;
    std::string earlier;
    if (movedEarlier_) {
      if (d_.RenameNoReplace(p_.earlierEntry, p_.backupEntry)) {
        earlier = fmt::format("; the earlier backup was moved to {}", p_.earlierBackup);
      } else {
        movedEarlier_ = false;
        out_.earlierMovedTo.clear();
      }
    }
    (void)d_.Sync();
    return fmt::format(
        "the backup made was removed again, as the segment still holds all of its bytes{}",
        earlier);
  }

  preparedRepair& r_;
  repairPlan& p_;
  platform::Dir& d_;
  platform::WriteFile& f_;
  repairReport& out_;
  std::unique_ptr<platform::WriteFile> bf_;
  bool movedEarlier_ = false;
};

// The rest of the log, after the last segment's repair: damage before the
// last segment is nothing a cut can mend, but an operator who sees
// "repaired" must not take the log for whole.
std::optional<damageAt> warnEarlier(platform::ReadOnlyDir* dir, const repairPlan& p,
                                    platform::FileSystem& fs) {
  if (dir == nullptr || !p.scan || p.segments.size() < 2) return std::nullopt;
  const unsigned threads = checkThreads(fs, p.segments.size() - 1);
  const auto segs = checkSegments(*dir, p.dir, p.segments, &*p.scan, threads);
  auto bad = firstDamage(segs);
  if (!bad) return bad;
  plog->Warningf("the log is still not whole: {} at offset {}: {}", segs[bad->index].path,
                 bad->offset, bad->what);
  plog->Warningf("the store may still not start; 'vorlwal check {}' shows the whole picture",
                 p.dir);
  return bad;
}

}  // namespace

bool repairReport::ok() const {
  if (dryRun) return true;
  return plan.action == verdict::clean || repaired;
}

bool Repair(const std::string& dirpath) { return Repair(dirpath, platform::PosixFileSystem()); }

bool Repair(const std::string& dirpath, platform::FileSystem& fs) {
  return Repair(dirpath, fs, repairOptions{}).ok();
}

repairReport Repair(const std::string& dirpath, platform::FileSystem& fs,
                    const repairOptions& opts) {
  repairReport out;
  out.dryRun = opts.dryRun;
  // A dry run is an inspection: it holds nothing that could change the log.
  std::optional<inspectedLog> looked;
  std::optional<preparedRepair> taken;
  if (opts.dryRun) {
    looked = inspectLog(dirpath, fs, opts);
  } else {
    taken = prepareRepair(dirpath, fs, opts);
  }
  const repairPlan& p = looked ? looked->plan : taken->plan;
  platform::ReadOnlyDir* dir = looked ? looked->dir.get() : taken->dir.get();
  for (const auto& line : p.warnings) plog->Warningf("{}", line);
  bool ok = true;
  switch (p.action) {
    case verdict::clean: plog->Noticef("{}", p.cleanNotice); break;
    case verdict::refuse:
      for (const auto& line : p.errors) plog->Errorf("{}", line);
      break;
    case verdict::cut:
      if (looked) {
        if (p.earlierBackup.empty()) {
          plog->Noticef("would cut {} to {} of {} bytes, backup in {}", p.segment, p.keep, p.size,
                        p.backup);
        } else {
          plog->Noticef("would cut {} to {} of {} bytes, backup in {}, earlier backup moved to {}",
                        p.segment, p.keep, p.size, p.backup, p.earlierBackup);
        }
      } else {
        ok = repairer(*taken, out).run();
      }
      break;
  }
  // A dry run tells of the rest of the log as the repair would.
  if (ok && p.action != verdict::refuse) out.earlierDamage = warnEarlier(dir, p, fs);
  out.plan = p;
  return out;
}

}  // namespace wal
