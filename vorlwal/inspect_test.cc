#include "vorlwal/inspect.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "pkg/crc/crc.h"
#include "platform/fault_fs.h"
#include "vorlwal/probe.h"
#include "vorlwal/status.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace vorlwal {
namespace {

using platform::FsOp;
using wal::testing::Cat;
using wal::testing::Cut;
using wal::testing::FrameA;
using wal::testing::FrameB;
using wal::testing::TempDir;
using wal::testing::WriteFile;

const std::string kSeg0 = "0000000000000000-0000000000000000.wal";
const std::string kSeg1 = "0000000000000001-0000000000000002.wal";

class InspectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wal::init(); }
  void SetUp() override {
    // Segment 1 does not begin with a checksum record, so it is scanned
    // from a fresh chain: A alone is a valid segment.
    WriteFile(dir / kSeg0, Cat({FrameA(), FrameB()}));
    WriteFile(dir / kSeg1, Cat({FrameA(), Cut(FrameB(), 7)}));
    WriteFile(dir / "notes", {});
  }
  TempDir dir;
};

// Only listing, read-only opens, reads, sizes and closes reach the file
// system: nothing is created, written, locked, truncated or flushed.
// A checksum mismatch costs one more read of the failing frame, to show
// the stored value beside the chain's.
TEST_F(InspectTest, ReadsOnly) {
  const std::string damaged = "0000000000000000-0000000000000001.wal";
  WriteFile(dir / damaged, Cat({FrameA(), FrameA()}));
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  dirReport r = inspectDir(dir.path(), fs);
  EXPECT_EQ(r.status(), exitDamaged);
  EXPECT_EQ(r.repair.action, repairAction::cut);
  EXPECT_EQ(r.repair.keep, 19);
  ASSERT_EQ(r.segments.size(), 3u);
  const segmentScan& d = r.segments[1].scan;
  EXPECT_EQ(d.state, segState::damaged);
  EXPECT_EQ(d.end, 19);
  ASSERT_TRUE(d.crcMismatch);
  // A's Crc is the chain over "a" from 0; a second A needs it over "aa".
  EXPECT_EQ(d.crcMismatch->stored, 0xC1D04330u);
  EXPECT_EQ(d.crcMismatch->expected, crc::Update(0, wal::crcTable, wal::testing::Hex("61 61")));
  ASSERT_FALSE(fs.calls().empty());
  for (const auto& call : fs.calls()) {
    const std::string op = call.substr(0, call.find(' '));
    EXPECT_TRUE(op == platform::FsOpName(FsOp::kReadDir) ||
                op == platform::FsOpName(FsOp::kOpenReadOnly) ||
                op == platform::FsOpName(FsOp::kRead) || op == platform::FsOpName(FsOp::kSeek) ||
                op == platform::FsOpName(FsOp::kSize) || op == platform::FsOpName(FsOp::kClose))
        << call;
  }
  EXPECT_EQ(fs.CallsOf(FsOp::kOpenReadOnly),
            (std::vector<std::string>{dir / kSeg0, dir / damaged, dir / kSeg1}));
  EXPECT_EQ(fs.CallsOf(FsOp::kSeek), (std::vector<std::string>{dir / damaged}));
}

TEST_F(InspectTest, FailuresOfTheFileSystem) {
  const platform::Error eio = platform::Error::FromErrno("read x", EIO);
  struct Case {
    const char* what;
    FsOp op;
    std::string suffix;
    platform::Error err;
    std::vector<segState> states;
    std::string reason;  // empty: the repair would cut the last segment
  };
  const std::vector<Case> cases = {
      {"read failure in the first segment",
       FsOp::kRead,
       kSeg0,
       eio,
       {segState::unreadable, segState::torn},
       ""},
      {"read failure in the last segment",
       FsOp::kRead,
       kSeg1,
       eio,
       {segState::clean, segState::unreadable},
       "could not repair error (read x: Input/output error)"},
      {"last segment cannot be opened",
       FsOp::kOpenReadOnly,
       kSeg1,
       platform::ErrInjectedFault,
       {segState::clean, segState::unreadable},
       "could not repair " + dir.path() + " (injected fault)"},
      {"directory cannot be listed",
       FsOp::kReadDir,
       "",
       platform::ErrInjectedFault,
       {},
       "could not repair " + dir.path() + " (injected fault)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    fs.FailOn(c.op, c.suffix, 1, c.err);
    dirReport r = inspectDir(dir.path(), fs);
    std::vector<segState> states;
    for (const auto& s : r.segments) states.push_back(s.scan.state);
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(r.status(), exitDamaged);
    if (c.reason.empty()) {
      EXPECT_EQ(r.repair.action, repairAction::cut);
    } else {
      EXPECT_EQ(r.repair.action, repairAction::refuse);
      EXPECT_EQ(r.repair.reason, c.reason);
    }
  }
}

TEST(Probe, FindFlock) {
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 10 fd:01:77 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 11 fd:01:78 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 12 fd:01:77 0 EOF\n"
      "3: FLOCK  ADVISORY  READ 13 08:11:77 0 EOF\n";
  EXPECT_EQ(probe::findFlock(table, 0xfd, 0x01, 78), 11);
  EXPECT_EQ(probe::findFlock(table, 0x08, 0x11, 77), 13);
  // A POSIX lock does not stop flock, and a waiter holds nothing.
  EXPECT_EQ(probe::findFlock(table, 0xfd, 0x01, 77), std::nullopt);
  EXPECT_EQ(probe::findFlock("", 0xfd, 0x01, 78), std::nullopt);
}

}  // namespace
}  // namespace vorlwal
