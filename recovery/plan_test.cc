#include "recovery/plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <type_traits>

#include "platform/fault_fs.h"
#include "platform/test_child.h"
#include "recovery/outcome.h"
#include "recovery/repair.h"
#include "recovery/tail.h"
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
using testing::Cut;
using testing::FrameA;
using testing::FrameB;
using testing::Hex;
using testing::kAgain;
using testing::kBlocked;
using testing::kNobody;
using testing::kNothing;
using testing::kPathAdvice;
using testing::kSeg0At1;
using testing::TempDir;
using testing::WriteFile;

// An inspection cannot change the log by construction: what it holds has no
// operation that writes, creates, links, renames, locks or leases, and no
// descriptor to call the kernel with directly.
static_assert(std::is_same_v<decltype(inspectedLog::dir)::element_type, platform::ReadOnlyDir>);
static_assert(std::is_same_v<decltype(inspectedLog::segment)::element_type, platform::ReadFile>);
static_assert(
    std::is_same_v<decltype(inspectedLog::otherBackupDir)::element_type, platform::ReadOnlyDir>);
template <class D>
concept writesInside = requires(D& d) {
  d.OpenReadWrite("", "");
}
|| requires(D& d) { d.CreateUnnamed(0, ""); }
|| requires(D& d, platform::WriteFile& w) { d.Link(w, ""); }
|| requires(D& d) { d.RenameNoReplace("", ""); }
|| requires(D& d) { d.RenameReplace("", ""); }
|| requires(D& d) { d.Unlink(""); };
template <class F>
concept changesFile = requires(F& f) {
  f.Truncate(0);
}
|| requires(F& f) { f.Chmod(0); }
|| requires(F& f) { f.TryLockExclusive(); }
|| requires(F& f) { f.HoldWriteLease(); };
template <class F>
concept showsDescriptor = requires(const F& f) {
  f.fd();
};
static_assert(!writesInside<platform::ReadOnlyDir>);
static_assert(!changesFile<platform::ReadFile>);
static_assert(!showsDescriptor<platform::ReadFile>);
// The checks above can fail: the repair's handles have those operations.
static_assert(writesInside<platform::Dir>);
static_assert(changesFile<platform::WriteFile>);
struct publicDescriptor {
  int fd() const;
};
static_assert(showsDescriptor<publicDescriptor>);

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
  const std::string P = "D/" + kSeg0At1;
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
  auto segment = [](const Bytes& b) {
    return [b](const TempDir& t) { WriteFile(t / kSeg0At1, b); };
  };
  const std::vector<Case> cases = {
      {"no such directory",
       [](const TempDir&) {},
       refusal::noDirectory,
       outcome::blocked,
       {"could not repair D (open D: No such file or directory)" + kNothing,
        kBlocked + kPathAdvice + kAgain},
       "missing"},
      {"not a directory",
       [](const TempDir& t) { WriteFile(t / "file", {}); },
       refusal::noDirectory,
       outcome::blocked,
       {"could not repair D (open D: Not a directory)" + kNothing, kBlocked + kPathAdvice + kAgain},
       "file"},
      {"no segment",
       [](const TempDir& t) { WriteFile(t / "notes", {}); },
       refusal::noSegment,
       outcome::blocked,
       {"could not repair D (wal: file not found)",
        kBlocked + "D holds no segment: " + kPathAdvice + kAgain}},
      {"segments one level down",
       [](const TempDir& t) {
         for (const char* sub : {"a", "b", "c"}) ASSERT_EQ(::mkdir((t / sub).c_str(), 0700), 0);
         WriteFile(t / ("a/" + kSeg0At1), FrameA());
         WriteFile(t / ("c/" + kSeg0At1), FrameA());
         WriteFile(t / "b/1-0.wal", FrameA());  // not a name the store writes
       },
       refusal::noSegment,
       outcome::blocked,
       {"could not repair D (wal: file not found)",
        kBlocked + "D holds no segment, did you mean D/a or D/c? Give that path" + kAgain}},
      {"a stray name sorts last",
       [&](const TempDir& t) {
         WriteFile(t / kSeg0At1, torn);
         WriteFile(t / "1-0.wal", {});
       },
       refusal::nonCanonical,
       outcome::blocked,
       {"could not repair D, the entry 1-0.wal sorts last but is not a segment name of the form "
        "%016x-%016x.wal" +
            kNothing,
        kBlocked + "move 1-0.wal out of D if it is not a segment" + kAgain}},
      {"the last segment is a directory",
       [](const TempDir& t) { ASSERT_EQ(::mkdir((t / kSeg0At1).c_str(), 0700), 0); },
       refusal::cannotOpen,
       outcome::blocked,
       {"could not repair D (open " + P + ": Is a directory)" + kNothing,
        kBlocked + P + " is not a regular file: move " + kSeg0At1 +
            " out of D if it is not a segment" + kAgain}},
      {"damaged",
       segment(Cat({FrameB(), Hex("01")})),
       refusal::damaged,
       outcome::damaged,
       {"could not repair error (walpb: crc mismatch) in " + P + " at offset 0", damage}},
      {"the backup path is a directory",
       [&](const TempDir& t) {
         WriteFile(t / kSeg0At1, torn);
         ASSERT_EQ(::mkdir((t / (kSeg0At1 + ".broken")).c_str(), 0700), 0);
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
      const repairPlan p = planRepair(dir, platform::PosixFileSystem(), mode);
      EXPECT_EQ(p.action, verdict::refuse);
      EXPECT_EQ(p.why, c.why);
      EXPECT_EQ(outcomeOf(p), c.out);
      std::vector<std::string> want;
      for (const auto& l : c.lines) want.push_back(Fill(l, dir));
      EXPECT_EQ(p.errors, want);
    }
  }
}

// Inside a torn frame, more overlapping frames than the judgement follows:
// refused in both modes as frames in the torn frame, the offset where it
// gave up named. (Frame headers every 21 bytes, each with a Data field to
// one byte before the end.)
TEST_F(PlanTest, TooManyOverlappingFramesAreRefused) {
  constexpr size_t kN = 400 << 10;
  Bytes body(kN, std::byte{0x61});
  const Bytes rec = Hex("08 01 10 81 82 83 84 05 1A");
  for (size_t o = 0; o + 21 <= kN; o += 21) {
    const uint64_t data = kN - o - 8 - rec.size() - 3 - 1;  // a 3-byte varint
    const uint64_t len = rec.size() + 3 + data;
    for (size_t i = 0; i < 8; ++i) body[o + i] = static_cast<std::byte>(len >> (8 * i));
    std::copy(rec.begin(), rec.end(), body.begin() + static_cast<long>(o + 8));
    for (size_t i = 0; i < 3; ++i) {
      body[o + 17 + i] = static_cast<std::byte>(((data >> (7 * i)) & 0x7f) | (i < 2 ? 0x80 : 0));
    }
  }
  Bytes seg = Cat({FrameA(), testing::Frame(Hex("08 01 10 05 1A")), body});
  testing::XorLength(seg, 19, uint64_t{1} << 40);
  for (planMode mode : {planMode::repair, planMode::inspect}) {
    SCOPED_TRACE(mode == planMode::repair ? "repair" : "inspect");
    TempDir t;
    WriteFile(t / kSeg0At1, seg);
    const repairPlan p = planRepair(t.path(), platform::PosixFileSystem(), mode);
    EXPECT_EQ(p.why, refusal::framesInTornFrame);
    EXPECT_EQ(outcomeOf(p), outcome::damaged);
    EXPECT_EQ(reasonCode(p), "frames-in-torn-frame");
    ASSERT_TRUE(p.scan && p.scan->foundAt);
    EXPECT_EQ(p.scan->err, errTooManyFramesInTornFrame);
    // Well inside the frames, at one of their headers.
    EXPECT_GT(*p.scan->foundAt, 32);
    EXPECT_EQ((*p.scan->foundAt - 32) % 21, 0);
    const std::string path = t / kSeg0At1;
    EXPECT_EQ(p.errors,
              (std::vector<std::string>{
                  fmt::format("could not repair {}, the frame at offset 19 announces {} bytes, of "
                              "which {} are there, and inside them so many complete frames "
                              "overlap, from offset {}, that they cannot all be followed: "
                              "either a value stored in that frame holds such bytes, or a "
                              "garbled frame hides committed ones",
                              path, 5 + (uint64_t{1} << 40), seg.size() - 27, *p.scan->foundAt),
                  fmt::format("{} may hide committed frames behind a garbled one, which a cut "
                              "would lose, and nothing was changed; restore this node from a "
                              "replica or a snapshot",
                              path)}));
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
      WriteFile(t / kSeg0At1, torn);
      Locker locker(t / kSeg0At1);
      ASSERT_TRUE(locker.ok());
      const repairPlan p = planRepair(t.path(), platform::PosixFileSystem(), mode);
      const std::string who = "pid " + std::to_string(locker.pid()) + " (recovery_test)";
      EXPECT_EQ(p.why, refusal::inUse);
      EXPECT_EQ(outcomeOf(p), outcome::blocked);
      EXPECT_EQ(p.holder, locker.pid());
      EXPECT_EQ(p.holderName, who);
      EXPECT_EQ(
          p.errors,
          (std::vector<std::string>{
              fmt::format("could not repair {}, file already locked (flock held by {}){}",
                          t / kSeg0At1, who, kNothing),
              fmt::format("{}stop {}, the process that uses the WAL{}", kBlocked, who, kAgain)}));
    }
    {
      TempDir t;
      WriteFile(t / kSeg0At1, torn);
      if (!SetFlag(t / kSeg0At1, FS_IMMUTABLE_FL, true)) {
        ADD_FAILURE() << "cannot set the immutable attribute here";
      } else {
        const repairPlan p = planRepair(t.path(), platform::PosixFileSystem(), mode);
        EXPECT_TRUE(SetFlag(t / kSeg0At1, FS_IMMUTABLE_FL, false));
        EXPECT_EQ(p.why, refusal::readOnly);
        EXPECT_EQ(outcomeOf(p), outcome::blocked);
        EXPECT_EQ(p.errors,
                  (std::vector<std::string>{
                      fmt::format("could not repair {0} (open {1}: Operation not permitted); {1} "
                                  "has the immutable attribute{2}",
                                  t.path(), t / kSeg0At1, kNothing),
                      fmt::format("{}clear it (chattr -i {}) if nothing else needs it{}", kBlocked,
                                  t / kSeg0At1, kAgain)}));
      }
    }
    {
      TempDir t;
      WriteFile(t / kSeg0At1, torn);
      platform::FaultFileSystem fs(platform::PosixFileSystem());
      fs.FailOn(FsOp::kRead, kSeg0At1, 1, platform::Error::FromErrno("read x", EIO));
      const repairPlan p = planRepair(t.path(), fs, mode);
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
  struct Case {
    const char* what;
    mode_t dirMode;
    uid_t segOwner;
    mode_t segMode;
    refusal why;
    std::vector<std::string> lines;  // D for the directory, P for the segment, T for its parent
    mode_t parentMode = 0755;
  };
  const std::string P = "D/" + kSeg0At1;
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
      const std::string seg = t / ("wal/" + kSeg0At1);
      WriteFile(seg, torn);
      ASSERT_EQ(::chown(seg.c_str(), c.segOwner, c.segOwner), 0);
      ASSERT_EQ(::chmod(seg.c_str(), c.segMode), 0);
      ASSERT_EQ(::chmod(t.path().c_str(), c.parentMode), 0);
      ASSERT_EQ(::setegid(kNobody), 0);
      ASSERT_EQ(::seteuid(kNobody), 0);
      const repairPlan p = planRepair(dir, platform::PosixFileSystem(), mode);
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
    fs.FailOn(FsOp::kLease, kSeg0At1, 1, platform::Error::FromErrno("lease " + path, EINVAL));
  };
  const Bytes whole = Cat({FrameA(), FrameB()});
  const Bytes torn = Cut(whole, 24);
  const Bytes rest(whole.begin() + 24, whole.end());
  for (planMode mode : {planMode::repair, planMode::inspect}) {
    SCOPED_TRACE(mode == planMode::repair ? "repair" : "inspect");
    TempDir t;
    WriteFile(t / kSeg0At1, torn);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    if (mode == planMode::repair) noLease(fs, t / kSeg0At1);
    fs.Before(FsOp::kRead, kSeg0At1, 1, [&] { testing::AppendFile(t / kSeg0At1, rest); });
    const repairPlan p = planRepair(t.path(), fs, mode);
    EXPECT_EQ(p.action, verdict::cut);
    EXPECT_EQ(p.size, 24);
    EXPECT_EQ(p.keep, 19);
    EXPECT_EQ(p.records, 1);
    EXPECT_EQ(testing::ReadFile(t / kSeg0At1), whole);
  }
  TempDir t;
  WriteFile(t / kSeg0At1, torn);
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  noLease(fs, t / kSeg0At1);
  fs.Before(FsOp::kRead, kSeg0At1, 1, [&] { testing::AppendFile(t / kSeg0At1, rest); });
  EXPECT_FALSE(Repair(t.path(), fs));
  EXPECT_EQ(testing::ReadFile(t / kSeg0At1), whole);
}

// A run walks /proc once at most: where the kernel cannot lease, the walk
// made then (which found nobody) also answers for a lock that turns up
// later; where it can, the walk is made only to name the lock's holder.
TEST_F(PlanTest, ALockTakenAfterTheProbeIsNamedWithoutASecondWalk) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 5)});
  for (bool lease : {false, true}) {
    SCOPED_TRACE(lease ? "with a lease" : "without a lease");
    TempDir t;
    WriteFile(t / kSeg0At1, torn);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    if (!lease) fs.FailOn(FsOp::kLease, kSeg0At1, 1, platform::Error::FromErrno("lease", EINVAL));
    std::optional<Locker> locker;
    fs.Before(FsOp::kLock, kSeg0At1, 1, [&] { locker.emplace(t / kSeg0At1); });
    const repairPlan p = planRepair(t.path(), fs, planMode::repair);
    ASSERT_TRUE(locker && locker->ok());
    EXPECT_EQ(p.why, refusal::inUse);
    EXPECT_EQ(fs.CallsOf(FsOp::kHolders).size(), 1u);
    const std::string who =
        lease ? "pid " + std::to_string(locker->pid()) + " (recovery_test)" : "another process";
    EXPECT_EQ(p.holderName, who);
    ASSERT_FALSE(p.errors.empty());
    EXPECT_EQ(
        p.errors.front(),
        lease ? fmt::format("could not repair {}, file already locked (flock held by {}){}",
                            t / kSeg0At1, who, kNothing)
              : fmt::format("could not repair {}, file already locked{}", t / kSeg0At1, kNothing));
  }
}

// A child that has a file open for reading, and nothing more, until this
// object goes.
class Reader : public platform::HoldingChild {
 public:
  explicit Reader(const std::string& path)
      : HoldingChild(
            [&](int) { return platform::childSetup{::open(path.c_str(), O_RDONLY) >= 0}; }) {}
  bool ok() const { return state() == 1; }
};

// Where the kernel gives no answer (here: a file system without leases),
// the walk of /proc decides, and it may let the repair cut only when it
// read every process's descriptors and finished; it then counts readers
// too. Both modes decide alike: the inspection asks the kernel nothing,
// but knows that the repair would get no answer either.
TEST_F(PlanTest, WhereTheKernelCannotAnswerOnlyACompleteWalkLetsTheRepairCut) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 5)});
  struct Case {
    const char* what;
    std::function<void(platform::HolderSearch&)> walk;  // what the walk is made to have found
    bool reader = false;  // a child holds the segment open for reading
    refusal why;
    std::string first;  // the first ERROR line, or the WARNING of a cut; P for the segment
    std::string advice = {};
  };
  const std::string noAnswer =
      "could not repair P, could not tell whether another process writes it: the kernel gives "
      "this run no answer (lease P: Invalid argument), and the search of /proc ";
  const std::string ownerOrRoot = "run as the segment's owner or as root";
  const std::vector<Case> cases = {
      {"the walk saw every process", nullptr, false, refusal::none,
       "could not ask the kernel whether another process uses P (lease P: Invalid argument); the "
       "search of /proc read every process's descriptors, but cannot see a descriptor in flight "
       "in a unix socket or an io_uring registered file"},
      {"the walk stopped at its time limit", [](platform::HolderSearch& s) { s.timedOut = true; },
       false, refusal::unseen, noAnswer + "stopped at its time limit" + kNothing,
       ::geteuid() == 0 ? "find what stalls the reads of /proc (a FUSE or network mount whose "
                          "server does not answer)"
                        : ownerOrRoot},
      {"the walk could not read some processes",
       [](platform::HolderSearch& s) {
         s.hidden = 3;
         s.firstHidden = 1;
         s.names.erase(1);
       },
       false, refusal::unseen,
       noAnswer + "could not read the descriptors of 3 processes (the first: pid 1)" + kNothing,
       ownerOrRoot},
      {"no procfs", [](platform::HolderSearch& s) { s.procfs = false; }, false, refusal::unseen,
       noAnswer + "found no procfs at /proc" + kNothing, ownerOrRoot},
      {"a reader, seen by the walk alone", nullptr, true, refusal::inUse,
       "could not repair P, file is open for reading by pid N (recovery_test): a cut while another "
       "process has the segment open is not safe" +
           kNothing,
       "stop pid N (recovery_test), the process that uses the WAL"},
  };
  for (const auto& c : cases) {
    for (planMode mode : {planMode::repair, planMode::inspect}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, mode == planMode::repair ? "repair" : "inspect"));
      TempDir t;
      const std::string seg = t / kSeg0At1;
      WriteFile(seg, torn);
      std::optional<Reader> reader;
      if (c.reader) {
        reader.emplace(seg);
        ASSERT_TRUE(reader->ok());
      }
      platform::FaultFileSystem fs(platform::PosixFileSystem());
      fs.FailOn(FsOp::kLease, kSeg0At1, 1, platform::Error::FromErrno("lease " + seg, EINVAL));
      fs.ScopeAs([](platform::UseScope& s) { s.noLeaseAnswer = EINVAL; });
      if (c.walk) fs.HoldersAs(c.walk);
      const repairPlan p = planRepair(t.path(), fs, mode);
      auto fill = [&](std::string text) {
        // The search goes on behind each replacement: the path may hold a P.
        for (size_t at = 0; (at = text.find('P', at)) != std::string::npos; at += seg.size()) {
          text.replace(at, 1, seg);
        }
        const std::string pid = reader ? "pid " + std::to_string(reader->pid()) : "pid N";
        for (size_t at = 0; (at = text.find("pid N", at)) != std::string::npos; at += pid.size()) {
          text.replace(at, 5, pid);
        }
        return text;
      };
      if (c.why == refusal::none) {
        EXPECT_EQ(p.action, verdict::cut) << fmt::format("{}", fmt::join(p.errors, "\n"));
        EXPECT_EQ(p.warnings, std::vector<std::string>{fill(c.first)});
        continue;
      }
      EXPECT_EQ(p.action, verdict::refuse);
      EXPECT_EQ(p.why, c.why);
      EXPECT_EQ(outcomeOf(p), outcome::blocked);
      EXPECT_EQ(p.errors,
                (std::vector<std::string>{
                    fill(c.first), fmt::format("{}{}{}", kBlocked, fill(c.advice), kAgain)}));
    }
  }
}

// On FUSE and network file systems the kernel here counts this host's
// openers through this mount only: a warning says what cannot be seen,
// in both modes, so that a check never calls such a segment torn without it.
TEST_F(PlanTest, FuseAndNetworkFileSystemsSayWhatCannotBeSeen) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 5)});
  for (const char* kind : {"fuse", "nfs"}) {
    for (planMode mode : {planMode::repair, planMode::inspect}) {
      SCOPED_TRACE(fmt::format("{}, {}", kind, mode == planMode::repair ? "repair" : "inspect"));
      TempDir t;
      const std::string seg = t / kSeg0At1;
      WriteFile(seg, torn);
      const bool network = std::string_view(kind) == "nfs";
      platform::FaultFileSystem fs(platform::PosixFileSystem());
      fs.ScopeAs([&](platform::UseScope& s) {
        s.fsKind = network ? platform::UseScope::Kind::network : platform::UseScope::Kind::fuse;
        s.fsName = kind;
        if (network) s.noLeaseAnswer = EINVAL;
      });
      if (network)
        fs.FailOn(FsOp::kLease, kSeg0At1, 1, platform::Error::FromErrno("lease " + seg, EINVAL));
      const repairPlan p = planRepair(t.path(), fs, mode);
      EXPECT_EQ(p.action, verdict::cut) << fmt::format("{}", fmt::join(p.errors, "\n"));
      ASSERT_FALSE(p.warnings.empty());
      EXPECT_EQ(p.warnings.front(),
                fmt::format("{} is on a {} file system: the kernel here counts the processes of "
                            "this host that open it through this mount only; a writer through "
                            "another path to the same file or on another host cannot be seen: "
                            "make sure the store is stopped wherever it runs",
                            seg, kind));
      // Without leases there, the walk (complete as root) decides, and says so.
      EXPECT_EQ(p.warnings.size(), network ? 2u : 1u);
    }
  }
}

// The steps of the use check that read from the kernel fail as a refusal
// that names the failure, never as a guess.
TEST_F(PlanTest, FailuresOfTheUseCheckRefuse) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 5)});
  struct Case {
    FsOp op;
    planMode mode;
    refusal why;
    std::string first;  // P for the segment
  };
  const std::vector<Case> cases = {
      {FsOp::kScope, planMode::repair, refusal::inUse,
       "could not repair P, failed to learn what file system it is on (injected fault)"},
      {FsOp::kScope, planMode::inspect, refusal::inUse,
       "could not repair P, failed to learn what file system it is on (injected fault)"},
      {FsOp::kLeaseTable, planMode::inspect, refusal::busy,
       "could not repair P, failed to look for a lease on it (injected fault): an open could "
       "break a repair's lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}", platform::FsOpName(c.op),
                             c.mode == planMode::repair ? "repair" : "inspect"));
    TempDir t;
    WriteFile(t / kSeg0At1, torn);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    fs.FailOn(c.op, kSeg0At1);
    const repairPlan p = planRepair(t.path(), fs, c.mode);
    EXPECT_EQ(p.why, c.why);
    EXPECT_EQ(outcomeOf(p), outcome::blocked);
    std::string first = c.first;
    first.replace(first.find('P'), 1, t / kSeg0At1);
    EXPECT_EQ(p.errors, (std::vector<std::string>{
                            first + kNothing,
                            fmt::format("{}fix the cause named above{}", kBlocked, kAgain)}));
    EXPECT_EQ(p.err, platform::ErrInjectedFault);
  }
}

}  // namespace
}  // namespace wal
