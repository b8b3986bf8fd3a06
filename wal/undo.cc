/*
 * Puts a segment's .broken backup back over the segment that a repair cut short. The undoer gets
 * the open directory and segment from planRepair, then runs a chain of steps: open the backup,
 * check that the segment is a shorter prefix of it, check the free space, copy the backup to an
 * unnamed file, check the segment once more, and rename the copy into place. A step that returns
 * false ends the chain and has already set the reason. The segment's name passes to the copy only
 * in the rename, so a failure before that leaves the old segment there. undoPossible makes a
 * smaller comparison to tell whether an undo is worth offering.
 */
#include "wal/undo.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "pkg/fileutil/fileutil.h"
#include "platform/io.h"
#include "wal/outcome.h"
#include "wal/plan.h"
#include "wal/util.h"
#include "wal/wal.h"

namespace wal {

using platform::Error;

namespace {

constexpr std::string_view kNothingChanged = "nothing was changed";

// The first offset at which the first `n` bytes of `a` and `b` differ;
// nullopt when they agree. Both are read from their start.
platform::Result<std::optional<int64_t>> firstDifference(platform::ReadFile& a,
                                                         platform::ReadFile& b, int64_t n) {
  // Seeking first makes the result independent of earlier reads through the same handles. With n
  // of 0 the loop does not run and the files agree, so an empty segment is a prefix of any backup.
  if (Error err = a.SeekStart(0)) return platform::Fail(err);
  if (Error err = b.SeekStart(0)) return platform::Fail(err);
  std::vector<std::byte> x(size_t{1} << 16), y(x.size());
  for (int64_t at = 0; at < n;) {
    const auto want =
        static_cast<size_t>(std::min<int64_t>(n - at, static_cast<int64_t>(x.size())));
    // Both files must hold n bytes. The callers pass the segment's size, and only after finding
    // that the backup is at least as long.
    if (Error err = platform::ReadFull(a, std::span(x.data(), want))) return platform::Fail(err);
    if (Error err = platform::ReadFull(b, std::span(y.data(), want))) return platform::Fail(err);
    if (std::memcmp(x.data(), y.data(), want) != 0) {
      // memcmp found a difference in this block, so the scan ends before `want`. In the second
      // block, i = 5 gives offset 65536 + 5 = 65541.
      size_t i = 0;
      while (x[i] == y[i]) ++i;
      return std::optional<int64_t>{at + static_cast<int64_t>(i)};
    }
    at += static_cast<int64_t>(want);
  }
  return std::optional<int64_t>{};
}

// The name does not end in .wal, so parseWalName turns it down and a leftover is not listed as a
// segment. It is the same on each run, which is how replace() meets one left by an earlier undo.
std::string tempEntryFor(const std::string& entry) { return "." + entry + ".undo"; }

// One undo, with its directories and files held open from step to step. run() moves the report
// out, so an object serves for a single call.
class undoer {
 public:
  undoer(const std::string& dirpath, platform::FileSystem& fs, std::string backupDir)
      : fs_(fs), backupDirPath_(std::move(backupDir)) {
    out_.dir = dirpath;
  }

  // Close errors are dropped: a copy that took the segment's name was synced before, and one that
  // never got a name is discarded here.
  ~undoer() {
    if (copy_) (void)copy_->Close();
    if (backup_) (void)backup_->Close();
  }

  undoReport run() {
    // The repair's own plan: the same directory, segment, lock and writer
    // checks. Its verdict on the bytes does not matter here.
    r_ = planRepair(out_.dir, fs_, planMode::repair);
    const repairPlan& p = r_.plan;
    out_.warnings = p.warnings;
    for (const auto& line : p.warnings) plog->Warningf("{}", line);
    out_.segment = p.segment;
    // Without an open segment and its stat data there is nothing to compare, so the plan's own
    // reason, holder and lines are passed on.
    if (!r_.segment || r_.segmentInfo.ino == 0) {
      out_.reason = std::string(reasonCode(p.why));
      out_.holder = p.holder;
      for (const auto& line : p.errors) plog->Errorf("{}", reworded(line));
      return std::move(out_);
    }
    out_.segmentSize = r_.segmentInfo.size;
    // The order matters: nothing is created before compare() and fits() agree, and unchanged()
    // comes last before replace() to keep the gap between them short. compare() may set `done`
    // itself and still return false.
    if (openBackup() && compare() && fits() && makeCopy() && unchanged() && replace()) {
      out_.done = true;
    }
    return std::move(out_);
  }

 private:
  // The plan's lines speak of a repair; the cause and the advice hold for
  // the undo as they are.
  static std::string reworded(const std::string& line) {
    constexpr std::string_view from = "could not repair ";
    if (!line.starts_with(from)) return line;
    return "could not undo a repair of " + line.substr(from.size());
  }

  // Returns false so that a step can end with `return refuse(...)`. `why` must say what state the
  // directory was left in, since that differs from step to step.
  bool refuse(std::string_view reason, const std::string& why) {
    out_.reason = std::string(reason);
    plog->Errorf("could not undo a repair of {}, {}", out_.segment, why);
    return false;
  }
  bool failed(std::string_view what, const Error& err, std::string_view after) {
    return refuse(reasonUndoFailed, fmt::format("{} ({}); {}", what, err, after));
  }

  // Looks beside the segment unless another directory was given. out_.backup is set before each
  // refusal, so the report names the path that was tried.
  bool openBackup() {
    const repairPlan& p = r_.plan;
    platform::Dir* bd = r_.dir.get();
    if (!backupDirPath_.empty()) {
      auto d = fs_.OpenDir(backupDirPath_);
      if (!d) {
        out_.backup = segmentPath(backupDirPath_, p.entry + ".broken");
        return refuse(reasonNoBackup, fmt::format("failed to open the backup directory ({}); {}",
                                                  d.error(), kNothingChanged));
      }
      otherDir_ = std::move(*d);
      bd = otherDir_.get();
      out_.backup = segmentPath(backupDirPath_, p.entry + ".broken");
    } else {
      out_.backup = p.segment + ".broken";
    }
    // The result has two layers: an error means the lookup itself failed, an empty value means
    // there is no such entry. They lead to different reasons.
    auto at = bd->StatEntry(p.entry + ".broken");
    if (!at) {
      return refuse(reasonBackupUnreadable,
                    fmt::format("failed to read the backup ({}); {}", at.error(), kNothingChanged));
    }
    if (!*at) {
      return refuse(reasonNoBackup,
                    fmt::format("there is no backup {}; {}", out_.backup, kNothingChanged));
    }
    auto f = bd->OpenReadOnly(p.entry + ".broken", out_.backup);
    if (!f) {
      return refuse(reasonBackupUnreadable,
                    fmt::format("failed to open the backup ({}); {}", f.error(), kNothingChanged));
    }
    backup_ = std::move(*f);
    // Taken from the open file and not by name, so the size and state belong to the very file that
    // makeCopy() reads and checks again afterwards.
    auto info = backup_->Stat();
    if (!info) {
      return refuse(reasonBackupUnreadable, fmt::format("failed to read the backup ({}); {}",
                                                        info.error(), kNothingChanged));
    }
    backupInfo_ = *info;
    out_.backupSize = info->size;
    // Two names for one file, as with a hard link, would compare equal and pass for "nothing to
    // undo".
    if (info->sameFile(r_.segmentInfo)) {
      return refuse(reasonBackupUnreadable, fmt::format("{} is the segment itself, no backup; {}",
                                                        out_.backup, kNothingChanged));
    }
    return true;
  }

  // A segment untouched since its repair is a prefix of its backup. With 38 bytes in the segment
  // and 41 in the backup, the first 38 must agree, and the other 3 are what the undo brings back.
  // A longer segment or a differing byte means later writes, which the backup would overwrite.
  bool compare() {
    const int64_t s = r_.segmentInfo.size, b = backupInfo_.size;
    if (s > b) {
      return refuse(reasonSegmentChanged,
                    fmt::format("the segment has {} bytes, more than its backup {} ({} bytes): it "
                                "was written since the repair; {}",
                                s, out_.backup, b, kNothingChanged));
    }
    auto diff = firstDifference(*r_.segment, *backup_, s);
    if (!diff) {
      return failed("failed to read file", diff.error(), kNothingChanged);
    }
    if (*diff) {
      return refuse(reasonSegmentChanged,
                    fmt::format("the segment differs from its backup {} at offset {}: it was "
                                "written since the repair; {}",
                                out_.backup, **diff, kNothingChanged));
    }
    // Success for the report, but false for the chain: run() stops here and the segment is not
    // replaced by an identical copy.
    if (s == b) {
      plog->Noticef("nothing to undo: {} holds the same {} bytes as its backup {}", out_.segment, s,
                    out_.backup);
      out_.reason = std::string(reasonNothingToUndo);
      out_.done = true;
      return false;
    }
    return true;
  }

  static constexpr std::string_view kDiscarded =
      "the partial copy was discarded and nothing was changed";

  // The copy goes beside the segment, in full, before the old one goes.
  bool fits() {
    auto free = r_.dir->FreeBytes();
    if (!free) return failed("failed to find the free space", free.error(), kNothingChanged);
    if (*free < static_cast<uint64_t>(backupInfo_.size)) {
      return refuse(reasonCode(refusal::noSpace),
                    fmt::format("not enough free space for a copy of the backup in {}: {} bytes "
                                "needed, {} free; {}",
                                out_.dir, backupInfo_.size, *free, kNothingChanged));
    }
    return true;
  }

  bool makeCopy() {
    platform::Dir& d = *r_.dir;
    const platform::FileInfo& seg = r_.segmentInfo;
    // The file has no name yet, so a failure in any step before the link leaves no entry behind.
    // Mode 0600 keeps others out until the segment's own mode is set.
    auto created = d.CreateUnnamed(0600, out_.segment);
    if (!created) return failed("failed to create file", created.error(), kNothingChanged);
    copy_ = std::move(*created);
    // The segment's owner, access ACL and permission bits, as the store
    // left them; the mode last, as a chmod rewrites an ACL's mask.
    uint32_t mode = seg.mode & 0777;
    // Giving a file to another owner usually needs privilege, so the group alone is tried next; -1
    // leaves the owner as it is. If that fails too, the copy belongs to some other group, which
    // must not get the rights meant for the segment's: 0640 becomes 0600.
    if (copy_->Chown(seg.uid, seg.gid)) {
      if (copy_->Chown(static_cast<uint32_t>(-1), seg.gid)) mode &= ~uint32_t{070};
    }
    auto acl = r_.segment->AccessAcl();
    if (!acl) return failed("failed to read the ACL of the segment", acl.error(), kDiscarded);
    if (Error err = copy_->SetAccessAcl(*acl)) {
      return failed("failed to create file", err, kDiscarded);
    }
    if (Error err = copy_->Chmod(mode)) return failed("failed to create file", err, kDiscarded);
    if (Error err = backup_->SeekStart(0))
      return failed("failed to read the backup", err, kDiscarded);
    auto copied = backup_->CopyTo(*copy_, backupInfo_.size);
    if (!copied) return failed("failed to copy the backup", copied.error(), kDiscarded);
    auto got = copy_->Size();
    if (!got) return failed("failed to copy the backup", got.error(), kDiscarded);
    auto now = backup_->Stat();
    if (!now) return failed("failed to read the backup", now.error(), kDiscarded);
    // Sizes alone would miss a backup rewritten in place during the copy, so its state is also
    // compared with the one taken at opening.
    if (*copied != backupInfo_.size || *got != backupInfo_.size || !now->sameState(backupInfo_)) {
      return refuse(reasonUndoFailed,
                    fmt::format("failed to copy the backup (the backup {} changed during the "
                                "undo); {}",
                                out_.backup, kDiscarded));
    }
    // The data must reach the disk before the copy takes the segment's name; otherwise a crash
    // could leave that name on an incomplete file.
    if (Error err = copy_->Sync()) return failed("failed to sync file", err, kDiscarded);
    return true;
  }

  // Immediately before the rename, as before a repair's cut: the segment
  // is as it was scanned and its lease unbroken. A cut to its own size is
  // that check and changes nothing.
  bool unchanged() {
    const Error err = r_.segment->TruncateIfUnchanged(r_.segmentInfo.size, r_.segmentInfo);
    if (!err) return true;
    if (err == platform::ErrLeaseBroken) {
      return refuse(reasonCode(refusal::inUse),
                    fmt::format("segment changed during the undo (opened by another process); {}",
                                kDiscarded));
    }
    if (err == platform::ErrFileChanged) {
      // Read only for the message: if it fails, the line says "unknown" and the refusal stands.
      auto now = r_.segment->Size();
      return refuse(
          reasonSegmentChanged,
          fmt::format("segment changed during the undo (size {} then {}); {}", r_.segmentInfo.size,
                      now ? fmt::format("{}", *now) : std::string("unknown"), kDiscarded));
    }
    return failed("failed to read file", err, kDiscarded);
  }

  bool replace() {
    platform::Dir& d = *r_.dir;
    const std::string& entry = r_.plan.entry;
    const std::string temp = tempEntryFor(entry);
    // Link does not replace an existing name, so the copy cannot take the segment's name directly:
    // it gets a temporary one, and the rename does the replacing.
    if (Error err = d.Link(*copy_, temp)) {
      if (err == platform::ErrExists) {
        return refuse(reasonUndoFailed,
                      fmt::format("{} is in the way (left by an undo that did not finish?); "
                                  "remove it and run again; {}",
                                  segmentPath(out_.dir, temp), kDiscarded));
      }
      return failed("failed to create file", err, kDiscarded);
    }
    // A name only to rename from: the segment's name must never be missing.
    if (Error err = d.RenameReplace(temp, entry)) {
      // The temporary name stays, and the line says where, because the next undo stops at it until
      // it is removed.
      return failed(
          "failed to rename the copy over the segment", err,
          fmt::format("the segment is unchanged; remove {}", segmentPath(out_.dir, temp)));
    }
    // The rename has already happened, so a failure here leaves `done` false although the
    // segment's name now leads to the restored bytes.
    if (Error err = d.Sync()) {
      return failed("failed to sync the directory", err,
                    "the backup is back in place but may not be on stable storage yet; run "
                    "'sync' before starting the store");
    }
    plog->Noticef(
        "undid the repair of {}: put back {} bytes from {} over the {} bytes there; the "
        "backup stays in {}",
        out_.segment, backupInfo_.size, out_.backup, r_.segmentInfo.size, out_.backup);
    out_.reason = std::string(reasonUndone);
    return true;
  }

  platform::FileSystem& fs_;
  const std::string backupDirPath_;
  undoReport out_;
  // Keeps the plan's directory and segment handles open throughout; unchanged() checks the lease
  // through that same segment handle.
  preparedRepair r_;
  // Null when the backup lies beside the segment; the plan's directory is used then.
  std::unique_ptr<platform::Dir> otherDir_;
  std::unique_ptr<platform::ReadFile> backup_;
  std::unique_ptr<platform::WriteFile> copy_;
  // The backup's state at opening: the number of bytes to copy, and what makeCopy() compares with
  // at the end.
  platform::FileInfo backupInfo_;
};

}  // namespace

undoReport Undo(const std::string& dirpath, platform::FileSystem& fs,
                const std::string& backupDir) {
  return undoer(dirpath, fs, backupDir).run();
}

// Only a hint: nullopt stands for any failure as well as for "no". Things may change after it
// returns, so Undo() makes its own checks and does not rely on this answer.
std::optional<std::string> undoPossible(const std::string& dirpath, platform::FileSystem& fs,
                                        const std::string& backupDir) {
  auto dir = fs.OpenDir(dirpath);
  if (!dir) return std::nullopt;
  auto names = fileutil::ReadDir(**dir);
  if (!names) return std::nullopt;
  const std::vector<std::string> wnames = checkWalNames(*names);
  // Only the last segment is considered; if its name is not canonical, no earlier one is tried.
  if (wnames.empty() || !isCanonicalWalName(wnames.back())) return std::nullopt;
  const std::string& entry = wnames.back();
  const std::string segment = segmentPath(dirpath, entry);
  std::unique_ptr<platform::Dir> other;
  std::string backup = segment + ".broken";
  if (!backupDir.empty()) {
    auto d = fs.OpenDir(backupDir);
    if (!d) return std::nullopt;
    other = std::move(*d);
    backup = segmentPath(backupDir, entry + ".broken");
  }
  platform::Dir& bd = other ? *other : **dir;
  auto seg = (*dir)->OpenReadOnly(entry, segment);
  if (!seg) return std::nullopt;
  auto bak = bd.OpenReadOnly(entry + ".broken", backup);
  if (!bak) return std::nullopt;
  auto si = (*seg)->Stat();
  auto bi = (*bak)->Stat();
  // Equal sizes give nullopt, as there is no tail to offer, where compare() reports them as done.
  if (!si || !bi || si->sameFile(*bi) || si->size >= bi->size) return std::nullopt;
  auto diff = firstDifference(**seg, **bak, si->size);
  // The first test catches a failed read, the second a difference, even at offset 0: an optional
  // that holds 0 is still true.
  if (!diff || *diff) return std::nullopt;
  return fmt::format(
      "{} holds the segment's {} bytes and {} more: 'vorlrepair --undo {}' would "
      "put it back",
      backup, si->size, bi->size - si->size, dirpath);
}

}  // namespace wal
