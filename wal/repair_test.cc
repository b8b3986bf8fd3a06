/*
 * Runs Repair on small hand-built segments in temporary directories and compares what it returns,
 * what it logged and the bytes left in the segment and its backup. The plain overload works on the
 * real file system; the injected-failure and ordering tests pass a FaultFileSystem wrapped around
 * it, which makes chosen calls fail and records them. The log capture is shared, and many tests
 * compare its whole content, so lines from an earlier run have to be taken out before the next
 * comparison. The last test drives scanSegment alone over bytes in memory.
 */
#include "wal/repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fault_fs.h"
#include "wal/encoder.h"
#include "wal/testing/log_capture.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace wal {
namespace {

using platform::FsOp;
using testing::Bytes;
using testing::Cat;
using testing::Cut;
using testing::Exists;
using testing::FrameA;
using testing::FrameB;
using testing::Hex;
using testing::LogCapture;
using testing::LogRecord;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::string kSeg = "0000000000000000-0000000000000001.wal";

// The expected log lines are built in full, with package, level and text, because the tests
// compare records for equality. A changed word in a message of Repair therefore fails them.
class RepairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init(); }
  void SetUp() override { log = &LogCapture::Install(); }

  std::string seg() const { return dir / kSeg; }
  std::string bak() const { return dir / (kSeg + ".broken"); }
  static LogRecord Notice(std::string t) { return {"wal", scriv::NOTICE, std::move(t)}; }
  static LogRecord Err(std::string t) { return {"wal", scriv::ERROR, std::move(t)}; }
  std::string Repaired(size_t kept, size_t total) const {
    return fmt::format("repaired {}: kept {} of {} bytes, backup in {}", seg(), kept, total, bak());
  }

  // GoogleTest builds a new fixture object for each test, so each one starts with its own
  // directory. Tests that loop over cases make a further TempDir per case.
  TempDir dir;
  // A pointer because the capture is only known once SetUp has run.
  LogCapture* log = nullptr;
};

// Frames the record with the given Crc as it stands, with no running chain involved. That lets a
// test store a value that starts a chain (0x12345678) or one that contradicts it (1 behind
// FrameA).
Bytes ChecksumFrame(uint32_t crc) {
  walpb::Record rec;
  rec.Type = checksumType;
  rec.Crc = crc;
  Bytes out;
  encoder::appendFrame(out, rec);
  return out;
}

TEST_F(RepairTest, OutcomeTable) {
  // Each of the two frames is 19 bytes, an 8-byte length prefix and an 11-byte body, so FrameB
  // starts at 19 and the whole is 38 bytes long. The cut positions below count from there.
  const Bytes ab = Cat({FrameA(), FrameB()});
  // A checksum record first (any value), then a record chained from it.
  Bytes restarted = ChecksumFrame(0x12345678);
  // The encoder is seeded with the value the checksum record stores, so the Crc of this record
  // continues that chain. With another seed the scan would stop here with a mismatch.
  encoder(0x12345678).appendRecord(restarted, 1, Hex("63"));
  struct Case {
    const char* what;
    Bytes seg;
    bool ok;
    long cut;  // length of the segment afterwards if repaired, else -1
    // Holds the text only where it does not contain the path, which is not known until the loop
    // makes the directory. The checksum break names the path, so its list is empty and its message
    // is checked in ChecksumBreakIsReported.
    std::vector<std::string> errors;
  };
  // Cutting the 38 bytes at 24 leaves 5 of FrameB's 8 prefix bytes, at 27 the prefix alone, and at
  // 29 the prefix and 2 of 11 body bytes; each falls back to 19. The non-canonical record takes 8
  // + 2 = 10 bytes, so its two stray bytes go. FrameB at the front mismatches because its Crc
  // continues from FrameA. Eight zero bytes read as a frame of length 0 whose Crc of 0 disagrees
  // with the chain.
  const std::vector<Case> cases = {
      {"empty segment", {}, true, -1, {}},
      {"ends after a complete frame", ab, true, -1, {}},
      {"checksum record first restarts the chain", restarted, true, -1, {}},
      {"three stray bytes", Cat({ab, Hex("41 42 43")}), true, 38, {}},
      {"short body", Cut(ab, 29), true, 19, {}},
      {"partial length prefix", Cut(ab, 24), true, 19, {}},
      {"prefix with no body", Cut(ab, 27), true, 19, {}},
      {"only a torn first frame", Cut(FrameA(), 12), true, 0, {}},
      {"complete frame whose record ends inside a field",
       Cat({FrameA(), testing::Frame(Hex("1A 05 61"))}),
       true,
       19,
       {}},
      {"cut by the stored length of a non-canonical record",
       Cat({testing::Frame(Hex("08 01")), Hex("00 00")}),
       true,
       10,
       {}},
      {"checksum mismatch, even with a torn frame behind it",
       Cat({FrameB(), Hex("01 02")}),
       false,
       -1,
       {"could not repair error (walpb: crc mismatch)"}},
      {"zero bytes behind a frame",
       Cat({FrameA(), Bytes(8)}),
       false,
       -1,
       {"could not repair error (walpb: crc mismatch)"}},
      {"negative frame length",
       Cat({FrameA(), Hex("FF FF FF FF FF FF FF FF")}),
       false,
       -1,
       {"could not repair error (wal: negative frame length)"}},
      {"malformed record",
       testing::Frame(Hex("0A 00")),
       false,
       -1,
       {"could not repair error (proto: wrong wireType = 2 for field Type)"}},
      {"later checksum record disagrees with the chain",
       Cat({FrameA(), ChecksumFrame(1), Hex("00")}),
       false,
       -1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory per case, so a backup left by one case cannot be found by the next.
    TempDir d;
    std::string path = d / kSeg, backup = path + ".broken";
    WriteFile(path, c.seg);
    EXPECT_EQ(Repair(d.path()), c.ok);
    auto logs = log->Take();
    // Zero is a real cut: a segment holding only a torn first frame shrinks to nothing. That is
    // why -1 marks the cases without a repair.
    if (c.cut >= 0) {
      EXPECT_EQ(ReadFile(path), Cut(c.seg, static_cast<size_t>(c.cut)));
      // The backup has the bytes from before the cut, torn tail included.
      EXPECT_EQ(ReadFile(backup), c.seg);
      EXPECT_EQ(logs, (std::vector<LogRecord>{
                          Notice("repairing " + path),
                          Notice(fmt::format("repaired {}: kept {} of {} bytes, backup in {}", path,
                                             c.cut, c.seg.size(), backup))}));
    } else {
      EXPECT_EQ(ReadFile(path), c.seg);
      EXPECT_FALSE(Exists(backup));
      // A clean segment returns before the "repairing" notice, so success without a cut is silent.
      if (c.ok) {
        EXPECT_TRUE(logs.empty());
      }
      for (const auto& e : c.errors) EXPECT_EQ(logs, std::vector<LogRecord>{Err(e)});
    }
  }
}

TEST_F(RepairTest, ChecksumBreakIsReported) {
  WriteFile(seg(), Cat({FrameA(), ChecksumFrame(1), Hex("00")}));
  EXPECT_FALSE(Repair(dir.path()));
  EXPECT_EQ(log->Take(),
            std::vector<LogRecord>{Err("could not repair " + seg() +
                                       ", checksum record does not match (walpb: crc mismatch)")});
}

TEST_F(RepairTest, NothingToOpenIsReported) {
  EXPECT_FALSE(Repair(dir.path()));
  EXPECT_EQ(log->Take(), std::vector<LogRecord>{
                             Err("could not repair " + dir.path() + " (wal: file not found)")});
  EXPECT_FALSE(Repair(dir / "missing"));
  auto logs = log->Take();
  // Stops the test here when no line was logged, as the next check reads the first one.
  ASSERT_EQ(logs.size(), 1u);
  // Only the start is compared, since the part in parentheses is the error that openLast returned.
  EXPECT_TRUE(logs[0].text.starts_with("could not repair " + dir / "missing" + " ("))
      << logs[0].text;
}

// The earlier segment holds 5 of FrameA's 19 bytes and would be cut to nothing if it were scanned.
// It has to keep them, while the result comes from the complete last segment.
TEST_F(RepairTest, OnlyTheLastSegmentIsExamined) {
  const std::string first = dir / "0000000000000000-0000000000000000.wal";
  WriteFile(first, Cut(FrameA(), 5));  // torn, but not last
  WriteFile(seg(), FrameA());
  WriteFile(dir / "notes.txt", Hex("00"));
  EXPECT_TRUE(Repair(dir.path()));
  EXPECT_EQ(ReadFile(first), Cut(FrameA(), 5));
  EXPECT_EQ(log->Take(),
            (std::vector<LogRecord>{{"wal", scriv::WARNING, "ignored file notes.txt in wal"}}));
}

TEST_F(RepairTest, BackupPathCases) {
  const Bytes torn = Cat({FrameA(), Hex("01")});
  {
    // An existing regular file is overwritten with the current segment.
    WriteFile(seg(), torn);
    // The old backup is 100 bytes and the torn segment 20, so any old content left behind the new
    // would show in the comparison.
    WriteFile(bak(), Bytes(100, std::byte{0x77}));
    EXPECT_TRUE(Repair(dir.path()));
    EXPECT_EQ(ReadFile(bak()), torn);
    EXPECT_EQ(ReadFile(seg()), FrameA());
    // A second run finds a clean segment and leaves the backup alone.
    log->Take();
    EXPECT_TRUE(Repair(dir.path()));
    EXPECT_EQ(ReadFile(bak()), torn);
    // The backup now lies beside the segment and is itself passed over with a warning when the
    // directory is listed.
    EXPECT_EQ(log->Take(), (std::vector<LogRecord>{{"wal", scriv::WARNING,
                                                    "ignored file " + kSeg + ".broken in wal"}}));
  }
  {
    // A directory or a symlink at the backup path: refused, nothing changed.
    TempDir d1;
    WriteFile(d1 / kSeg, torn);
    ASSERT_EQ(::mkdir((d1 / (kSeg + ".broken")).c_str(), 0755), 0);
    EXPECT_FALSE(Repair(d1.path()));
    // Creating the backup comes before the truncation, so a refusal there leaves the stray byte in
    // place.
    EXPECT_EQ(ReadFile(d1 / kSeg), torn);

    TempDir d2;
    WriteFile(d2 / kSeg, torn);
    WriteFile(d2 / "victim", Hex("AA BB"));
    ASSERT_EQ(::symlink((d2 / "victim").c_str(), (d2 / (kSeg + ".broken")).c_str()), 0);
    EXPECT_FALSE(Repair(d2.path()));
    EXPECT_EQ(ReadFile(d2 / kSeg), torn);
    // The link's target keeps its two bytes, which shows that the backup was not written through
    // the link.
    EXPECT_EQ(ReadFile(d2 / "victim"), Hex("AA BB"));
    auto logs = log->Take();
    ASSERT_FALSE(logs.empty());
    // The log holds the lines of both refused runs; the last one belongs to the symlink case.
    EXPECT_EQ(logs.back(), Err("could not repair " + d2 / kSeg + ", failed to create backup file"));
  }
}

TEST_F(RepairTest, SegmentLockedByAnotherProcessIsLeftAlone) {
  const Bytes torn = Cat({FrameA(), Hex("01")});
  WriteFile(seg(), torn);
  int fd = ::open(seg().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, not to the process. Holding it through this
  // descriptor therefore blocks the separate open that Repair makes, without a second process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(Repair(dir.path()));
  EXPECT_EQ(log->Take(),
            std::vector<LogRecord>{Err("could not repair " + seg() + ", file already locked")});
  EXPECT_EQ(ReadFile(seg()), torn);
  EXPECT_FALSE(Exists(bak()));
  ::close(fd);
  // With the descriptor closed the lock is gone, and the same segment is repaired: nothing but the
  // lock stood in the way.
  EXPECT_TRUE(Repair(dir.path()));
}

// Each step of the repair fails in turn; afterwards the result, the log and
// both files are checked.
TEST_F(RepairTest, InjectedFailures) {
  const Bytes torn = Cat({FrameA(), FrameB(), Hex("01 02 03")});
  const Bytes cut = Cat({FrameA(), FrameB()});
  // The state of the ".broken" file after the failure: never created, created with nothing copied,
  // holding the first 7 bytes, or equal to the segment before the cut.
  enum class Backup { kAbsent, kEmpty, kPartial, kComplete };
  struct Case {
    const char* what;
    std::function<void(platform::FaultFileSystem&)> arm;
    std::string message;  // the ERROR text after "could not repair <seg>"
    bool segmentCut;
    Backup backup;
  };
  // The rows follow the order of Repair's steps. The segment keeps its 41 bytes until the
  // truncation succeeds, so only the last row, where the flush after it fails, expects 38.
  const std::vector<Case> cases = {
      {"list directory", [](auto& fs) { fs.FailOn(FsOp::kReadDir); }, "", false, Backup::kAbsent},
      {"open segment", [](auto& fs) { fs.FailOn(FsOp::kOpenReadWrite); }, "", false,
       Backup::kAbsent},
      {"read segment", [](auto& fs) { fs.FailOn(FsOp::kRead, kSeg); }, "error (injected fault)",
       false, Backup::kAbsent},
      {"create backup", [](auto& fs) { fs.FailOn(FsOp::kCreate); },
       ", failed to create backup file", false, Backup::kAbsent},
      {"seek", [](auto& fs) { fs.FailOn(FsOp::kSeek); }, ", failed to read file", false,
       Backup::kEmpty},
      {"copy", [](auto& fs) { fs.FailOn(FsOp::kCopy); }, ", failed to copy file", false,
       Backup::kEmpty},
      {"read during copy", [](auto& fs) { fs.FailOn(FsOp::kRead, kSeg, 3); },
       ", failed to copy file", false, Backup::kEmpty},
      {"write during copy", [](auto& fs) { fs.FailOn(FsOp::kWrite, ".broken"); },
       ", failed to copy file", false, Backup::kEmpty},
      {"short write during copy", [](auto& fs) { fs.ShortWriteOn(".broken", 7); },
       ", failed to copy file", false, Backup::kPartial},
      {"disk full during copy",
       [](auto& fs) {
         // The cause does not reach the log: whatever stops the copy, Repair reports the same
         // text.
         fs.FailOn(FsOp::kWrite, ".broken", 1, platform::Error::FromErrno("write", ENOSPC));
       },
       ", failed to copy file", false, Backup::kEmpty},
      {"size after copy", [](auto& fs) { fs.FailOn(FsOp::kSize, kSeg); }, ", failed to copy file",
       false, Backup::kComplete},
      {"sync backup", [](auto& fs) { fs.FailOn(FsOp::kSync, ".broken"); },
       ", failed to sync backup file", false, Backup::kComplete},
      {"sync directory", [](auto& fs) { fs.FailOn(FsOp::kSyncDir); },
       ", failed to sync backup file", false, Backup::kComplete},
      {"truncate", [](auto& fs) { fs.FailOn(FsOp::kTruncate, kSeg); }, ", failed to truncate file",
       false, Backup::kComplete},
      {"sync segment", [](auto& fs) { fs.FailOn(FsOp::kSync, kSeg); }, ", failed to sync file",
       true, Backup::kComplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    std::string path = d / kSeg, backup = path + ".broken";
    WriteFile(path, torn);
    // Wraps the real file system, so the files can be read back from disk afterwards. A new one
    // per case keeps armed faults and recorded calls apart.
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    c.arm(fs);
    EXPECT_FALSE(Repair(d.path(), fs));
    EXPECT_EQ(ReadFile(path), c.segmentCut ? cut : torn);
    switch (c.backup) {
      case Backup::kAbsent: EXPECT_FALSE(Exists(backup)); break;
      case Backup::kEmpty: EXPECT_TRUE(ReadFile(backup).empty()); break;
      case Backup::kPartial: EXPECT_EQ(ReadFile(backup), Cut(torn, 7)); break;
      case Backup::kComplete: EXPECT_EQ(ReadFile(backup), torn); break;
    }
    auto logs = log->Take();
    ASSERT_FALSE(logs.empty());
    // A failed read ends the scan, whose message names no path and comes before the "repairing"
    // notice. Failures from the backup's creation onwards have that notice first and the path in
    // the error.
    if (c.message.starts_with("error")) {
      EXPECT_EQ(logs.back(), Err("could not repair " + c.message));
    } else if (!c.message.empty()) {
      EXPECT_EQ(logs.front(), Notice("repairing " + path));
      EXPECT_EQ(logs.back(), Err("could not repair " + path + c.message));
    } else {
      // Listing or opening failed inside openLast, whose error text is not pinned here; only the
      // level is.
      EXPECT_EQ(logs.back().level, scriv::ERROR);
    }
    // Every file opened was closed, the backup before the segment.
    auto closes = fs.CallsOf(FsOp::kClose);
    if (Exists(backup)) {
      // The segment appears once although closeAll closes it through the decoder and then
      // directly, because the second close does nothing.
      EXPECT_EQ(closes, (std::vector<std::string>{backup, path}));
    } else if (c.backup == Backup::kAbsent && !fs.CallsOf(FsOp::kOpenReadWrite).empty() &&
               std::string(c.what) != "open segment") {
      // Covers the rows where the segment was opened but no backup was created. A failed open
      // leaves nothing to close, hence its exclusion above.
      EXPECT_EQ(closes, std::vector<std::string>{path});
    }
  }
}

// The backup and its directory entry reach stable storage before the
// segment is cut, and the cut is flushed after it.
TEST_F(RepairTest, DurabilityOrder) {
  WriteFile(seg(), Cat({FrameA(), Hex("01")}));
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  ASSERT_TRUE(Repair(dir.path(), fs));
  std::vector<std::string> changes;
  for (const auto& call : fs.calls()) {
    // The trailing space keeps "sync " from matching a "syncdir " call, so a call is added at most
    // once. Calls of other kinds are dropped.
    for (const char* op :
         {"create ", "seek ", "copy ", "sync ", "syncdir ", "truncate ", "lock "}) {
      if (call.starts_with(op)) changes.push_back(call);
    }
  }
  // The seek has to precede the copy because the scan has read through the same open file; without
  // it the copy would not start at the first byte.
  EXPECT_EQ(changes,
            (std::vector<std::string>{"lock " + seg(), "create " + bak(), "seek " + seg(),
                                      "copy " + seg(), "sync " + bak(), "syncdir " + dir.path(),
                                      "truncate " + seg(), "sync " + seg()}));
}

TEST(ScanSegment, VisitsFramesWithOffsetsAndChain) {
  // No fixture here, so the set-up that RepairTest does for its suite is called directly.
  init();
  Bytes seg = Cat({FrameA(), FrameB(), Hex("01")});
  platform::MemoryReader r(seg);
  decoder d(r);
  // The plain values are copied out because the record in a frameInfo is valid only during the
  // visit.
  std::vector<std::tuple<int64_t, int64_t, uint32_t>> seen;
  auto res =
      scanSegment(d, [&](const frameInfo& f) { seen.emplace_back(f.offset, f.length, f.chain); });
  EXPECT_EQ(res.err, platform::ErrUnexpectedEndOfInput);
  // The stray byte at 38 ends inside a length prefix, so it adds neither to the length nor to the
  // record count.
  EXPECT_EQ(res.n, 38);
  EXPECT_EQ(res.records, 2);
  // The second frame starts at 8 + 11 = 19. The chain values are those after each frame, the
  // second carried on from the first.
  EXPECT_EQ(seen, (std::vector<std::tuple<int64_t, int64_t, uint32_t>>{{0, 11, 0xC1D04330u},
                                                                       {19, 11, 0xE2A22936u}}));
}

}  // namespace
}  // namespace wal
