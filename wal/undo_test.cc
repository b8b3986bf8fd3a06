#include "wal/undo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fault_fs.h"
#include "wal/outcome.h"
#include "wal/repair.h"
#include "wal/testing/log_capture.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace wal {
namespace {

using platform::FsOp;
using testing::Bytes;
using testing::Cat;
using testing::Exists;
using testing::FrameA;
using testing::FrameB;
using testing::Hex;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::string kSeg = "0000000000000000-0000000000000001.wal";

class UndoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init(); }
  void SetUp() override {
    log = &testing::LogCapture::Install();
    WriteFile(seg(), torn);
    ASSERT_TRUE(Repair(dir.path()));
    (void)log->Take();
  }

  std::string seg() const { return dir / kSeg; }
  std::string bak() const { return dir / (kSeg + ".broken"); }
  std::string temp() const { return dir / ("." + kSeg + ".undo"); }

  const Bytes torn = Cat({FrameA(), FrameB(), Hex("01 02 03")});
  TempDir dir;
  testing::LogCapture* log = nullptr;
};

// The copy is complete and flushed before it takes the segment's name, and
// the directory is flushed after.
TEST_F(UndoTest, DurabilityOrder) {
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  const undoReport r = Undo(dir.path(), fs);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.reason, reasonUndone);
  std::vector<std::string> changes;
  for (const auto& call : fs.calls()) {
    for (const char* op : {"create ", "chown ", "chmod ", "copy ", "sync ", "link ", "rename ",
                           "syncdir ", "truncate ", "lock "}) {
      if (call.starts_with(op)) changes.push_back(call);
    }
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"lock " + seg(), "create " + seg(), "chown " + seg(),
                                               "chmod " + seg(), "copy " + bak(), "sync " + seg(),
                                               // the unchanged-and-unleased check: a cut to
                                               // the segment's own size
                                               "truncate " + seg(), "link " + temp(),
                                               "rename " + seg(), "syncdir " + dir.path()}));
  EXPECT_EQ(ReadFile(seg()), torn);
  EXPECT_EQ(ReadFile(bak()), torn);
  EXPECT_FALSE(Exists(temp()));
  EXPECT_EQ(undoPossible(dir.path(), platform::PosixFileSystem()), std::nullopt);
}

// Each failing step: the segment keeps its cut bytes and the backup stays;
// only a failed rename leaves the named copy, and says where.
TEST_F(UndoTest, FailedSteps) {
  struct Case {
    FsOp op;
    std::string suffix;
    std::string line;  // after "could not undo a repair of SEG, "
    bool tempLeft;
    std::string_view reason = reasonUndoFailed;
  };
  const std::string fault = std::string(platform::ErrInjectedFault.message());
  const std::string discarded = "the partial copy was discarded and nothing was changed";
  const std::vector<Case> cases = {
      {FsOp::kOpenReadOnly, ".broken",
       "failed to open the backup (" + fault + "); nothing was changed", false,
       reasonBackupUnreadable},
      {FsOp::kRead, ".broken", "failed to read file (" + fault + "); nothing was changed", false},
      {FsOp::kFreeSpace, "", "failed to find the free space (" + fault + "); nothing was changed",
       false},
      {FsOp::kCreate, "", "failed to create file (" + fault + "); nothing was changed", false},
      {FsOp::kCopy, "", "failed to copy the backup (" + fault + "); " + discarded, false},
      {FsOp::kSync, kSeg, "failed to sync file (" + fault + "); " + discarded, false},
      {FsOp::kLink, "", "failed to create file (" + fault + "); " + discarded, false},
      {FsOp::kRename, "",
       "failed to rename the copy over the segment (" + fault +
           "); the segment is unchanged; remove " + temp(),
       true},
  };
  const Bytes cut = ReadFile(seg());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    fs.FailOn(c.op, c.suffix);
    const undoReport r = Undo(dir.path(), fs);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.reason, c.reason);
    const auto records = log->Take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().text, "could not undo a repair of " + seg() + ", " + c.line);
    EXPECT_EQ(ReadFile(seg()), cut);
    EXPECT_EQ(ReadFile(bak()), torn);
    EXPECT_EQ(Exists(temp()), c.tempLeft);
    if (c.tempLeft) {
      EXPECT_EQ(ReadFile(temp()), torn);
      // Left in the way of the next undo, which says so.
      const undoReport again = Undo(dir.path(), platform::PosixFileSystem());
      EXPECT_FALSE(again.done);
      EXPECT_NE(log->Take().back().text.find(temp() + " is in the way"), std::string::npos);
      ASSERT_EQ(::unlink(temp().c_str()), 0);
    }
  }
  // A failed flush of the directory comes after the rename: the backup is
  // back, and the line says it may not be durable yet.
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  fs.FailOn(FsOp::kSyncDir);
  EXPECT_FALSE(Undo(dir.path(), fs).done);
  EXPECT_NE(log->Take().back().text.find("may not be on stable storage"), std::string::npos);
  EXPECT_EQ(ReadFile(seg()), torn);
}

// Opened to be written while the copy was made: the writer waits for the
// lease, the undo sees it broken and replaces nothing, and the write then
// lands in the segment.
TEST_F(UndoTest, SegmentOpenedDuringTheUndo) {
  ASSERT_NE(undoPossible(dir.path(), platform::PosixFileSystem()), std::nullopt);
  const Bytes cut = ReadFile(seg());
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  pid_t child = -1;
  // Right after the copy is flushed, before the last look at the segment.
  fs.Before(FsOp::kSync, kSeg, 1, [&] {
    struct stat st {};
    ASSERT_EQ(::stat(seg().c_str(), &st), 0);
    child = ::fork();
    if (child == 0) {
      // Not through the undo's own descriptors, which share its lease.
      ::close_range(3, ~0U, 0);
      testing::AppendFile(seg(), Hex("09"));
      ::_exit(0);
    }
    // Until the kernel shows the lease breaking, that is, the child waits.
    const std::string ino = fmt::format(":{} ", st.st_ino);
    for (bool breaking = false; !breaking;) {
      const Bytes locks = ReadFile("/proc/locks");
      const std::string text(reinterpret_cast<const char*>(locks.data()), locks.size());
      for (size_t at = 0; !breaking && (at = text.find("BREAKING", at)) != std::string::npos;) {
        const size_t end = text.find('\n', at);
        breaking = text.substr(at, end - at).find(ino) != std::string::npos;
        at = end;
      }
      ASSERT_NE(::waitpid(child, nullptr, WNOHANG), child) << "the child did not wait";
      ::usleep(1000);
    }
  });
  const undoReport r = Undo(dir.path(), fs);
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.reason, reasonCode(refusal::inUse));
  EXPECT_EQ(ReadFile(seg()), Cat({cut, Hex("09")}));
  EXPECT_FALSE(Exists(temp()));
  EXPECT_EQ(undoPossible(dir.path(), platform::PosixFileSystem()), std::nullopt);
}

}  // namespace
}  // namespace wal
