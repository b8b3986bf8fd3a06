#include "recovery/undo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/fault_fs.h"
#include "recovery/outcome.h"
#include "recovery/plan.h"
#include "recovery/repair.h"
#include "wal/testing/log_capture.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace wal {
namespace {

using platform::FsOp;
using testing::AppendFile;
using testing::Built;
using testing::Bytes;
using testing::Cat;
using testing::Cut;
using testing::EntriesOrThrow;
using testing::FrameA;
using testing::FrameB;
using testing::Hex;
using testing::kSeg0At1;
using testing::ReadFile;
using testing::Records;
using testing::TempDir;
using testing::WriteFile;

class UndoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init(); }
  void SetUp() override {
    log = &testing::LogCapture::Install();
    WriteFile(seg(), torn);
    ASSERT_TRUE(Repair(dir.path()));
    (void)log->Take();
  }

  std::string seg() const { return dir / kSeg0At1; }
  std::string bak() const { return dir / (kSeg0At1 + ".broken"); }

  const Bytes torn = Cat({FrameA(), FrameB(), Hex("01 02 03")});
  TempDir dir;
  testing::LogCapture* log = nullptr;
};

// Until the kernel shows a lease on `path` breaking: someone waits to open
// it. False when `child` ended first (it did not wait).
bool WaitForBreak(const std::string& path, pid_t child) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string ino = fmt::format(":{} ", st.st_ino);
  for (;;) {
    const Bytes locks = ReadFile("/proc/locks");
    const std::string text(reinterpret_cast<const char*>(locks.data()), locks.size());
    for (size_t at = 0; (at = text.find("BREAKING", at)) != std::string::npos;) {
      const size_t end = text.find('\n', at);
      if (text.substr(at, end - at).find(ino) != std::string::npos) return true;
      at = end;
    }
    if (::waitpid(child, nullptr, WNOHANG) == child) return false;
    ::usleep(1000);
  }
}

// A store that opens the segment and appends, in a child that waits on the
// undo's lease.
pid_t StoreAppends(const std::string& path, const Bytes& bytes) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Not through the undo's own descriptors, which share its lease.
    ::close_range(3, ~0U, 0);
    AppendFile(path, bytes);
    ::_exit(0);
  }
  return child;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Only the missing bytes are written, at the segment's end, through the
// segment's own descriptor, each write right after the check that nobody
// has opened it; then the segment is flushed. Nothing is created or
// renamed, and the inode stays.
TEST_F(UndoTest, WritesTheCutBytesInPlace) {
  const ino_t before = Inode(seg());
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  const undoReport r = Undo(dir.path(), fs);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.reason, reasonUndone);
  std::vector<std::string> changes;
  for (const auto& call : fs.calls()) {
    for (const char* op : {"create ", "chown ", "chmod ", "copy ", "sync ", "link ", "rename ",
                           "syncdir ", "truncate ", "lock ", "check ", "write ", "unlink "}) {
      if (call.starts_with(op)) changes.push_back(call);
    }
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"lock " + seg(), "check " + seg(), "write " + seg(),
                                               "sync " + seg()}));
  EXPECT_EQ(ReadFile(seg()), torn);
  EXPECT_EQ(ReadFile(bak()), torn);
  EXPECT_EQ(Inode(seg()), before);
  EXPECT_EQ(EntriesOrThrow(dir.path()), (std::vector<std::string>{kSeg0At1, kSeg0At1 + ".broken"}));
  EXPECT_EQ(undoPossible(dir.path(), platform::PosixFileSystem()), std::nullopt);
}

// Each failing step: the backup stays, nothing else appears, and the
// segment is a prefix of the backup that a second undo completes.
TEST_F(UndoTest, FailedStepsLeaveAPrefixTheNextUndoCompletes) {
  // A frame of 3 MiB torn after 1.5 MiB of its body: the cut bytes go back
  // in two pieces of at most 1 MiB.
  const Built chain = Records(3);
  const Bytes longTorn =
      Cat({chain.bytes, Hex("00 00 30 00 00 00 00 00"), Bytes(size_t{3} << 19, std::byte{0x5a})});
  const size_t keep = chain.bytes.size();
  struct Case {
    const char* what;
    FsOp op;
    int nth;
    std::string line;  // after "could not undo a repair of SEG, "; N: the bytes now held
    std::string_view reason;
    bool written;  // the first piece is in the segment
  };
  const std::string fault = std::string(platform::ErrInjectedFault.message());
  const std::string rest = "the segment holds the first N of the backup's " +
                           std::to_string(longTorn.size()) +
                           " bytes; run the undo again to put back the rest";
  const std::vector<Case> cases = {
      {"open the backup", FsOp::kOpenReadOnly, 1,
       "failed to open the backup (" + fault + "); nothing was changed", reasonBackupUnreadable,
       false},
      {"compare", FsOp::kRead, 1, "failed to read file (" + fault + "); nothing was changed",
       reasonUndoFailed, false},
      {"free space", FsOp::kFreeSpace, 1,
       "failed to find the free space (" + fault + "); nothing was changed", reasonUndoFailed,
       false},
      {"first check", FsOp::kCheck, 1, "failed to read file (" + fault + "); nothing was changed",
       reasonUndoFailed, false},
      {"first write", FsOp::kWrite, 1, "failed to write file (" + fault + "); nothing was changed",
       reasonUndoFailed, false},
      {"second check", FsOp::kCheck, 2, "failed to read file (" + fault + "); " + rest,
       reasonUndoFailed, true},
      {"second write", FsOp::kWrite, 2, "failed to write file (" + fault + "); " + rest,
       reasonUndoFailed, true},
      {"flush", FsOp::kSync, 1,
       "failed to sync file (" + fault +
           "); the backup's bytes are back but may not be on stable storage yet; run 'sync' "
           "before starting the store",
       reasonUndoFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string path = d / kSeg0At1;
    WriteFile(path, longTorn);
    ASSERT_TRUE(Repair(d.path()));
    ASSERT_EQ(ReadFile(path).size(), keep);
    (void)log->Take();
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    const bool ofBackup = c.op == FsOp::kOpenReadOnly || c.op == FsOp::kRead;
    fs.FailOn(c.op, ofBackup ? ".broken" : "", c.nth);
    const undoReport r = Undo(d.path(), fs);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.reason, c.reason);
    const Bytes now = ReadFile(path);
    ASSERT_LE(now.size(), longTorn.size());
    EXPECT_EQ(now, Cut(longTorn, now.size()));
    EXPECT_EQ(now.size() > keep, c.written);
    std::string want = "could not undo a repair of " + path + ", " + c.line;
    if (auto at = want.find(" N "); at != std::string::npos) {
      want.replace(at, 3, " " + std::to_string(now.size()) + " ");
    }
    const auto records = log->Take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().text, want);
    EXPECT_EQ(ReadFile(path + ".broken"), longTorn);
    // A second undo completes whatever the first left.
    const undoReport again = Undo(d.path(), platform::PosixFileSystem());
    EXPECT_TRUE(again.done);
    EXPECT_EQ(ReadFile(path), longTorn);
    EXPECT_EQ(EntriesOrThrow(d.path()), (std::vector<std::string>{kSeg0At1, kSeg0At1 + ".broken"}));
    (void)log->Take();
  }
}

// The segment must be exactly the first bytes of the backup, from offset 0
// on; anything else was written since the repair and stays.
TEST_F(UndoTest, ASegmentThatDiffersAnywhereIsLeftAlone) {
  const Bytes cut = ReadFile(seg());
  struct Case {
    const char* what;
    Bytes segment;
    std::string line;  // after "could not undo a repair of SEG, "
  };
  auto flip = [&](size_t at) {
    Bytes b = cut;
    b[at] ^= std::byte{0x80};
    return b;
  };
  const std::string since = ": it was written since the repair; nothing was changed";
  const std::vector<Case> cases = {
      {"first byte", flip(0),
       "the segment differs from its backup " + bak() + " at offset 0" + since},
      {"a middle byte", flip(20),
       "the segment differs from its backup " + bak() + " at offset 20" + since},
      {"last byte", flip(cut.size() - 1),
       "the segment differs from its backup " + bak() + " at offset " +
           std::to_string(cut.size() - 1) + since},
      {"longer", Cat({torn, Hex("00")}),
       "the segment has " + std::to_string(torn.size() + 1) + " bytes, more than its backup " +
           bak() + " (" + std::to_string(torn.size()) + " bytes)" + since},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(seg(), c.segment);
    const undoReport r = Undo(dir.path(), platform::PosixFileSystem());
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.reason, reasonSegmentChanged);
    EXPECT_EQ(log->Take().back().text, "could not undo a repair of " + seg() + ", " + c.line);
    EXPECT_EQ(ReadFile(seg()), c.segment);
    EXPECT_EQ(undoPossible(dir.path(), platform::PosixFileSystem()), std::nullopt);
  }
}

// A store whose open starts while the undo works waits on the lease, then
// opens the very inode the bytes go to: whatever it writes is in the log.
// Opened before the first write, the undo sees the segment changed and
// writes nothing; opened after the last, it waits for the flush.
TEST_F(UndoTest, AStoreThatOpensDuringTheUndoKeepsItsWrite) {
  const Bytes cut = ReadFile(seg());
  struct Case {
    const char* what;
    FsOp op;  // the store opens right before this call on the segment
    bool done;
    Bytes after;
  };
  const std::vector<Case> cases = {
      {"before the first write", FsOp::kCheck, false, Cat({cut, Hex("09")})},
      {"before the flush", FsOp::kSync, true, Cat({torn, Hex("09")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(seg(), cut);
    const ino_t before = Inode(seg());
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    pid_t child = -1;
    fs.Before(c.op, kSeg0At1, 1, [&] {
      child = StoreAppends(seg(), Hex("09"));
      ASSERT_TRUE(WaitForBreak(seg(), child)) << "the store did not wait";
    });
    const undoReport r = Undo(dir.path(), fs);
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(r.done, c.done);
    if (!c.done) {
      EXPECT_EQ(r.reason, reasonSegmentChanged);
    }
    EXPECT_EQ(ReadFile(seg()), c.after);
    EXPECT_EQ(Inode(seg()), before);
    EXPECT_EQ(EntriesOrThrow(dir.path()),
              (std::vector<std::string>{kSeg0At1, kSeg0At1 + ".broken"}));
    (void)log->Take();
  }
}

// Of two undos at once, the one that holds the segment goes on; the
// other, whose open breaks the first one's lease, is refused as busy and
// lets go, and the first takes its lease again and finishes.
TEST_F(UndoTest, TwoUndosAtOnce) {
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  undoReport second;
  fs.Before(FsOp::kCheck, kSeg0At1, 1,
            [&] { second = Undo(dir.path(), platform::PosixFileSystem()); });
  const undoReport first = Undo(dir.path(), fs);
  EXPECT_TRUE(first.done);
  EXPECT_EQ(first.reason, reasonUndone);
  EXPECT_FALSE(second.done);
  EXPECT_EQ(second.reason, reasonCode(refusal::busy));
  bool busy = false;
  for (const auto& rec : log->Take()) {
    busy = busy || rec.text.starts_with("could not undo a repair of " + seg() + ", file is busy");
  }
  EXPECT_TRUE(busy);
  EXPECT_EQ(ReadFile(seg()), torn);
}

// A backup is put back only when nobody but the segment's owner or root
// could have written it or replaced it: its owner, its mode and its
// directory's are checked, and the check advertises no other.
TEST_F(UndoTest, OnlyABackupNobodyElseCouldHaveWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  struct Case {
    const char* what;
    bool elsewhere;  // the backup is in another directory, given as --backup-dir
    std::function<void(const std::string& backupDir, const std::string& backup)> arrange;
    std::string why;  // in the refusal; empty: the undo goes ahead
  };
  auto chmodOf = [](const std::string& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0); };
  auto chownOf = [](const std::string& p, uid_t u) { ASSERT_EQ(::chown(p.c_str(), u, u), 0); };
  const std::vector<Case> cases = {
      {"the repair's own", false, [](const std::string&, const std::string&) {}, ""},
      {"another user's", false,
       [&](const std::string&, const std::string& b) { chownOf(b, 65534); },
       "belongs to user nobody (uid 65534), not to the segment's owner or root"},
      {"group-writable", false, [&](const std::string&, const std::string& b) { chmodOf(b, 0620); },
       "may be written by other users (mode 0620)"},
      {"other-writable", false, [&](const std::string&, const std::string& b) { chmodOf(b, 0602); },
       "may be written by other users (mode 0602)"},
      {"in a group-writable directory", false,
       [&](const std::string& d, const std::string&) { chmodOf(d, 0770); },
       "may be written by other users (mode 0770) and has no sticky bit"},
      {"in another user's directory", false,
       [&](const std::string& d, const std::string&) { chownOf(d, 65534); },
       "belongs to user nobody (uid 65534), not to the segment's owner or root"},
      {"in a sticky world-writable directory of root's", false,
       [&](const std::string& d, const std::string&) { chmodOf(d, 01777); }, ""},
      {"elsewhere, the repair's own", true, [](const std::string&, const std::string&) {}, ""},
      {"elsewhere, in a world-writable directory", true,
       [&](const std::string& d, const std::string&) { chmodOf(d, 0777); },
       "may be written by other users (mode 0777) and has no sticky bit"},
      {"elsewhere, in a sticky directory of another user's", true,
       [&](const std::string& d, const std::string&) {
         chownOf(d, 65534);
         chmodOf(d, 01777);
       },
       "belongs to user nobody (uid 65534), not to the segment's owner or root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const std::string wal = root / "wal", other = root / "bak";
    ASSERT_EQ(::mkdir(wal.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    const std::string path = fmt::format("{}/{}", wal, kSeg0At1);
    WriteFile(path, torn);
    repairOptions opts;
    if (c.elsewhere) opts.backupDir = other;
    ASSERT_TRUE(Repair(wal, platform::PosixFileSystem(), opts).ok());
    const Bytes cut = ReadFile(path);
    const std::string where = c.elsewhere ? other : wal;
    const std::string backup = fmt::format("{}/{}.broken", where, kSeg0At1);
    c.arrange(where, backup);
    (void)log->Take();
    const std::optional<std::string> offer =
        undoPossible(wal, platform::PosixFileSystem(), opts.backupDir);
    const undoReport r = Undo(wal, platform::PosixFileSystem(), opts.backupDir);
    const auto records = log->Take();
    ASSERT_FALSE(records.empty());
    if (c.why.empty()) {
      EXPECT_TRUE(r.done) << records.back().text;
      EXPECT_NE(offer, std::nullopt);
      EXPECT_EQ(ReadFile(path), torn);
      continue;
    }
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.reason, reasonBackupUntrusted);
    EXPECT_EQ(offer, std::nullopt);
    EXPECT_EQ(ReadFile(path), cut);
    const std::string& line = records.back().text;
    EXPECT_TRUE(
        line.starts_with("could not undo a repair of " + path + ", the backup is not put back: "))
        << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("so another user could have replaced it; nothing was changed"))
        << line;
  }
}

}  // namespace
}  // namespace wal
