#include "wal/plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "platform/fault_fs.h"
#include "platform/test_child.h"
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
using testing::Cut;
using testing::FrameA;
using testing::FrameB;
using testing::Hex;
using testing::TempDir;
using testing::WriteFile;

const std::string kSeg = "0000000000000000-0000000000000001.wal";
const std::string kBlocked = "the repair is blocked, the log's bytes are not at fault: ";
const std::string kAgain = ", then run again";
const std::string kNothing = "; nothing was changed";

// Another process that holds a flock on a file until this object goes.
class Locker : public platform::HoldingChild {
 public:
  explicit Locker(const std::string& path)
      : HoldingChild([&](int) {
          const int fd = ::open(path.c_str(), O_RDONLY);
          return platform::childSetup{fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0};
        }) {}
  bool ok() const { return state() == 1; }
};

// Sets or clears an inode flag (FS_IMMUTABLE_FL, FS_APPEND_FL).
bool SetFlag(const std::string& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | flag : flags & ~flag;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// The search goes on behind each replacement: a temporary directory's
// name may itself hold "D/" or " D".
std::string Fill(std::string s, const std::string& dir) {
  for (size_t at = 0; (at = s.find("D/", at)) != std::string::npos; at += dir.size()) {
    s.replace(at, 1, dir);
  }
  for (size_t at = 0; (at = s.find(" D", at)) != std::string::npos; at += 1 + dir.size()) {
    s.replace(at + 1, 1, dir);
  }
  return s;
}

class PlanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init(); }
  void SetUp() override { testing::LogCapture::Install(); }
};

// Each refusal, in both modes: its kind, what it means for the operator,
// and the same lines, the last of which says whether the bytes are at
// fault and what to do next. D stands for the directory, P for the segment.
TEST_F(PlanTest, RefusalsInBothModes) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 5)});
  const std::string P = "D/" + kSeg;
  const std::string damage = P +
                             " is damaged: this is not a torn tail, and nothing was changed; "
                             "restore this node from a replica or a snapshot";
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    refusal why;
    outcome out;
    std::vector<std::string> lines;
    std::string sub = {};  // the directory below the temporary one
  };
  auto segment = [](const Bytes& b) { return [b](const TempDir& t) { WriteFile(t / kSeg, b); }; };
  const std::vector<Case> cases = {
      {"no such directory",
       [](const TempDir&) {},
       refusal::noDirectory,
       outcome::blocked,
       {"could not repair D (open D: No such file or directory)" + kNothing,
        kBlocked + "give the path of the directory that holds the WAL's .wal segments" + kAgain},
       "missing"},
      {"not a directory",
       [](const TempDir& t) { WriteFile(t / "file", {}); },
       refusal::noDirectory,
       outcome::blocked,
       {"could not repair D (open D: Not a directory)" + kNothing,
        kBlocked + "give the path of the directory that holds the WAL's .wal segments" + kAgain},
       "file"},
      {"no segment",
       [](const TempDir& t) { WriteFile(t / "notes", {}); },
       refusal::noSegment,
       outcome::blocked,
       {"could not repair D (wal: file not found)",
        kBlocked +
            "D holds no segment: give the path of the directory that holds the WAL's .wal "
            "segments" +
            kAgain}},
      {"segments one level down",
       [](const TempDir& t) {
         for (const char* sub : {"a", "b", "c"}) ASSERT_EQ(::mkdir((t / sub).c_str(), 0700), 0);
         WriteFile(t / ("a/" + kSeg), FrameA());
         WriteFile(t / ("c/" + kSeg), FrameA());
         WriteFile(t / "b/1-0.wal", FrameA());  // not a name the store writes
       },
       refusal::noSegment,
       outcome::blocked,
       {"could not repair D (wal: file not found)",
        kBlocked + "D holds no segment, did you mean D/a or D/c? Give that path" + kAgain}},
      {"a stray name sorts last",
       [&](const TempDir& t) {
         WriteFile(t / kSeg, torn);
         WriteFile(t / "1-0.wal", {});
       },
       refusal::nonCanonical,
       outcome::blocked,
       {"could not repair D, the entry 1-0.wal sorts last but is not a segment name of the form "
        "%016x-%016x.wal" +
            kNothing,
        kBlocked + "move 1-0.wal out of D if it is not a segment" + kAgain}},
      {"the last segment is a directory",
       [](const TempDir& t) { ASSERT_EQ(::mkdir((t / kSeg).c_str(), 0700), 0); },
       refusal::cannotOpen,
       outcome::blocked,
       {"could not repair D (open " + P + ": Is a directory)" + kNothing,
        kBlocked + P + " is not a regular file: move " + kSeg + " out of D if it is not a segment" +
            kAgain}},
      {"damaged",
       segment(Cat({FrameB(), Hex("01")})),
       refusal::damaged,
       outcome::damaged,
       {"could not repair error (walpb: crc mismatch) in " + P + " at offset 0", damage}},
      {"the backup path is a directory",
       [&](const TempDir& t) {
         WriteFile(t / kSeg, torn);
         ASSERT_EQ(::mkdir((t / (kSeg + ".broken")).c_str(), 0700), 0);
       },
       refusal::backup,
       outcome::blocked,
       {"could not repair " + P + ", failed to create backup file (" + P +
            ".broken is a directory)" + kNothing,
        kBlocked + "move " + P + ".broken out of D" + kAgain}},
  };
  for (const auto& c : cases) {
    for (planMode mode : {planMode::repair, planMode::inspect}) {
      SCOPED_TRACE(std::string(c.what) + (mode == planMode::repair ? ", repair" : ", inspect"));
      TempDir t;
      c.setup(t);
      const std::string dir = c.sub.empty() ? t.path() : t / c.sub;
      const repairPlan p = planRepair(dir, platform::PosixFileSystem(), mode).plan;
      EXPECT_EQ(p.action, verdict::refuse);
      EXPECT_EQ(p.why, c.why);
      EXPECT_EQ(outcomeOf(p), c.out);
      std::vector<std::string> want;
      for (const auto& l : c.lines) want.push_back(Fill(l, dir));
      EXPECT_EQ(p.errors, want);
    }
  }
}

// What only another process or the kernel can make: a lock held, an
// immutable segment, a read failure. Both modes refuse alike.
TEST_F(PlanTest, OutsideCausesInBothModes) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 5)});
  for (planMode mode : {planMode::repair, planMode::inspect}) {
    SCOPED_TRACE(mode == planMode::repair ? "repair" : "inspect");
    {
      TempDir t;
      WriteFile(t / kSeg, torn);
      Locker locker(t / kSeg);
      ASSERT_TRUE(locker.ok());
      const repairPlan p = planRepair(t.path(), platform::PosixFileSystem(), mode).plan;
      const std::string who = "pid " + std::to_string(locker.pid()) + " (wal_test)";
      EXPECT_EQ(p.why, refusal::inUse);
      EXPECT_EQ(outcomeOf(p), outcome::blocked);
      EXPECT_EQ(p.holder, locker.pid());
      EXPECT_EQ(p.holderName, who);
      EXPECT_EQ(
          p.errors,
          (std::vector<std::string>{
              fmt::format("could not repair {}, file already locked (flock held by {}){}", t / kSeg,
                          who, kNothing),
              fmt::format("{}stop {}, the process that uses the WAL{}", kBlocked, who, kAgain)}));
    }
    {
      TempDir t;
      WriteFile(t / kSeg, torn);
      if (!SetFlag(t / kSeg, FS_IMMUTABLE_FL, true)) {
        ADD_FAILURE() << "cannot set the immutable attribute here";
      } else {
        const repairPlan p = planRepair(t.path(), platform::PosixFileSystem(), mode).plan;
        EXPECT_TRUE(SetFlag(t / kSeg, FS_IMMUTABLE_FL, false));
        EXPECT_EQ(p.why, refusal::readOnly);
        EXPECT_EQ(outcomeOf(p), outcome::blocked);
        EXPECT_EQ(p.errors,
                  (std::vector<std::string>{
                      fmt::format("could not repair {0} (open {1}: Operation not permitted); {1} "
                                  "has the immutable attribute{2}",
                                  t.path(), t / kSeg, kNothing),
                      fmt::format("{}clear it (chattr -i {}) if nothing else needs it{}", kBlocked,
                                  t / kSeg, kAgain)}));
      }
    }
    {
      TempDir t;
      WriteFile(t / kSeg, torn);
      platform::FaultFileSystem fs(platform::PosixFileSystem());
      fs.FailOn(FsOp::kRead, kSeg, 1, platform::Error::FromErrno("read x", EIO));
      const repairPlan p = planRepair(t.path(), fs, mode).plan;
      EXPECT_EQ(p.why, refusal::unreadable);
      EXPECT_EQ(outcomeOf(p), outcome::damaged);
      ASSERT_TRUE(p.scan);
      EXPECT_EQ(p.scan->state, segmentState::unreadable);
    }
  }
}

// The inspection asks the kernel whether the repair's operations would be
// allowed; run as a user who lacks the access, it refuses as the repair
// does, and names whom to run as.
TEST_F(PlanTest, AccessChecksAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's ids";
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 5)});
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* what;
    mode_t dirMode;
    uid_t segOwner;
    mode_t segMode;
    refusal why;
    std::vector<std::string> lines;  // D for the directory, P for the segment, T for its parent
    mode_t parentMode = 0755;
  };
  const std::string P = "D/" + kSeg;
  const std::vector<Case> cases = {
      {"segment not writable",
       0755,
       0,
       0644,
       refusal::permission,
       {"could not repair D (open " + P + ": Permission denied)" + kNothing,
        kBlocked + "run as the owner of " + P + ", user root (uid 0), or as root" + kAgain}},
      {"directory not writable",
       0755,
       kNobody,
       0644,
       refusal::permission,
       {"could not repair " + P + ", failed to create backup file (access D: Permission denied)" +
            kNothing,
        kBlocked + "run as the owner of D, user root (uid 0), or as root" + kAgain}},
      {"directory not readable",
       0700,
       kNobody,
       0644,
       refusal::permission,
       {"could not repair D (open D: Permission denied)" + kNothing,
        kBlocked + "run as the owner of D, user root (uid 0), or as root" + kAgain}},
      // The directory above is what keeps the user out: the advice names it.
      {"parent not searchable",
       0755,
       kNobody,
       0644,
       refusal::permission,
       {"could not repair D (open D: Permission denied)" + kNothing,
        kBlocked + "run as the owner of {T}, user root (uid 0), or as root" + kAgain},
       0700},
  };
  for (const auto& c : cases) {
    for (planMode mode : {planMode::repair, planMode::inspect}) {
      SCOPED_TRACE(std::string(c.what) + (mode == planMode::repair ? ", repair" : ", inspect"));
      TempDir t;
      ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
      const std::string dir = t / "wal";
      ASSERT_EQ(::mkdir(dir.c_str(), c.dirMode), 0);
      const std::string seg = t / ("wal/" + kSeg);
      WriteFile(seg, torn);
      ASSERT_EQ(::chown(seg.c_str(), c.segOwner, c.segOwner), 0);
      ASSERT_EQ(::chmod(seg.c_str(), c.segMode), 0);
      ASSERT_EQ(::chmod(t.path().c_str(), c.parentMode), 0);
      ASSERT_EQ(::setegid(kNobody), 0);
      ASSERT_EQ(::seteuid(kNobody), 0);
      const repairPlan p = planRepair(dir, platform::PosixFileSystem(), mode).plan;
      ASSERT_EQ(::seteuid(0), 0);
      ASSERT_EQ(::setegid(0), 0);
      ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
      EXPECT_EQ(p.why, c.why);
      EXPECT_EQ(outcomeOf(p), outcome::blocked);
      std::vector<std::string> want;
      for (auto l : c.lines) {
        if (auto at = l.find("{T}"); at != std::string::npos) l.replace(at, 3, t.path());
        want.push_back(Fill(l, dir));
      }
      EXPECT_EQ(p.errors, want);
    }
  }
}

// The segment grows by the rest of its torn frame while it is scanned: the
// plan goes by the bytes it counted, and the repair then finds the segment
// changed and cuts nothing. Where the kernel grants the repair its lease, no
// other open can reach the segment before the cut (the window tests show
// that), so the repair here runs as where leases are not to be had.
TEST_F(PlanTest, GrowthDuringTheScanIsNotSeen) {
  const auto noLease = [](platform::FaultFileSystem& fs, const std::string& path) {
    fs.FailOn(FsOp::kLease, kSeg, 1, platform::Error::FromErrno("lease " + path, EINVAL));
  };
  const Bytes whole = Cat({FrameA(), FrameB()});
  const Bytes torn = Cut(whole, 24);
  const Bytes rest(whole.begin() + 24, whole.end());
  for (planMode mode : {planMode::repair, planMode::inspect}) {
    SCOPED_TRACE(mode == planMode::repair ? "repair" : "inspect");
    TempDir t;
    WriteFile(t / kSeg, torn);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    if (mode == planMode::repair) noLease(fs, t / kSeg);
    fs.Before(FsOp::kRead, kSeg, 1, [&] { testing::AppendFile(t / kSeg, rest); });
    const repairPlan p = planRepair(t.path(), fs, mode).plan;
    EXPECT_EQ(p.action, verdict::cut);
    EXPECT_EQ(p.size, 24);
    EXPECT_EQ(p.keep, 19);
    EXPECT_EQ(p.records, 1);
    EXPECT_EQ(testing::ReadFile(t / kSeg), whole);
  }
  TempDir t;
  WriteFile(t / kSeg, torn);
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  noLease(fs, t / kSeg);
  fs.Before(FsOp::kRead, kSeg, 1, [&] { testing::AppendFile(t / kSeg, rest); });
  EXPECT_FALSE(Repair(t.path(), fs));
  EXPECT_EQ(testing::ReadFile(t / kSeg), whole);
}

// A run walks /proc once at most: where the kernel cannot lease, the walk
// made then (which found nobody) also answers for a lock that turns up
// later; where it can, the walk is made only to name the lock's holder.
TEST_F(PlanTest, ALockTakenAfterTheProbeIsNamedWithoutASecondWalk) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 5)});
  for (bool lease : {false, true}) {
    SCOPED_TRACE(lease ? "with a lease" : "without a lease");
    TempDir t;
    WriteFile(t / kSeg, torn);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    if (!lease) fs.FailOn(FsOp::kLease, kSeg, 1, platform::Error::FromErrno("lease", EINVAL));
    std::optional<Locker> locker;
    fs.Before(FsOp::kLock, kSeg, 1, [&] { locker.emplace(t / kSeg); });
    const repairPlan p = planRepair(t.path(), fs, planMode::repair).plan;
    ASSERT_TRUE(locker && locker->ok());
    EXPECT_EQ(p.why, refusal::inUse);
    EXPECT_EQ(fs.CallsOf(FsOp::kHolders).size(), 1u);
    const std::string who =
        lease ? "pid " + std::to_string(locker->pid()) + " (wal_test)" : "another process";
    EXPECT_EQ(p.holderName, who);
    ASSERT_FALSE(p.errors.empty());
    EXPECT_EQ(p.errors.front(),
              lease
                  ? fmt::format("could not repair {}, file already locked (flock held by {}){}",
                                t / kSeg, who, kNothing)
                  : fmt::format("could not repair {}, file already locked{}", t / kSeg, kNothing));
  }
}

}  // namespace
}  // namespace wal
