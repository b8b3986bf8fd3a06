#include "vorlwal/inspect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pkg/crc/crc.h"
#include "platform/fault_fs.h"
#include "vorlwal/report.h"
#include "vorlwal/status.h"
#include "wal/encoder.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace vorlwal {
namespace {

using platform::FsOp;
using wal::segmentState;
using wal::testing::Cat;
using wal::testing::Cut;
using wal::testing::FrameA;
using wal::testing::FrameB;
using wal::testing::kSeg0At0;
using wal::testing::kSeg1At2;
using wal::testing::TempDir;
using wal::testing::WriteFile;

class InspectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wal::init(); }
  void SetUp() override {
    // Segment 1 does not begin with a checksum record, so it is scanned
    // from a fresh chain: A alone is a valid segment.
    WriteFile(dir / kSeg0At0, Cat({FrameA(), FrameB()}));
    WriteFile(dir / kSeg1At2, Cat({FrameA(), Cut(FrameB(), 7)}));
    WriteFile(dir / "notes", {});
  }
  TempDir dir;
};

// Nothing is opened for writing, created, written, locked, renamed,
// truncated or flushed. The stored and expected values of a checksum
// mismatch come from the scan itself, not from a second read.
TEST_F(InspectTest, ReadsOnly) {
  const std::string& damaged = wal::testing::kSeg0At1;
  WriteFile(dir / damaged, Cat({FrameA(), FrameA()}));
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  dirReport r = inspectDir(dir.path(), fs);
  EXPECT_EQ(r.status(), exitDamaged);
  EXPECT_EQ(r.reason(), "earlier-damaged");
  EXPECT_EQ(r.plan.action, wal::verdict::cut);
  EXPECT_EQ(r.plan.keep, 19);
  ASSERT_EQ(r.segments.size(), 3u);
  const wal::segmentScan& d = r.segments[1].scan;
  EXPECT_EQ(d.state, wal::segmentState::damaged);
  EXPECT_EQ(d.end, 19);
  ASSERT_TRUE(d.crcMismatch);
  // A's Crc is the chain over "a" from 0; a second A needs it over "aa".
  EXPECT_EQ(d.crcMismatch->stored, 0xC1D04330u);
  EXPECT_EQ(d.crcMismatch->expected, crc::Update(0, wal::crcTable, wal::testing::Hex("61 61")));
  ASSERT_FALSE(fs.calls().empty());
  for (FsOp op :
       {FsOp::kOpenReadWrite, FsOp::kCreate, FsOp::kLink, FsOp::kRename, FsOp::kWrite, FsOp::kSeek,
        FsOp::kTruncate, FsOp::kSync, FsOp::kSyncDir, FsOp::kChmod, FsOp::kChown, FsOp::kLock}) {
    EXPECT_EQ(fs.CallsOf(op), std::vector<std::string>{}) << platform::FsOpName(op);
  }
  // The directory is opened once; the plan opens and reads the last
  // segment, and only the others are opened after it.
  EXPECT_EQ(fs.CallsOf(FsOp::kOpenDir), std::vector<std::string>{dir.path()});
  EXPECT_EQ(fs.CallsOf(FsOp::kOpenReadOnly),
            (std::vector<std::string>{dir / kSeg1At2, dir / kSeg0At0, dir / damaged}));
}

// A zero tail is reported where the cut goes: behind the last frame that
// was written, or no complete frame at all; never at an empty frame that
// the zero bytes only seem to hold.
TEST_F(InspectTest, ZeroTailsNameTheLastWrittenFrame) {
  struct Case {
    wal::testing::Bytes seg;
    std::string end;
  };
  const std::vector<Case> cases = {
      {wal::testing::Bytes(32), "torn: no complete frame, keep 0 bytes, cut 32 zero bytes"},
      {wal::testing::Bytes(21), "torn: no complete frame, keep 0 bytes, cut 21 zero bytes"},
      {Cat({FrameA(), wal::testing::Bytes(32)}),
       "torn: last complete frame at 0, keep 19 bytes, cut 32 zero bytes"},
      {Cat({FrameA(), FrameB(), wal::testing::Bytes(8)}),
       "torn: last complete frame at 19, keep 38 bytes, cut 8 zero bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    TempDir d;
    WriteFile(d / kSeg0At0, c.seg);
    const dirReport r = inspectDir(d.path(), platform::PosixFileSystem());
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(describeEnd(r.segments[0].scan), c.end);
  }
}

TEST_F(InspectTest, FailuresOfTheFileSystem) {
  const platform::Error eio = platform::Error::FromErrno("read x", EIO);
  struct Case {
    const char* what;
    FsOp op;
    std::string suffix;
    platform::Error err;
    std::vector<segmentState> states;
    int status;
    std::string reason;  // empty: the repair would cut the last segment
  };
  // The plan reads the last segment, and its scan is the listing's; the
  // others are opened after it. A segment that the plan could not open is
  // opened again for the listing.
  const std::string nothing = "; nothing was changed";
  const std::vector<Case> cases = {
      {"read failure in the first segment",
       FsOp::kRead,
       kSeg0At0,
       eio,
       {segmentState::unreadable, segmentState::torn},
       exitDamaged,
       ""},
      {"read failure in the last segment",
       FsOp::kRead,
       kSeg1At2,
       eio,
       {segmentState::clean, segmentState::unreadable},
       exitDamaged,
       "could not repair error (read x: Input/output error) in " + dir / kSeg1At2 + " at offset 0"},
      {"last segment cannot be opened",
       FsOp::kOpenReadOnly,
       kSeg1At2,
       platform::ErrInjectedFault,
       {segmentState::clean, segmentState::torn},
       exitBlocked,
       "could not repair " + dir.path() + " (injected fault)" + nothing},
      {"directory cannot be opened",
       FsOp::kOpenDir,
       "",
       platform::ErrInjectedFault,
       {},
       exitBlocked,
       "could not repair " + dir.path() + " (injected fault)" + nothing},
      {"directory cannot be listed",
       FsOp::kReadDir,
       "",
       platform::ErrInjectedFault,
       {},
       exitBlocked,
       "could not repair " + dir.path() + " (injected fault)" + nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    fs.FailOn(c.op, c.suffix, 1, c.err);
    dirReport r = inspectDir(dir.path(), fs);
    std::vector<segmentState> states;
    for (const auto& s : r.segments) states.push_back(s.scan.state);
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(r.status(), c.status);
    if (c.reason.empty()) {
      EXPECT_EQ(r.plan.action, wal::verdict::cut);
    } else {
      EXPECT_EQ(r.plan.action, wal::verdict::refuse);
      ASSERT_FALSE(r.plan.errors.empty());
      EXPECT_EQ(r.plan.errors.front(), c.reason);
    }
  }
}

// Side by side, no thread maps a segment, the last one included, which is
// read in the same pool; one thread reads as the repair does (each segment
// just written is mapped). The verdicts are the same.
TEST_F(InspectTest, ThreadsSideBySideReadByPreadAndAgreeWithOne) {
  TempDir d;
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    names.push_back(fmt::format("{:016x}-{:016x}.wal", i, i * 10));
    wal::testing::Bytes seg;
    wal::encoder e;
    for (int k = 0; k < 300; ++k) e.appendRecord(seg, 1, wal::testing::Bytes(100 + k));
    WriteFile(d / names.back(), i == 3 ? Cut(seg, seg.size() - 3) : seg);
  }
  std::vector<dirReport> reports;
  for (unsigned threads : {1U, 4U}) {
    SCOPED_TRACE(threads);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    fs.AllowMapping();
    reports.push_back(inspectDir(d.path(), fs, threads));
    EXPECT_EQ(fs.CallsOf(FsOp::kMap).size(), threads == 1 ? 4U : 0U);
    EXPECT_EQ(fs.CallsOf(FsOp::kCached).size(), threads == 1 ? 4U : 0U);
    EXPECT_EQ(reports.back().plan.action, wal::verdict::cut);
  }
  ASSERT_EQ(reports[0].segments.size(), 4U);
  ASSERT_EQ(reports[1].segments.size(), 4U);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reports[0].segments[i].scan, reports[1].segments[i].scan) << i;
  }
  EXPECT_EQ(reports[1].segments[3].scan.state, segmentState::torn);
  EXPECT_EQ(reports[0].status(), reports[1].status());
}

}  // namespace
}  // namespace vorlwal
