/*
 * Puts the bytes a repair cut from the last log segment back from the ".broken" backup, and
 * answers whether that could be done now. Undo builds one undoer, whose run takes the repair's
 * plan and then opens the backup, compares it with the segment, checks the free space and appends,
 * in that order, since each step relies on what the earlier ones established. The steps share the
 * plan's open segment, the two file snapshots and the report, and the first to refuse ends the run
 * with its reason recorded. undoPossible makes the place, owner and prefix checks again on
 * read-only handles, without the plan or its lock.
 */
#include "recovery/undo.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "pkg/fileutil/fileutil.h"
#include "platform/io.h"
#include "recovery/backup.h"
#include "recovery/outcome.h"
#include "recovery/plan.h"
#include "wal/util.h"
#include "wal/wal.h"

namespace wal {

using platform::Error;

namespace {

constexpr std::string_view kNothingChanged = "nothing was changed";

// The backup as the segment's owner left it, where nobody else could
// have changed it (backup.h): why not, or nullopt.
std::optional<std::string> untrusted(platform::ReadOnlyDir& dir, std::string_view where,
                                     platform::ReadFile& backup, std::string_view path,
                                     uint32_t owner, Error& err) {
  // The directory is judged before the file: where others can replace entries, the file's own
  // owner and mode prove nothing. err is set just when a Stat fails, which lets the caller tell
  // "could not find out" from "not to be relied on", as both return a text.
  auto d = dir.Stat();
  if (!d) {
    err = d.error();
    return fmt::format("{}", d.error());
  }
  if (auto why = untrustedPlace(*d, owner, where)) return why;
  auto b = backup.Stat();
  if (!b) {
    err = b.error();
    return fmt::format("{}", b.error());
  }
  return untrustedBackup(*b, owner, path);
}

// Good for one run: run moves the report out of the object. The backup handle is closed by the
// destructor whichever step ended the run.
class undoer {
 public:
  undoer(const std::string& dirpath, platform::FileSystem& fs, std::string backupDir)
      : fs_(fs), backupDirPath_(std::move(backupDir)) {
    out_.dir = dirpath;
  }

  ~undoer() {
    if (backup_) (void)backup_->Close();
  }

  undoReport run() {
    // The repair's own plan: the same directory, segment, lock and writer
    // checks. Its verdict on the bytes does not matter here.
    r_ = prepareRepair(out_.dir, fs_);
    // A reference into r_, which stays in place as a member for the whole run.
    const repairPlan& p = r_.plan;
    out_.warnings = p.warnings;
    for (const auto& line : p.warnings) plog->Warningf("{}", line);
    out_.segment = p.segment;
    // Without an open segment and its file information there is nothing to append to, so the
    // plan's own refusal and holder become the undo's. With them the run goes on, whatever the
    // plan concluded about the records.
    if (!r_.segment || r_.segmentInfo.ino == 0) {
      out_.reason = std::string(reasonCode(p.why));
      out_.holder = p.holder;
      for (const auto& line : p.errors) plog->Errorf("{}", reworded(line));
      return std::move(out_);
    }
    out_.segmentSize = r_.segmentInfo.size;
    // The chain stops at the first false, and each step has filled in the reason by then. A false
    // from compare may still be a success: with nothing to undo it sets done itself.
    if (openBackup() && compare() && fits() && append()) out_.done = true;
    // Whoever waits to open the segment may go on now.
    (void)r_.segment->ReleaseLease();
    return std::move(out_);
  }

 private:
  // The plan's lines speak of a repair; the cause and the advice hold for
  // the undo as they are.
  static std::string reworded(const std::string& line) {
    // "could not repair X, file is busy" becomes "could not undo a repair of X, file is busy";
    // lines with another start pass unchanged.
    constexpr std::string_view from = "could not repair ";
    if (!line.starts_with(from)) return line;
    return "could not undo a repair of " + line.substr(from.size());
  }

  // Returns false so that a step can record, log and stop in a single return statement.
  // out_.segment must be set first, as run does before the steps.
  bool refuse(std::string_view reason, const std::string& why) {
    out_.reason = std::string(reason);
    plog->Errorf("could not undo a repair of {}, {}", out_.segment, why);
    return false;
  }
  bool failed(std::string_view what, const Error& err, std::string_view after) {
    return refuse(reasonUndoFailed, fmt::format("{} ({}); {}", what, err, after));
  }

  bool openBackup() {
    const repairPlan& p = r_.plan;
    // Borrowed: the plan's directory or otherDir_ owns it, and both last as long as this object.
    platform::Dir* bd = r_.dir.get();
    if (!backupDirPath_.empty()) {
      auto d = fs_.OpenDir(backupDirPath_);
      if (!d) {
        // Set before the refusal, so the report names the path that was looked for even when its
        // directory cannot be opened.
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
    // Two layers: an outer failure means the lookup itself failed, while an empty value means that
    // there is no such entry. They get different reason codes.
    auto at = bd->StatEntry(p.entry + ".broken");
    if (!at) {
      return refuse(reasonBackupUnreadable,
                    fmt::format("failed to read the backup ({}); {}", at.error(), kNothingChanged));
    }
    if (!*at) {
      // A repair told to keep its backup elsewhere left none here.
      return refuse(reasonNoBackup,
                    backupDirPath_.empty()
                        ? fmt::format("there is no backup {}; {}; if the repair was given "
                                      "--backup-dir, give the undo the same --backup-dir DIR",
                                      out_.backup, kNothingChanged)
                        : fmt::format("there is no backup {}; {}", out_.backup, kNothingChanged));
    }
    auto f = bd->OpenReadOnly(p.entry + ".broken", out_.backup);
    if (!f) {
      return refuse(reasonBackupUnreadable,
                    fmt::format("failed to open the backup ({}); {}", f.error(), kNothingChanged));
    }
    backup_ = std::move(*f);
    // Taken from the open handle, so it describes the very file that will be read. append compares
    // against this snapshot at the end to notice a backup that changed meanwhile.
    auto info = backup_->Stat();
    if (!info) {
      return refuse(reasonBackupUnreadable, fmt::format("failed to read the backup ({}); {}",
                                                        info.error(), kNothingChanged));
    }
    backupInfo_ = *info;
    out_.backupSize = info->size;
    // A hard link to the segment would compare equal in size and content and pass for "nothing to
    // undo".
    if (info->sameFile(r_.segmentInfo)) {
      return refuse(reasonBackupUnreadable, fmt::format("{} is the segment itself, no backup; {}",
                                                        out_.backup, kNothingChanged));
    }
    // What is put into the log must be what the repair left there.
    const std::string& where = backupDirPath_.empty() ? out_.dir : backupDirPath_;
    Error err;
    if (auto why = untrusted(*bd, where, *backup_, out_.backup, r_.segmentInfo.uid, err)) {
      if (err) {
        return refuse(reasonBackupUnreadable,
                      fmt::format("failed to read the backup ({}); {}", err, kNothingChanged));
      }
      return refuse(reasonBackupUntrusted,
                    fmt::format("the backup is not put back: {}, so another user could have "
                                "replaced it; {}",
                                *why, kNothingChanged));
    }
    return true;
  }

  bool compare() {
    // For a segment of 100 bytes, a backup of 80 is refused here, one of 100 with equal bytes has
    // nothing to undo, and one of 350 goes on with 250 bytes to put back.
    const int64_t s = r_.segmentInfo.size, b = backupInfo_.size;
    if (s > b) {
      return refuse(reasonSegmentChanged,
                    fmt::format("the segment has {} bytes, more than its backup {} ({} bytes): it "
                                "was written since the repair; {}",
                                s, out_.backup, b, kNothingChanged));
    }
    // Three outcomes: an error, an offset where the two differ, or no difference in the first s
    // bytes.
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
    // Tested after the content, so a segment of the same length with other bytes is refused and
    // not reported as already restored.
    if (s == b) {
      plog->Noticef("nothing to undo: {} holds the same {} bytes as its backup {}", out_.segment, s,
                    out_.backup);
      out_.reason = std::string(reasonNothingToUndo);
      out_.done = true;
      return false;
    }
    return true;
  }

  // Only the bytes the repair cut are written.
  bool fits() {
    // Above zero, because compare lets just a shorter segment through; the cast cannot wrap.
    const auto need = static_cast<uint64_t>(backupInfo_.size - r_.segmentInfo.size);
    auto free = r_.dir->FreeBytes();
    if (!free) return failed("failed to find the free space", free.error(), kNothingChanged);
    if (*free < need) {
      return refuse(reasonCode(refusal::noSpace),
                    fmt::format("not enough free space to put the backup's bytes back in {}: {} "
                                "bytes needed, {} free; {}",
                                out_.dir, need, *free, kNothingChanged));
    }
    return true;
  }

  // What became of the segment once a write may have been made.
  std::string after(int64_t at) const {
    // `at` counts the backup's bytes known to be in the segment. With 100 bytes at first and a
    // write failing 50 bytes into the first piece, it is 150; still at 100, nothing was written.
    if (at == r_.segmentInfo.size) return std::string(kNothingChanged);
    return fmt::format(
        "the segment holds the first {} of the backup's {} bytes; run the undo "
        "again to put back the rest",
        at, backupInfo_.size);
  }

  // Right before each write: nobody has opened the segment since the last
  // look (a reader that has let go again is waited out) and it is as that
  // look left it.
  bool stillAlone(const platform::FileInfo& as, int64_t at) {
    platform::WriteFile& f = *r_.segment;
    Error err = f.CheckUnchanged(as);
    // A broken lease alone is not final: the opener may have let go again. The error left after
    // this attempt decides between in use, changed and a plain failure.
    if (err == platform::ErrLeaseBroken) err = regainLease(f, as);
    if (!err) return true;
    (void)f.ReleaseLease();
    if (err == platform::ErrLeaseBroken) {
      return refuse(reasonCode(refusal::inUse),
                    fmt::format("segment changed during the undo (opened by another process); {}",
                                after(at)));
    }
    if (err == platform::ErrFileChanged) {
      // Wanted for the message alone, so a failure here reads "unknown" and does not hide the
      // refusal.
      auto now = f.Size();
      return refuse(reasonSegmentChanged,
                    fmt::format("segment changed during the undo (size {} then {}); {}", as.size,
                                now ? fmt::format("{}", *now) : std::string("unknown"), after(at)));
    }
    return failed("failed to read file", err, after(at));
  }

  // The backup's missing bytes, written at the segment's end through the
  // segment's own descriptor: the inode stays the one every opener gets,
  // and a crash leaves the segment a shorter prefix of the backup, which
  // the next undo completes.
  bool append() {
    platform::WriteFile& f = *r_.segment;
    // The state the segment must still have before the next write. It is renewed after each piece,
    // because the undo's own write changes the size and would otherwise look like someone else's.
    platform::FileInfo as = r_.segmentInfo;
    int64_t at = as.size;
    if (Error err = backup_->SeekStart(at)) {
      return failed("failed to read the backup", err, kNothingChanged);
    }
    std::vector<std::byte> buf(size_t{1} << 20);
    while (at < backupInfo_.size) {
      // At most 1 MiB a piece: 1572872 missing bytes go as 1048576 and then 524296.
      const auto n = static_cast<size_t>(
          std::min<int64_t>(backupInfo_.size - at, static_cast<int64_t>(buf.size())));
      const std::span<std::byte> piece(buf.data(), n);
      // Read before the check, so that a slow read does not widen the gap between the check and
      // the write.
      if (Error err = platform::ReadFull(*backup_, piece)) {
        return failed("failed to read the backup", err, after(at));
      }
      if (!stillAlone(as, at)) return false;
      if (Error err = f.SeekStart(at)) return failed("failed to write file", err, after(at));
      // A write may take fewer bytes than asked, so the rest of the piece is offered again. Zero
      // bytes count as an error, or the loop would never end.
      for (size_t done = 0; done < n;) {
        auto w = f.Write(std::span<const std::byte>(piece.subspan(done)));
        if (!w || *w == 0) {
          const Error err = w ? platform::ErrShortWrite : w.error();
          return failed("failed to write file", err, after(at + static_cast<int64_t>(done)));
        }
        done += *w;
      }
      at += static_cast<int64_t>(n);
      auto now = f.Stat();
      if (!now) return failed("failed to read file", now.error(), after(at));
      as = *now;
    }
    auto now = backup_->Stat();
    if (!now) return failed("failed to read the backup", now.error(), after(at));
    if (!now->sameState(backupInfo_)) {
      return refuse(reasonUndoFailed, fmt::format("the backup {} changed during the undo; {}",
                                                  out_.backup, after(at)));
    }
    // Flushed while run still holds the lease, which it releases afterwards; an opener waiting on
    // it finds the bytes already flushed.
    if (Error err = f.Sync()) {
      return failed("failed to sync file", err,
                    "the backup's bytes are back but may not be on stable storage yet; run "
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
  preparedRepair r_;
  // Null when the backup lies beside the segment.
  std::unique_ptr<platform::Dir> otherDir_;
  std::unique_ptr<platform::ReadFile> backup_;
  platform::FileInfo backupInfo_;
};

}  // namespace

undoReport Undo(const std::string& dirpath, platform::FileSystem& fs,
                const std::string& backupDir) {
  return undoer(dirpath, fs, backupDir).run();
}

// The answer is a snapshot: Undo may still refuse, for example for lack of free space or because
// the segment is in use. Each failure on the way gives nullopt without a log line from here.
std::optional<std::string> undoPossible(const std::string& dirpath, platform::FileSystem& fs,
                                        const std::string& backupDir) {
  auto dir = fs.OpenReadOnlyDir(dirpath);
  if (!dir) return std::nullopt;
  auto names = fileutil::ReadDir(**dir);
  if (!names) return std::nullopt;
  const std::vector<std::string> wnames = checkWalNames(*names);
  // The last name is the segment a repair would have cut; without one in canonical form there is
  // nothing to offer.
  if (wnames.empty() || !isCanonicalWalName(wnames.back())) return std::nullopt;
  const std::string& entry = wnames.back();
  const std::string segment = segmentPath(dirpath, entry);
  std::unique_ptr<platform::ReadOnlyDir> other;
  std::string backup = segment + ".broken";
  if (!backupDir.empty()) {
    auto d = fs.OpenReadOnlyDir(backupDir);
    if (!d) return std::nullopt;
    other = std::move(*d);
    backup = segmentPath(backupDir, entry + ".broken");
  }
  platform::ReadOnlyDir& bd = other ? *other : **dir;
  auto seg = (*dir)->OpenReadOnly(entry, segment);
  if (!seg) return std::nullopt;
  auto bak = bd.OpenReadOnly(entry + ".broken", backup);
  if (!bak) return std::nullopt;
  auto si = (*seg)->Stat();
  auto bi = (*bak)->Stat();
  // Equal sizes are turned down too, since no bytes would be put back. This also keeps the
  // subtraction in the message above zero.
  if (!si || !bi || si->sameFile(*bi) || si->size >= bi->size) return std::nullopt;
  Error err;
  // err is not looked at: a failed Stat and a failed test both mean no offer.
  if (untrusted(bd, backupDir.empty() ? dirpath : backupDir, **bak, backup, si->uid, err)) {
    return std::nullopt;
  }
  auto diff = firstDifference(**seg, **bak, si->size);
  if (!diff || *diff) return std::nullopt;
  // With 100 bytes in the segment and 350 in the backup, the line says 100 bytes and 250 more. It
  // repeats --backup-dir when one was given, so that the command finds the same backup.
  return fmt::format(
      "{} holds the segment's {} bytes and {} more: 'vorlrepair --undo {}{}' would "
      "put it back",
      backup, si->size, bi->size - si->size,
      backupDir.empty() ? std::string() : fmt::format("--backup-dir {} ", backupDir), dirpath);
}

}  // namespace wal
