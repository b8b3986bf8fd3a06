#include "recovery/repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/fault_fs.h"
#include "recovery/plan.h"
#include "wal/testing/log_capture.h"
#include "wal/testing/messages.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace wal {
namespace {

using platform::FsOp;
using testing::Bytes;
using testing::Cat;
using testing::Chk;
using testing::Cut;
using testing::EntriesOrEmpty;
using testing::Exists;
using testing::FrameA;
using testing::FrameB;
using testing::Hex;
using testing::kAgain;
using testing::kBlocked;
using testing::kNothing;
using testing::kPathAdvice;
using testing::kSeg0At0;
using testing::kSeg0At1;
using testing::LogCapture;
using testing::LogRecord;
using testing::Next;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class RepairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init(); }
  void SetUp() override { log = &LogCapture::Install(); }

  std::string seg() const { return dir / kSeg0At1; }
  std::string bak() const { return dir / (kSeg0At1 + ".broken"); }
  static LogRecord Notice(std::string t) { return {"wal", scriv::NOTICE, std::move(t)}; }
  static LogRecord Err(std::string t) { return {"wal", scriv::ERROR, std::move(t)}; }
  static LogRecord Warn(std::string t) { return {"wal", scriv::WARNING, std::move(t)}; }
  static LogRecord Blocked(const std::string& advice) { return Err(kBlocked + advice + kAgain); }
  static std::string Advice(const std::string& seg) {
    return seg +
           " is damaged: this is not a torn tail, and nothing was changed; restore this node "
           "from a replica or a snapshot";
  }

  TempDir dir;
  LogCapture* log = nullptr;
};

TEST_F(RepairTest, OutcomeTable) {
  const Bytes ab = Cat({FrameA(), FrameB()});
  // A checksum record first (any value), then a record chained from it.
  const Bytes restarted = Cat({Chk(0x12345678), Next(0x12345678, Hex("63"))});
  // A complete frame whose record ends inside a field.
  const Bytes inField = testing::Frame(Hex("1A 05 61"));
  struct Case {
    const char* what;
    Bytes seg;
    long cut;  // length of the segment afterwards if repaired, else -1
    // The first ERROR line with "P" for the segment's path; empty: success.
    // Damage is followed by the advice line.
    std::string error;
    bool damage = false;
    std::string notice = {};  // what the NOTICE of a cut adds
  };
  // A last frame of 600 payload bytes whose sectors from offset 512 on
  // never reached the disk; and the same with one byte written behind them.
  const Bytes lostSectors = testing::LostSectors();
  Bytes notLost = lostSectors;
  notLost.back() = std::byte{0x01};
  const std::string lost = fmt::format("; the last frame ends in {} zero bytes from offset 512",
                                       lostSectors.size() - 512);
  const std::string allThere =
      "; every one of the 3 bytes the last frame's length announced was there, but its record "
      "ends inside a field";
  const std::vector<Case> cases = {
      {"empty segment", {}, -1, ""},
      {"ends after a complete frame", ab, -1, ""},
      {"checksum record first restarts the chain", restarted, -1, ""},
      {"three stray bytes", Cat({ab, Hex("41 42 43")}), 38, ""},
      {"short body", Cut(ab, 29), 19, ""},
      {"partial length prefix", Cut(ab, 24), 19, ""},
      {"prefix with no body", Cut(ab, 27), 19, ""},
      {"only a torn first frame", Cut(FrameA(), 12), 0, ""},
      {"last frame complete, its record ends inside a field", Cat({FrameA(), inField}), 19, "",
       false, allThere},
      {"last frame ends in zero sectors", lostSectors, 19, "", false, lost},
      {"last frame ends in zero sectors and one other byte", notLost, -1,
       "could not repair error (walpb: crc mismatch) in P at offset 19", true},
      {"record ends inside a field, with frames behind it", Cat({FrameA(), inField, FrameB()}), -1,
       "could not repair P, the frame at offset 19 (3 bytes) is complete but its record ends "
       "inside a field, and 19 bytes follow it",
       true},
      {"cut by the stored length of a non-canonical record",
       Cat({testing::Frame(Hex("08 01")), Hex("00 00")}), 10, ""},
      {"checksum mismatch, even with a torn frame behind it", Cat({FrameB(), Hex("01 02")}), -1,
       "could not repair error (walpb: crc mismatch) in P at offset 0", true},
      {"negative frame length", Cat({FrameA(), Hex("FF FF FF FF FF FF FF FF")}), -1,
       "could not repair error (wal: negative frame length) in P at offset 19", true},
      {"malformed record", testing::Frame(Hex("0A 00")), -1,
       "could not repair error (proto: wrong wireType = 2 for field Type) in P at offset 0", true},
      {"later checksum record disagrees with the chain", Cat({FrameA(), Chk(1), Hex("00")}), -1,
       "could not repair P, checksum record does not match (walpb: crc mismatch) at offset 19",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    std::string path = d / kSeg0At1, backup = path + ".broken";
    WriteFile(path, c.seg);
    EXPECT_EQ(Repair(d.path()), c.error.empty());
    auto logs = log->Take();
    if (c.cut >= 0) {
      EXPECT_EQ(ReadFile(path), Cut(c.seg, static_cast<size_t>(c.cut)));
      EXPECT_EQ(ReadFile(backup), c.seg);
      EXPECT_EQ(logs, (std::vector<LogRecord>{
                          Notice("repairing " + path),
                          Notice(fmt::format("repaired {}: kept {} of {} bytes, backup in {}{}",
                                             path, c.cut, c.seg.size(), backup, c.notice))}));
      continue;
    }
    EXPECT_EQ(ReadFile(path), c.seg);
    EXPECT_EQ(EntriesOrEmpty(d.path()), std::vector<std::string>{kSeg0At1});
    if (c.error.empty()) {
      // Every run says how it ended, a clean one too.
      const int records = c.seg.empty() ? 0 : 2;
      EXPECT_EQ(logs, std::vector<LogRecord>{Notice(fmt::format(
                          "nothing to repair in {}: {} records, {} bytes, ending after a "
                          "complete frame",
                          path, records, c.seg.size()))});
      continue;
    }
    std::string first = c.error;
    first.replace(first.find(" P"), 2, " " + path);
    std::vector<LogRecord> want{Err(first)};
    if (c.damage) want.push_back(Err(Advice(path)));
    EXPECT_EQ(logs, want);
  }
}

// One flipped bit in a length prefix: the cut, if any, removes nothing but
// the torn last frame, and a refusal leaves every byte as it was.
TEST_F(RepairTest, FlippedLengthBitsNeverCutCommittedFrames) {
  const testing::Built built = testing::Records(21);
  const size_t complete = built.starts[20];
  for (const bool tornLast : {false, true}) {
    const Bytes orig =
        tornLast ? Cut(built.bytes, (complete + built.starts[21]) / 2) : Cut(built.bytes, complete);
    int cuts = 0, refusals = 0;
    // The first, a middle and the last complete frame, and the torn one.
    std::vector<size_t> frames{0, 10, 19};
    if (tornLast) frames.push_back(20);
    for (const size_t frame : frames) {
      for (int bit = 0; bit < 64; ++bit) {
        SCOPED_TRACE(fmt::format("torn {}, frame {}, bit {}", tornLast, frame, bit));
        Bytes seg = orig;
        testing::XorLength(seg, built.starts[frame], uint64_t{1} << bit);
        TempDir d;
        WriteFile(d / kSeg0At1, seg);
        const bool ok = Repair(d.path());
        auto logs = log->Take();
        const Bytes after = ReadFile(d / kSeg0At1);
        if (after == seg) {
          EXPECT_EQ(EntriesOrEmpty(d.path()), std::vector<std::string>{kSeg0At1});
          EXPECT_FALSE(ok);
          ++refusals;
          continue;
        }
        ++cuts;
        EXPECT_TRUE(ok);
        EXPECT_EQ(after, Cut(seg, complete));
        EXPECT_EQ(ReadFile(d / (kSeg0At1 + ".broken")), seg);
      }
    }
    // Only the torn frame can go: with none, nothing is cut; a torn frame
    // with another length is mostly still torn.
    if (tornLast) {
      EXPECT_GT(cuts, 0);
    } else {
      EXPECT_EQ(cuts, 0);
    }
    EXPECT_GT(refusals, 0);
  }
  // The message names the frame whose length is wrong and where the
  // committed record behind it begins.
  Bytes bad = Cut(built.bytes, complete);
  testing::XorLength(bad, built.starts[10], uint64_t{1} << 40);
  WriteFile(seg(), bad);
  EXPECT_FALSE(Repair(dir.path()));
  const auto at = built.starts[10];
  EXPECT_EQ(log->Take(),
            (std::vector<LogRecord>{
                Err(fmt::format("could not repair {}, the frame at offset {} announces {} bytes, "
                                "of which {} are there, but a complete record that continues the "
                                "checksum chain begins behind its length, at offset {}; its "
                                "length is wrong",
                                seg(), at, (built.starts[11] - at - 8) ^ (uint64_t{1} << 40),
                                complete - at - 8, at + 8)),
                Err(Advice(seg()))}));
  EXPECT_EQ(ReadFile(seg()), bad);
}

// Zero bytes from the end of the last complete frame to the end of the
// segment are a torn tail; any other byte behind them makes them damage.
TEST_F(RepairTest, ZeroTail) {
  const Bytes frames = testing::Records(20).bytes;
  struct Case {
    const char* what;
    Bytes seg;
    size_t keep;
  };
  const std::vector<Case> cases = {
      {"8 zero bytes", Cat({frames, Bytes(8)}), frames.size()},
      {"9 zero bytes", Cat({frames, Bytes(9)}), frames.size()},
      {"4096 zero bytes", Cat({frames, Bytes(4096)}), frames.size()},
      {"40000 zero bytes", Cat({frames, Bytes(40000)}), frames.size()},
      {"a segment of zero bytes holds no record", Bytes(4096), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string path = d / kSeg0At1, backup = path + ".broken";
    WriteFile(path, c.seg);
    EXPECT_TRUE(Repair(d.path()));
    EXPECT_EQ(ReadFile(path), Cut(c.seg, c.keep));
    EXPECT_EQ(ReadFile(backup), c.seg);
    EXPECT_EQ(log->Take(),
              (std::vector<LogRecord>{
                  Notice("repairing " + path),
                  Notice(fmt::format("repaired {}: kept {} of {} bytes, backup in {}; the cut "
                                     "bytes were {} zero bytes after the last complete frame",
                                     path, c.keep, c.seg.size(), backup, c.seg.size() - c.keep))}));
  }

  const std::string eio = "read x: Input/output error";
  struct Refused {
    const char* what;
    Bytes seg;
    std::function<std::vector<std::string>(const std::string& path)> errors;
    std::function<void(platform::FaultFileSystem&)> arm = {};
  };
  const std::vector<Refused> refused = {
      {"zero bytes, then one other byte", Cat({frames, Bytes(4096), Hex("01")}),
       [&](const std::string& p) {
         return std::vector<std::string>{
             fmt::format("could not repair error (walpb: crc mismatch) in {} at offset {}", p,
                         frames.size()),
             Advice(p)};
       }},
      {"a segment of zero bytes, then one other byte", Cat({Bytes(4096), Hex("01")}),
       [](const std::string& p) {
         return std::vector<std::string>{
             "could not repair " + p +
                 ", 4096 zero bytes after the last complete frame (offset 0) are followed by "
                 "other bytes at offset 4096",
             Advice(p)};
       }},
      {"reading the tail fails", Cat({frames, Bytes(64)}),
       [&](const std::string& p) {
         return std::vector<std::string>{
             fmt::format("could not repair error ({}) in {} at offset {}", eio, p, frames.size()),
             p + " could not be read to its end; nothing was changed; check the disk and the "
                 "kernel log"};
       },
       [](platform::FaultFileSystem& fs) {
         fs.FailOn(FsOp::kSeek, kSeg0At1, 1, platform::Error::FromErrno("read x", EIO));
       }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string path = d / kSeg0At1;
    WriteFile(path, c.seg);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    if (c.arm) c.arm(fs);
    EXPECT_FALSE(Repair(d.path(), fs));
    std::vector<LogRecord> want;
    for (const auto& line : c.errors(path)) want.push_back(Err(line));
    EXPECT_EQ(log->Take(), want);
    EXPECT_EQ(ReadFile(path), c.seg);
    EXPECT_EQ(EntriesOrEmpty(d.path()), std::vector<std::string>{kSeg0At1});
  }
}

TEST_F(RepairTest, NothingToOpenIsReported) {
  EXPECT_FALSE(Repair(dir.path()));
  EXPECT_EQ(log->Take(), (std::vector<LogRecord>{
                             Err("could not repair " + dir.path() + " (wal: file not found)"),
                             Blocked(dir.path() + " holds no segment: " + kPathAdvice)}));
  EXPECT_FALSE(Repair(dir / "missing"));
  EXPECT_EQ(log->Take(),
            (std::vector<LogRecord>{
                Err("could not repair " + dir / "missing" + " (open " + dir / "missing" +
                    ": No such file or directory); nothing was changed"),
                Blocked(kPathAdvice)}));
  // Given the parent of the WAL directory: the subdirectories that hold
  // segments are named, and nothing else is.
  ASSERT_EQ(::mkdir((dir / "wal").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "snap").c_str(), 0700), 0);
  WriteFile(dir / ("wal/" + kSeg0At1), FrameA());
  WriteFile(dir / "snap/x.snap", FrameA());
  EXPECT_FALSE(Repair(dir.path()));
  auto logs = log->Take();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), Blocked(dir.path() + " holds no segment, did you mean " + dir / "wal" +
                                 "? Give that path"));
}

// Only the last segment is ever changed; the others are read, and damage
// in them, or a break of the chain between two segments, is reported after
// the repair of the last one (which a cut cannot mend).
TEST_F(RepairTest, EarlierSegmentsAreCheckedNotChanged) {
  const std::string s0 = kSeg0At0;
  const std::string s1 = kSeg0At1;
  const Bytes ab = Cat({FrameA(), FrameB()});
  const Bytes wrongLink = Cat({Chk(0x12345678), Next(0x12345678, Hex("63"))});
  const std::string tail =
      "the store may still not start; 'vorlwal check D' shows the whole "
      "picture";
  struct Case {
    const char* what;
    Bytes first, last;
    bool cut;             // the last segment has a torn tail to cut
    std::string warning;  // "" for none; F and L for the two paths
  };
  const std::vector<Case> cases = {
      {"whole log, torn last", ab, Cat({FrameA(), Hex("01")}), true, ""},
      {"torn earlier segment, clean last", Cut(FrameA(), 5), FrameA(), false,
       "the log is still not whole: F at offset 0: a torn frame, and later segments follow it"},
      {"damaged earlier segment, torn last", Cat({FrameA(), FrameA()}), Cat({FrameA(), Hex("01")}),
       true, "the log is still not whole: F at offset 19: walpb: crc mismatch"},
      {"chain break into the last segment", ab, Cat({wrongLink, Hex("01")}), true,
       "the log is still not whole: L at offset 0: its checksum record 12345678 does not continue "
       "the segment before it, which ends at e2a22936 (a segment missing in between, or one of "
       "the two replaced)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    WriteFile(d / s0, c.first);
    WriteFile(d / s1, c.last);
    WriteFile(d / "notes.txt", Hex("00"));
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    EXPECT_TRUE(Repair(d.path(), fs));
    EXPECT_EQ(ReadFile(d / s0), c.first);
    EXPECT_EQ(ReadFile(d / s1).size() < c.last.size(), c.cut);
    EXPECT_EQ(fs.CallsOf(FsOp::kOpenReadWrite), std::vector<std::string>{d / s1});
    auto logs = log->Take();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[0], Warn("ignored file notes.txt in wal"));
    if (c.warning.empty()) {
      EXPECT_EQ(logs.back().level, scriv::NOTICE);
      continue;
    }
    std::string want = c.warning, then = tail;
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"F ", d / s0 + " "}, {"L ", d / s1 + " "}}) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    then.replace(then.find("check D'"), 8, "check " + d.path() + "'");
    ASSERT_GE(logs.size(), 3u);
    EXPECT_EQ(logs[logs.size() - 2], Warn(want));
    EXPECT_EQ(logs.back(), Warn(then));
    EXPECT_EQ(logs[logs.size() - 3].level, scriv::NOTICE);
  }
}

// A name that passes the name test but is not what the store writes, and
// sorts last, is refused before anything is opened for writing.
TEST_F(RepairTest, NonCanonicalLastNameIsRefused) {
  const Bytes torn = Cat({FrameA(), Hex("01")});
  for (const std::string stray :
       {"0000000000000002-000000000000000a.wal.orig.wal", "1-0.wal", "000000000000000A-0.wal"}) {
    SCOPED_TRACE(stray);
    TempDir d;
    WriteFile(d / kSeg0At1, torn);
    WriteFile(d / stray, torn);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    EXPECT_FALSE(Repair(d.path(), fs));
    EXPECT_EQ(log->Take(),
              (std::vector<LogRecord>{
                  Err("could not repair " + d.path() + ", the entry " + stray +
                      " sorts last but is not a segment name of the form %016x-%016x.wal; "
                      "nothing was changed"),
                  Blocked("move " + stray + " out of " + d.path() + " if it is not a segment")}));
    EXPECT_EQ(fs.CallsOf(FsOp::kOpenReadWrite), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(d / kSeg0At1), torn);
    EXPECT_EQ(ReadFile(d / stray), torn);
  }
}

// An earlier backup is never overwritten: it moves to the first free
// "<backup>.N". What is not a regular file, or is the segment itself, is
// refused.
TEST_F(RepairTest, BackupPathCases) {
  const Bytes torn = Cat({FrameA(), Hex("01")});
  {
    WriteFile(seg(), torn);
    WriteFile(bak(), Bytes(100, std::byte{0x77}));
    WriteFile(bak() + ".1", Bytes(5, std::byte{0x55}));
    EXPECT_TRUE(Repair(dir.path()));
    EXPECT_EQ(ReadFile(bak()), torn);
    EXPECT_EQ(ReadFile(bak() + ".2"), Bytes(100, std::byte{0x77}));
    EXPECT_EQ(ReadFile(bak() + ".1"), Bytes(5, std::byte{0x55}));
    EXPECT_EQ(ReadFile(seg()), FrameA());
    EXPECT_EQ(log->Take().back(),
              Notice(fmt::format("repaired {}: kept 19 of 20 bytes, backup in {}, earlier backup "
                                 "moved to {}.2",
                                 seg(), bak(), bak())));
    // A second run finds a clean segment and leaves every backup alone.
    EXPECT_TRUE(Repair(dir.path()));
    EXPECT_EQ(ReadFile(bak()), torn);
    EXPECT_EQ(EntriesOrEmpty(dir.path()),
              (std::vector<std::string>{kSeg0At1, kSeg0At1 + ".broken", kSeg0At1 + ".broken.1",
                                        kSeg0At1 + ".broken.2"}));
    log->Take();
  }
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> plant;
    std::string why;  // inside "failed to create backup file (...)", B for the backup path
  };
  const std::vector<Case> cases = {
      {"directory",
       [](const TempDir& d) { ASSERT_EQ(::mkdir((d / (kSeg0At1 + ".broken")).c_str(), 0755), 0); },
       "B is a directory"},
      {"symbolic link",
       [](const TempDir& d) {
         WriteFile(d / "victim", Hex("AA BB"));
         ASSERT_EQ(::symlink((d / "victim").c_str(), (d / (kSeg0At1 + ".broken")).c_str()), 0);
       },
       "B is not a regular file"},
      {"FIFO",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / (kSeg0At1 + ".broken")).c_str(), 0600), 0); },
       "B is not a regular file"},
      {"hard link to the segment",
       [](const TempDir& d) {
         ASSERT_EQ(::link((d / kSeg0At1).c_str(), (d / (kSeg0At1 + ".broken")).c_str()), 0);
       },
       "B is the segment itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    WriteFile(d / kSeg0At1, torn);
    c.plant(d);
    const auto before = EntriesOrEmpty(d.path());
    EXPECT_FALSE(Repair(d.path()));
    EXPECT_EQ(ReadFile(d / kSeg0At1), torn);
    EXPECT_EQ(EntriesOrEmpty(d.path()), before);
    std::string why = c.why;
    why.replace(0, 1, d / (kSeg0At1 + ".broken"));
    auto logs = log->Take();
    ASSERT_GE(logs.size(), 2u);
    logs.erase(logs.begin(), logs.end() - 2);
    EXPECT_EQ(logs, (std::vector<LogRecord>{
                        Err("could not repair " + d / kSeg0At1 +
                            ", failed to create backup file (" + why + "); nothing was changed"),
                        Blocked("move " + d / (kSeg0At1 + ".broken") + " out of " + d.path())}));
  }
}

// Another process takes the free name chosen for the earlier backup
// between the plan and the move: the move goes to the next free name, and
// the file that took the name is left as it is.
TEST_F(RepairTest, EarlierBackupMovesPastANameTakenMeanwhile) {
  const Bytes torn = Cat({FrameA(), Hex("01")});
  const Bytes earlier(100, std::byte{0x77}), taken(3, std::byte{0x55});
  WriteFile(seg(), torn);
  WriteFile(bak(), earlier);
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  fs.Before(FsOp::kRename, ".broken.1", 1, [&] {
    // As another process would: a name that is not there yet, exclusively.
    const int fd = ::open((bak() + ".1").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, taken.data(), taken.size()), static_cast<ssize_t>(taken.size()));
    ::close(fd);
  });
  EXPECT_TRUE(Repair(dir.path(), fs));
  EXPECT_EQ(fs.CallsOf(FsOp::kRename), (std::vector<std::string>{bak() + ".1", bak() + ".2"}));
  EXPECT_EQ(ReadFile(bak() + ".1"), taken);
  EXPECT_EQ(ReadFile(bak() + ".2"), earlier);
  EXPECT_EQ(ReadFile(bak()), torn);
  EXPECT_EQ(ReadFile(seg()), FrameA());
  EXPECT_EQ(log->Take().back(),
            Notice(fmt::format("repaired {}: kept 19 of 20 bytes, backup in {}, earlier backup "
                               "moved to {}.2",
                               seg(), bak(), bak())));
}

// The backup has the segment's permission bits, whatever the umask.
TEST_F(RepairTest, BackupIsAsPrivateAsTheSegment) {
  for (mode_t mode : {0600, 0640, 0444}) {
    SCOPED_TRACE(mode);
    TempDir d;
    WriteFile(d / kSeg0At1, Cat({FrameA(), Hex("01")}));
    ASSERT_EQ(::chmod((d / kSeg0At1).c_str(), mode | 0200), 0);
    ASSERT_EQ(::chmod((d / kSeg0At1).c_str(), mode), 0);
    mode_t old = ::umask(0);
    bool ok = Repair(d.path());
    ::umask(old);
    EXPECT_EQ(ok, (mode & 0200) != 0 || ::geteuid() == 0);
    if (!ok) continue;
    struct stat st {};
    ASSERT_EQ(::stat((d / (kSeg0At1 + ".broken")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  log->Take();
}

// The access ACL exactly as stored; nullopt when there is none.
std::optional<std::string> AccessAcl(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The backup's access ACL is the segment's, whatever default ACL the
// directory would give a new file, and none when the segment has none.
TEST_F(RepairTest, BackupHasTheSegmentsAccessAcl) {
  struct Case {
    const char* what;
    const char* segmentAcl;  // nullptr: none, only the mode
    mode_t mode;             // the segment's mode afterwards, mask included
  };
  const Case cases[] = {
      {"group denied, a named user through the mask", "u::rw-,u:65534:r--,g::---,m::r--,o::---",
       0640},
      {"no ACL", nullptr, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string seg = d / kSeg0At1, bak = seg + ".broken";
    WriteFile(seg, Cat({FrameA(), Hex("01")}));
    ASSERT_EQ(::chmod(seg.c_str(), 0640), 0);
    // Another user's entry in the directory's default ACL.
    if (std::system(("setfacl -d -m u:65533:rwx,o::r-x " + d.path() + " 2>/dev/null").c_str()) !=
        0) {
      GTEST_SKIP() << "setfacl fails on " << d.path() << ": no ACLs on this file system";
    }
    if (c.segmentAcl != nullptr) {
      ASSERT_EQ(std::system(("setfacl --set " + std::string(c.segmentAcl) + " " + seg).c_str()), 0);
    }
    const std::optional<std::string> want = AccessAcl(seg);
    EXPECT_EQ(want.has_value(), c.segmentAcl != nullptr);
    ASSERT_TRUE(Repair(d.path()));
    EXPECT_EQ(AccessAcl(bak), want);
    struct stat st {};
    ASSERT_EQ(::stat(bak.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    ASSERT_EQ(::stat(seg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  log->Take();
}

// The backup goes only where no other user could rename it away before
// the cut or put a file of his own there for an undo: the WAL directory or
// --backup-dir, owned by the segment's owner or root, and writable by
// nobody else unless sticky. The repair and its inspection refuse alike.
TEST_F(RepairTest, TheBackupsPlaceMustBeItsOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to another user";
  const Bytes torn = Cat({FrameA(), Hex("01")});
  struct Case {
    const char* what;
    bool elsewhere;  // the place is --backup-dir, not the WAL directory
    mode_t mode;
    uid_t owner;
    std::string why;  // empty: the repair cuts
  };
  const std::vector<Case> cases = {
      {"the WAL directory, private", false, 0700, 0, ""},
      {"the WAL directory, group-writable", false, 0770, 0,
       "may be written by other users (mode 0770) and has no sticky bit"},
      {"the WAL directory, world-writable and sticky", false, 01777, 0, ""},
      {"the WAL directory, another user's", false, 0755, 65534,
       "belongs to user nobody (uid 65534), not to the segment's owner or root"},
      {"--backup-dir, private", true, 0700, 0, ""},
      {"--backup-dir, world-writable", true, 0777, 0,
       "may be written by other users (mode 0777) and has no sticky bit"},
      {"--backup-dir, other-writable", true, 0703, 0,
       "may be written by other users (mode 0703) and has no sticky bit"},
      {"--backup-dir, sticky but another user's", true, 01777, 65534,
       "belongs to user nobody (uid 65534), not to the segment's owner or root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const std::string wal = root / "wal", other = root / "bak";
    ASSERT_EQ(::mkdir(wal.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    const std::string place = c.elsewhere ? other : wal;
    ASSERT_EQ(::chown(place.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(place.c_str(), c.mode), 0);
    const std::string seg = fmt::format("{}/{}", wal, kSeg0At1);
    const std::string backup = fmt::format("{}/{}.broken", place, kSeg0At1);
    WriteFile(seg, torn);
    repairOptions opts;
    if (c.elsewhere) opts.backupDir = other;
    const repairPlan seen = planRepair(wal, platform::PosixFileSystem(), planMode::inspect, opts);
    const repairReport r = Repair(wal, platform::PosixFileSystem(), opts);
    const auto logs = log->Take();
    if (c.why.empty()) {
      EXPECT_EQ(seen.action, verdict::cut);
      EXPECT_TRUE(r.repaired);
      EXPECT_EQ(ReadFile(backup), torn);
      continue;
    }
    EXPECT_EQ(seen.why, refusal::backup);
    EXPECT_FALSE(r.repaired);
    EXPECT_EQ(r.plan.why, refusal::backup);
    EXPECT_EQ(seen.errors, r.plan.errors);
    ASSERT_EQ(r.plan.errors.size(), 2u);
    EXPECT_EQ(r.plan.errors[0],
              fmt::format("could not repair {}, the backup would not be safe: {} {}; nothing was "
                          "changed",
                          seg, place, c.why));
    EXPECT_NE(r.plan.errors[1].find("or give --backup-dir DIR"), std::string::npos);
    EXPECT_EQ(ReadFile(seg), torn);
    EXPECT_FALSE(Exists(backup));
  }
}

// An inspection while the repair holds its lease neither waits for it nor
// breaks it, at whichever step it comes: it finds the lease in the kernel's
// lock table, says the segment is busy without opening it, and the repair
// goes on: one backup, one cut.
TEST_F(RepairTest, InspectionDuringARepairSaysBusy) {
  const Bytes torn = Cat({FrameA(), Hex("01")});
  const struct {
    FsOp op;
    const char* suffix;
  } steps[] = {{FsOp::kCopy, kSeg0At1.c_str()},
               {FsOp::kSync, ".broken"},
               {FsOp::kLink, ".broken"},
               {FsOp::kSyncDir, ""},
               {FsOp::kTruncate, kSeg0At1.c_str()}};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(platform::FsOpName(step.op)));
    TempDir d;
    WriteFile(d / kSeg0At1, torn);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    platform::FaultFileSystem inspecting(platform::PosixFileSystem());
    repairPlan seen;
    fs.Before(step.op, step.suffix, 1,
              [&] { seen = planRepair(d.path(), inspecting, planMode::inspect); });
    EXPECT_TRUE(Repair(d.path(), fs));
    EXPECT_EQ(seen.why, refusal::busy);
    EXPECT_EQ(seen.errors,
              (std::vector<std::string>{
                  fmt::format("could not repair {}, busy: a repair is running (pid {}); nothing "
                              "was changed",
                              d / kSeg0At1, ::getpid()),
                  "the repair is blocked, the log's bytes are not at fault: let the other run "
                  "finish, then run again"}));
    EXPECT_EQ(seen.holder, ::getpid());
    // Not opened at all, not even for reading.
    EXPECT_EQ(inspecting.CallsOf(FsOp::kOpenReadOnly), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(d / kSeg0At1), FrameA());
    EXPECT_EQ(ReadFile(d / (kSeg0At1 + ".broken")), torn);
    EXPECT_EQ(EntriesOrEmpty(d.path()), (std::vector<std::string>{kSeg0At1, kSeg0At1 + ".broken"}));
    EXPECT_EQ(fs.CallsOf(FsOp::kCreate).size(), 1u);
    EXPECT_EQ(fs.CallsOf(FsOp::kCopy).size(), 1u);
    log->Take();
  }
}

TEST_F(RepairTest, SegmentLockedByThisProcessElsewhereIsLeftAlone) {
  const Bytes torn = Cat({FrameA(), Hex("01")});
  WriteFile(seg(), torn);
  int fd = ::open(seg().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(Repair(dir.path()));
  EXPECT_EQ(log->Take(), (std::vector<LogRecord>{Err("could not repair " + seg() +
                                                     ", file already locked; nothing was changed"),
                                                 Blocked("stop the process that uses the WAL")}));
  EXPECT_EQ(ReadFile(seg()), torn);
  EXPECT_FALSE(Exists(bak()));
  ::close(fd);
  EXPECT_TRUE(Repair(dir.path()));
}

// Each step fails in turn; afterwards the result, the last log line and
// both files are checked. No failure leaves a partial backup or any other
// new entry behind.
TEST_F(RepairTest, InjectedFailures) {
  const Bytes torn = Cat({FrameA(), FrameB(), Hex("01 02 03")});
  const Bytes cut = Cat({FrameA(), FrameB()});
  const platform::Error eio = platform::Error::FromErrno("read x", EIO);
  const std::string discarded = "; the partial backup was discarded and nothing was changed";
  const std::string removed =
      "the backup made was removed again, as the segment still holds all of its bytes";
  struct Case {
    const char* what;
    std::function<void(platform::FaultFileSystem&)> arm;
    std::string message;  // the last ERROR line; D, P and B stand for the paths
    bool backup;          // a complete backup exists afterwards
    bool segmentCut = false;
  };
  const std::vector<Case> cases = {
      {"open directory", [](auto& fs) { fs.FailOn(FsOp::kOpenDir); },
       "could not repair D (injected fault)" + kNothing, false},
      {"list directory", [](auto& fs) { fs.FailOn(FsOp::kReadDir); },
       "could not repair D (injected fault)" + kNothing, false},
      {"open segment", [](auto& fs) { fs.FailOn(FsOp::kOpenReadWrite); },
       "could not repair D (injected fault)" + kNothing, false},
      {"find holders where the kernel cannot tell",
       [](auto& fs) {
         fs.FailOn(FsOp::kLease, kSeg0At1, 1, platform::Error::FromErrno("lease", EINVAL));
         fs.FailOn(FsOp::kHolders);
       },
       "could not repair P, failed to find the processes that use it (injected fault)" + kNothing,
       false},
      {"lock", [](auto& fs) { fs.FailOn(FsOp::kLock); },
       "could not repair P, failed to lock file (injected fault)" + kNothing, false},
      {"hold the lease", [](auto& fs) { fs.FailOn(FsOp::kLease, kSeg0At1, 2); },
       "could not repair P, failed to lease file (injected fault)" + kNothing, false},
      {"size", [](auto& fs) { fs.FailOn(FsOp::kStat, kSeg0At1); },
       "could not repair P, failed to read file (injected fault)" + kNothing, false},
      {"read segment", [&](auto& fs) { fs.FailOn(FsOp::kRead, kSeg0At1, 1, eio); },
       "P could not be read to its end; nothing was changed; check the disk and the kernel log",
       false},
      {"directory flags", [](auto& fs) { fs.FailOn(FsOp::kEntryFlags); },
       "could not repair P, failed to create backup file (injected fault)" + kNothing, false},
      {"look at the backup path", [](auto& fs) { fs.FailOn(FsOp::kStatEntry); },
       "could not repair P, failed to create backup file (injected fault)" + kNothing, false},
      {"free space", [](auto& fs) { fs.FailOn(FsOp::kFreeSpace); },
       "could not repair P, failed to create backup file (injected fault)" + kNothing, false},
      {"free inodes", [](auto& fs) { fs.FailOn(FsOp::kFreeInodes); },
       "could not repair P, failed to create backup file (injected fault)" + kNothing, false},
      {"create backup", [](auto& fs) { fs.FailOn(FsOp::kCreate); },
       "could not repair P, failed to create backup file (injected fault)" + kNothing, false},
      {"ACL of the segment", [](auto& fs) { fs.FailOn(FsOp::kGetAcl); },
       "could not repair P, failed to read the ACL of the segment (injected fault)" + kNothing,
       false},
      {"ACL of the backup", [](auto& fs) { fs.FailOn(FsOp::kSetAcl); },
       "could not repair P, failed to create backup file (injected fault)" + discarded, false},
      {"backup mode", [](auto& fs) { fs.FailOn(FsOp::kChmod); },
       "could not repair P, failed to create backup file (injected fault)" + discarded, false},
      {"seek", [](auto& fs) { fs.FailOn(FsOp::kSeek); },
       "could not repair P, failed to read file (injected fault)" + discarded, false},
      {"copy", [](auto& fs) { fs.FailOn(FsOp::kCopy); },
       "could not repair P, failed to copy file (injected fault)" + discarded, false},
      {"read during copy", [&](auto& fs) { fs.FailOn(FsOp::kRead, kSeg0At1, 2, eio); },
       "could not repair P, failed to copy file (read x: Input/output error)" + discarded, false},
      {"write during copy", [](auto& fs) { fs.FailOn(FsOp::kWrite, ".broken"); },
       "could not repair P, failed to copy file (injected fault)" + discarded, false},
      {"short write during copy", [](auto& fs) { fs.ShortWriteOn(".broken", 7); },
       "could not repair P, failed to copy file (short write)" + discarded, false},
      {"disk full during copy",
       [](auto& fs) {
         fs.FailOn(FsOp::kWrite, ".broken", 1, platform::Error::FromErrno("write", ENOSPC));
       },
       "could not repair P, failed to copy file (write: No space left on device)" + discarded,
       false},
      {"size of the copy", [](auto& fs) { fs.FailOn(FsOp::kStat, ".broken"); },
       "could not repair P, failed to copy file (injected fault)" + discarded, false},
      {"sync backup", [](auto& fs) { fs.FailOn(FsOp::kSync, ".broken"); },
       "could not repair P, failed to sync backup file (injected fault)" + discarded, false},
      {"name the backup", [](auto& fs) { fs.FailOn(FsOp::kLink); },
       "could not repair P, failed to create backup file (injected fault)" + discarded, false},
      {"check the name", [](auto& fs) { fs.FailOn(FsOp::kStatEntry, ".broken", 2); },
       "could not repair P, failed to create backup file (B is not the copy just made); nothing "
       "was cut",
       true},
      {"sync directory", [](auto& fs) { fs.FailOn(FsOp::kSyncDir); },
       "could not repair P, failed to sync backup file (injected fault); nothing was cut; " +
           removed,
       false},
      {"size of the segment opened for writing",
       [](auto& fs) { fs.FailOn(FsOp::kStat, kSeg0At1, 2); },
       "could not repair P, failed to read file (injected fault)" + kNothing, false},
      {"truncate", [](auto& fs) { fs.FailOn(FsOp::kTruncate, kSeg0At1); },
       "could not repair P, failed to truncate file (injected fault); the segment is unchanged; " +
           removed,
       false},
      {"sync segment", [](auto& fs) { fs.FailOn(FsOp::kSync, kSeg0At1); },
       "could not repair P, failed to sync file (injected fault); the cut may not be on stable "
       "storage; the backup is in B",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    std::string path = d / kSeg0At1, backup = path + ".broken";
    WriteFile(path, torn);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    c.arm(fs);
    EXPECT_FALSE(Repair(d.path(), fs));
    EXPECT_EQ(ReadFile(path), c.segmentCut ? cut : torn);
    if (c.backup) {
      EXPECT_EQ(ReadFile(backup), torn);
      EXPECT_EQ(EntriesOrEmpty(d.path()),
                (std::vector<std::string>{kSeg0At1, kSeg0At1 + ".broken"}));
    } else {
      EXPECT_EQ(EntriesOrEmpty(d.path()), std::vector<std::string>{kSeg0At1});
    }
    std::string want = c.message;
    for (auto [from, to] : {std::pair<std::string, std::string>{" D ", " " + d.path() + " "},
                            {" P,", " " + path + ","},
                            {"P could", path + " could"},
                            {"(B ", "(" + backup + " "},
                            {"in B", "in " + backup}}) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    auto logs = log->Take();
    ASSERT_FALSE(logs.empty());
    // A refusal of the plan closes with its kind and the next step (the
    // plan's own table checks those).
    if (logs.back().text.starts_with("the repair is blocked, ")) logs.pop_back();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), Err(want));
    // Every file opened was closed: the segment's read-only descriptor
    // before it is opened for writing, the backup before the segment.
    auto closes = fs.CallsOf(FsOp::kClose);
    if (!fs.CallsOf(FsOp::kCreate).empty() && std::string(c.what) != "create backup") {
      EXPECT_EQ(closes, (std::vector<std::string>{path, backup, path}));
    }
  }
}

// A failure after an earlier backup was moved aside says where it went:
// something has changed, though not the segment.
TEST_F(RepairTest, FailureAfterTheEarlierBackupMovedSaysWhereItWent) {
  const Bytes torn = Cat({FrameA(), Hex("01")}), old = Hex("6f 6c 64");
  struct Case {
    const char* what;
    FsOp op;
    const char* after;  // the end of the ERROR line, after "(injected fault); "; {0}: the backup
    const char* earlierAt;  // where the earlier backup is afterwards, after the backup's name
  };
  // A backup named but then removed again (the segment still holds it
  // all) gives the earlier one its name back.
  const Case cases[] = {
      {"naming the copy", FsOp::kLink,
       "the partial backup was discarded; the segment is unchanged, and the earlier backup {0} "
       "was moved to {0}.1",
       ".1"},
      {"flushing the directory", FsOp::kSyncDir,
       "nothing was cut; the backup made was removed again, as the segment still holds all of its "
       "bytes",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string path = d / kSeg0At1, backup = path + ".broken";
    WriteFile(path, torn);
    WriteFile(backup, old);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    fs.FailOn(c.op);
    EXPECT_FALSE(Repair(d.path(), fs));
    EXPECT_EQ(ReadFile(path), torn);
    EXPECT_EQ(ReadFile(backup + c.earlierAt), old);
    EXPECT_EQ(EntriesOrEmpty(d.path()),
              (std::vector<std::string>{kSeg0At1, kSeg0At1 + ".broken" + c.earlierAt}));
    const auto logs = log->Take();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), Err(fmt::format("could not repair {}, {} (injected fault); {}", path,
                                           c.op == FsOp::kLink ? "failed to create backup file"
                                                               : "failed to sync backup file",
                                           fmt::format(fmt::runtime(c.after), backup))));
  }
}

// The backup, named and with its directory entry on stable storage,
// exists before the segment is cut, and the cut is flushed after it.
TEST_F(RepairTest, DurabilityOrder) {
  WriteFile(seg(), Cat({FrameA(), Hex("01")}));
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  ASSERT_TRUE(Repair(dir.path(), fs));
  std::vector<std::string> changes;
  for (const auto& call : fs.calls()) {
    for (const char* op : {"create ", "chown ", "setacl ", "chmod ", "seek ", "copy ", "sync ",
                           "link ", "rename ", "syncdir ", "truncate ", "lock ", "lease "}) {
      if (call.starts_with(op)) changes.push_back(call);
    }
  }
  // The lease: probed on the read-only descriptor, then held from after
  // the lock until the cut is flushed.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "lease " + seg(), "lock " + seg(), "lease " + seg(), "create " + bak(),
                         "chown " + bak(), "setacl " + bak(), "chmod " + bak(), "seek " + seg(),
                         "copy " + seg(), "sync " + bak(), "link " + bak(), "syncdir " + dir.path(),
                         "truncate " + seg(), "sync " + seg(), "lease " + seg()}));
}

// With the backup in another directory, that directory's entry is the one
// flushed before the cut, and the WAL directory is not written at all.
TEST_F(RepairTest, DurabilityOrderWithABackupDirectory) {
  TempDir other;
  WriteFile(seg(), Cat({FrameA(), Hex("01")}));
  WriteFile(other / (kSeg0At1 + ".broken"), Hex("02"));
  const std::string b = other / (kSeg0At1 + ".broken");
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  const repairReport r = Repair(dir.path(), fs, repairOptions{.backupDir = other.path()});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.repaired);
  EXPECT_EQ(r.earlierMovedTo, b + ".1");
  std::vector<std::string> changes;
  for (const auto& call : fs.calls()) {
    for (const char* op : {"create ", "chown ", "chmod ", "copy ", "sync ", "link ", "rename ",
                           "syncdir ", "truncate ", "statfs "}) {
      if (call.starts_with(op)) changes.push_back(call);
    }
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "statfs " + other.path(), "create " + b, "chown " + b, "chmod " + b,
                         "copy " + seg(), "sync " + b,
                         "rename " + other.path() + "/" + kSeg0At1 + ".broken.1", "link " + b,
                         "syncdir " + other.path(), "truncate " + seg(), "sync " + seg()}));
  EXPECT_EQ(ReadFile(b), Cat({FrameA(), Hex("01")}));
  EXPECT_EQ(ReadFile(b + ".1"), Hex("02"));
  EXPECT_EQ(EntriesOrEmpty(dir.path()), std::vector<std::string>{kSeg0At1});
}

// A child that changes the file at `path` the moment it can: its open or
// truncation waits while the repair holds its lease. Returns once the
// kernel shows the lease being broken, i.e. once the child waits.
pid_t ChangeFromChild(const std::string& path, const std::function<void(const std::string&)>& f) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      f(path);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  // "LEASE  BREAKING  ..." names the file as major:minor:inode.
  const std::string ino = fmt::format(":{} ", st.st_ino);
  for (;;) {
    const Bytes locks = ReadFile("/proc/locks");
    const std::string text(reinterpret_cast<const char*>(locks.data()), locks.size());
    size_t at = 0;
    bool breaking = false;
    while (!breaking && (at = text.find("BREAKING", at)) != std::string::npos) {
      const size_t end = text.find('\n', at);
      breaking = text.substr(at, end - at).find(ino) != std::string::npos;
      at = end;
    }
    if (breaking) return pid;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;  // it did not wait at all
    ::usleep(1000);
  }
}

// Another process changes the segment between two steps. It has to wait
// for the repair's lease, so nothing it writes can land behind a cut: the
// repair sees the lease broken, cuts nothing and lets it go on.
TEST_F(RepairTest, SegmentChangedDuringRepair) {
  const Bytes torn = Cat({FrameA(), FrameB(), Hex("01 02 03")});
  const Bytes more = Hex("41 42 43 44");
  const auto append = [&](const std::string& p) { testing::AppendFile(p, more); };
  const auto shrink = [](const std::string& p) {
    if (::truncate(p.c_str(), 30) != 0) throw std::runtime_error("truncate");
  };
  const std::string discarded =
      "segment changed during repair (opened by another process); the partial backup was "
      "discarded and nothing was changed";
  const std::string removed =
      "nothing was cut; the backup made was removed again, as the segment still holds all of its "
      "bytes";
  struct Case {
    const char* what;
    FsOp op;  // the change starts right before the first such call on the segment
    std::function<void(const std::string&)> change;
    Bytes after;       // the segment afterwards
    std::string line;  // the end of the last ERROR line, after "could not repair P, "
    bool backupLeft;   // the backup stays: the segment no longer holds its bytes
  };
  // The copy stops at the open; after the copy, a backup that the segment
  // still holds in full is removed again, and only one that it does not is
  // kept.
  const std::vector<Case> cases = {
      {"appended to during the scan", FsOp::kRead, append, Cat({torn, more}), discarded, false},
      {"shrunk before the copy", FsOp::kSeek, shrink, Cut(torn, 30), discarded, false},
      {"appended to after the copy", FsOp::kSync, append, Cat({torn, more}),
       "segment changed during repair (size 41 then 45); " + removed, false},
      {"appended to right before the cut", FsOp::kTruncate, append, Cat({torn, more}),
       "segment changed during repair (size 41 then 45); " + removed, false},
      {"shrunk right before the cut", FsOp::kTruncate, shrink, Cut(torn, 30),
       "segment changed during repair (size 41 then 30); nothing was cut; the backup is in B",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string path = d / kSeg0At1, backup = path + ".broken";
    WriteFile(path, torn);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    const std::string suffix = c.op == FsOp::kSync ? ".broken" : kSeg0At1;
    pid_t child = -1;
    fs.Before(c.op, suffix, 1, [&] { child = ChangeFromChild(path, c.change); });
    EXPECT_FALSE(Repair(d.path(), fs));
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(path), c.after);
    if (c.backupLeft) {
      EXPECT_EQ(ReadFile(backup), torn);
    } else {
      EXPECT_EQ(EntriesOrEmpty(d.path()), std::vector<std::string>{kSeg0At1});
    }
    std::string want = "could not repair " + path + ", " + c.line;
    if (auto at = want.find("in B"); at != std::string::npos) want.replace(at, 4, "in " + backup);
    EXPECT_EQ(log->Take().back(), Err(want));
  }
}

// Where the kernel cannot lease the segment, its size and change time are
// still compared right before the cut.
TEST_F(RepairTest, SegmentChangedWithoutALease) {
  const Bytes torn = Cat({FrameA(), FrameB(), Hex("01 02 03")});
  TempDir d;
  const std::string path = d / kSeg0At1, backup = path + ".broken";
  WriteFile(path, torn);
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  fs.FailOn(FsOp::kLease, kSeg0At1, 1, platform::Error::FromErrno("lease " + path, EINVAL));
  fs.Before(FsOp::kTruncate, kSeg0At1, 1, [&] { testing::AppendFile(path, Hex("41 42 43 44")); });
  EXPECT_FALSE(Repair(d.path(), fs));
  EXPECT_EQ(ReadFile(path), Cat({torn, Hex("41 42 43 44")}));
  // The segment still holds every byte of the backup, which goes again.
  EXPECT_FALSE(Exists(backup));
  const auto lines = log->Take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(),
            Err("could not repair " + path +
                ", segment changed during repair (size 41 then 45); nothing was cut; the backup "
                "made was removed again, as the segment still holds all of its bytes"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogRecord& r) {
    return r.level == scriv::WARNING &&
           r.text.starts_with("could not ask the kernel whether another process uses " + path);
  }));
}

// The directory is swapped for a symbolic link to another WAL directory
// once the repair has begun: every later step still acts on the directory
// that was opened, and the other one is not touched.
TEST_F(RepairTest, DirectorySwappedDuringRepair) {
  const Bytes torn = Cat({FrameA(), Hex("01")});
  TempDir root;
  const std::string wal = root / "wal", moved = root / "moved", other = root / "other";
  ASSERT_EQ(::mkdir(wal.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  WriteFile(wal + "/" + kSeg0At1, torn);
  WriteFile(other + "/" + kSeg0At1, torn);
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  fs.Before(FsOp::kOpenReadWrite, kSeg0At1, 1, [&] {
    ASSERT_EQ(::rename(wal.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), wal.c_str()), 0);
  });
  EXPECT_TRUE(Repair(wal, fs));
  EXPECT_EQ(ReadFile(moved + "/" + kSeg0At1), FrameA());
  EXPECT_EQ(ReadFile(moved + "/" + kSeg0At1 + ".broken"), torn);
  EXPECT_EQ(ReadFile(other + "/" + kSeg0At1), torn);
  EXPECT_EQ(EntriesOrEmpty(other), std::vector<std::string>{kSeg0At1});
  log->Take();
}

// Where no lease can be held, the cut goes by the size and change time
// taken at the scan: a write in place that keeps the size, or a chmod,
// between the scan and the cut still stops it.
TEST_F(RepairTest, WithoutALeaseAChangeAtTheSameSizeStopsTheCut) {
  const Bytes torn = Cat({FrameA(), Hex("01 02 03")});
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"a write in place at the same size",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "x", 1, 20), 1);
         ::close(fd);
       }},
      {"a chmod", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string path = d / kSeg0At1;
    WriteFile(path, torn);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    fs.FailOn(FsOp::kLease, kSeg0At1, 1, platform::Error::FromErrno("lease " + path, EINVAL));
    fs.ScopeAs([](platform::UseScope& s) { s.noLeaseAnswer = EINVAL; });
    Bytes changed;
    fs.Before(FsOp::kTruncate, kSeg0At1, 1, [&] {
      c.change(path);
      changed = ReadFile(path);
    });
    EXPECT_FALSE(Repair(d.path(), fs));
    EXPECT_EQ(fs.CallsOf(FsOp::kTruncate).size(), 1u);
    EXPECT_EQ(ReadFile(path), changed);
    EXPECT_EQ(changed.size(), torn.size());
    // The backup stays where the segment lost bytes it holds; a run that cut
    // nothing removes it where the segment still holds every byte.
    if (changed == torn) {
      EXPECT_FALSE(Exists(path + ".broken"));
    } else {
      EXPECT_EQ(ReadFile(path + ".broken"), torn);
    }
    EXPECT_TRUE(log->Take().back().text.starts_with("could not repair " + path +
                                                    ", segment changed during repair (size"));
  }
}

TEST(ScanSegment, VisitsFramesWithOffsetsAndChain) {
  init();
  Bytes seg = Cat({FrameA(), FrameB(), Hex("01")});
  platform::MemoryReader r(seg);
  decoder d(r);
  std::vector<std::tuple<int64_t, int64_t, uint32_t>> seen;
  auto res =
      scanSegment(d, [&](const frameInfo& f) { seen.emplace_back(f.offset, f.length, f.chain); });
  EXPECT_EQ(res.err, platform::ErrUnexpectedEndOfInput);
  EXPECT_EQ(res.n, 38);
  EXPECT_EQ(res.records, 2);
  EXPECT_EQ(seen, (std::vector<std::tuple<int64_t, int64_t, uint32_t>>{{0, 11, 0xC1D04330u},
                                                                       {19, 11, 0xE2A22936u}}));
}

}  // namespace
}  // namespace wal
