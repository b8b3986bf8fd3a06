// Other users of the last segment, with real processes: a store that holds
// a lock of any kind on it, or has it open for writing without one, keeps
// the repair away and is named; the repair holds its locks from before the
// first read to its end; and two repairs started at once never both cut.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "platform/holders.h"
#include "platform/test_child.h"
#include "tests/common.h"
#include "tests/run_tool.h"
#include "tests/spawn.h"
#include "wal/encoder.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace {

using namespace vorltest::e2e;

const char* const kCrashShim = VORL_CRASH_SHIM;

// The closing line of a refusal for a process in the way, named `who`.
std::string StopLine(const std::string& who) {
  const std::string stop = who == "another process" ? std::string("the process that uses the WAL")
                                                    : who + ", the process that uses the WAL";
  return "ERROR wal: the repair is blocked, the log's bytes are not at fault: stop " + stop +
         ", then run again\n";
}

// The whole file, read in large pieces: the segments here are large.
Bytes Slurp(const std::string& path) {
  Bytes out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  for (ssize_t n = 1; n > 0;) {
    const size_t at = out.size();
    out.resize(at + (1 << 20));
    n = ::read(fd, out.data() + at, 1 << 20);
    out.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  }
  ::close(fd);
  return out;
}

// The locks on `path` that the kernel's lock table lists. Read from the
// table, not by trying a lock: any open of the segment would wait on the
// repair's lease, and break it.
std::vector<platform::Holder> LocksOn(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
  const Bytes table = Slurp("/proc/locks");
  return platform::ParseLockTable(
      std::string_view(reinterpret_cast<const char*>(table.data()), table.size()),
      ::major(st.st_dev), ::minor(st.st_dev), st.st_ino);
}

bool Holds(const std::vector<platform::Holder>& locks, platform::HoldKind kind) {
  return std::any_of(locks.begin(), locks.end(),
                     [&](const platform::Holder& h) { return h.kind == kind; });
}

constexpr const char* kHolderName = "walstore";

// A child that uses the segment as a store would, until it is told to go.
class Holder : public platform::HoldingChild {
 public:
  // `use` runs in the child on the path and returns false on failure.
  Holder(const std::string& path, const std::function<bool(const std::string&)>& use)
      : HoldingChild([&](int) {
          // The command name the refusals give beside the pid.
          (void)::prctl(PR_SET_NAME, kHolderName);
          return platform::childSetup{use(path) ? 1 : 0};
        }) {}
  bool ready() const { return state() == 1; }
};

bool RecordLock(const std::string& path, int cmd) {
  // A shared lock on a read-only descriptor: a lock, and no writer.
  int fd = ::open(path.c_str(), O_RDONLY);
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  return fd >= 0 && ::fcntl(fd, cmd, &fl) == 0;
}

// Each kind of use by another process is refused with the kind and the
// process named, changes nothing, and once it ends the repair goes ahead.
TEST(Lock, OtherUsersAreRefusedAndNamed) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> use;
    std::string line;      // after "could not repair <seg>, "; N for the holder's pid
    bool pidKnown = true;  // otherwise "another process" may stand for it
  };
  const std::vector<Case> cases = {
      {"flock",
       [](const std::string& p) {
         int fd = ::open(p.c_str(), O_RDONLY);
         return fd >= 0 && ::flock(fd, LOCK_SH) == 0;
       },
       "file already locked (flock held by N)"},
      {"POSIX record lock", [](const std::string& p) { return RecordLock(p, F_SETLK); },
       "file already locked (POSIX lock held by N)"},
      {"open file description lock",
       [](const std::string& p) { return RecordLock(p, F_OFD_SETLK); },
       "file already locked (open file description lock held by N)", false},
      {"writer without a lock",
       [](const std::string& p) { return ::open(p.c_str(), O_WRONLY | O_APPEND) >= 0; },
       "file is open for writing by N"},
      // The write lease is refused while anyone has the file open at all.
      {"a plain reader", [](const std::string& p) { return ::open(p.c_str(), O_RDONLY) >= 0; },
       "file is open for reading by N: a cut while another process has the segment open is not "
       "safe"},
  };
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 7)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string seg = dir / kSeg;
    WriteFile(seg, torn);
    Holder holder(seg, c.use);
    ASSERT_TRUE(holder.ready());

    auto r = vorltest::Child(kRepair, {dir.path()}).Wait();
    EXPECT_EQ(r.status, 1);
    std::string who = fmt::format("pid {} ({})", holder.pid(), kHolderName), want = c.line;
    if (!c.pidKnown && r.err.find(who) == std::string::npos) who = "another process";
    want.replace(want.find('N'), 1, who);
    EXPECT_EQ(r.err, fmt::format("ERROR wal: could not repair {}, {}; nothing was changed\n{}", seg,
                                 want, StopLine(who)));
    EXPECT_EQ(ReadFile(seg), torn);
    EXPECT_FALSE(Exists(seg + ".broken"));

    ASSERT_TRUE(holder.Release());
    r = vorltest::Child(kRepair, {dir.path()}).Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(seg), FrameA());
    EXPECT_EQ(ReadFile(seg + ".broken"), torn);
  }
}

// An unprivileged repair cannot see another user's descriptors, so it
// learns of a flock that user holds only when its own lock fails; it then
// reads the kernel's lock table, which names the holder to everyone.
TEST(Lock, HolderHiddenFromAnUnprivilegedRepairIsStillNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the repair as another user";
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 7)});
  TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string dir = root / "wal", seg = dir + "/" + kSeg;
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  WriteFile(seg, torn);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(seg.c_str(), 65534, 65534), 0);
  Holder holder(seg, [](const std::string& p) {
    int fd = ::open(p.c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_SH) == 0;
  });
  ASSERT_TRUE(holder.ready());
  std::string why;
  if (!vorltest::ReachableBy(kRepair, 65534, 65534, &why)) GTEST_SKIP() << why;
  auto r = vorltest::Run(kRepair, {dir}, {.uid = 65534, .gid = 65534});
  EXPECT_EQ(r.status, 1);
  const std::string who = fmt::format("pid {} ({})", holder.pid(), kHolderName);
  EXPECT_EQ(r.err, fmt::format("ERROR wal: could not repair {}, file already locked (flock held "
                               "by {}); nothing was changed\n{}",
                               seg, who, StopLine(who)));
  EXPECT_EQ(ReadFile(seg), torn);
  EXPECT_FALSE(Exists(seg + ".broken"));
}

// The binary is stopped after each of its file-system calls in turn; while
// it stands still, the test tries both locks. Each must be free up to the
// binary's call that takes it and held from then until the segment is
// closed.
TEST(Lock, HeldFromBeforeTheFirstReadToTheEnd) {
  if (kCrashShim[0] == '\0') GTEST_SKIP() << "the preload shim is not built with the sanitizers";
  const Bytes torn = Cat({FrameA(), FrameB(), Hex("01 02")});
  bool locked = false, recordLocked = false, closed = false, sawLockedRead = false,
       sawLockedCut = false;
  int stops = 0;
  for (int k = 1; k < 200; ++k) {
    TempDir dir;
    const std::string seg = dir / kSeg;
    WriteFile(seg, torn);
    vorltest::Child child(
        kRepair, {dir.path()},
        {std::string("LD_PRELOAD=") + kCrashShim, "VORL_CRASH_DIR=" + dir.path(),
         "VORL_CRASH_AT=" + std::to_string(k), "VORL_CRASH_WHEN=after", "VORL_CRASH_SIGNAL=STOP"});
    if (!child.WaitStopped()) {
      auto r = child.Wait();
      EXPECT_EQ(r.status, 0) << r.err;
      break;
    }
    ++stops;
    const std::string err = child.Err();
    const std::string prefix = "crash_shim: after call " + std::to_string(k) + ": ";
    auto at = err.rfind(prefix);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string call =
        err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size());
    SCOPED_TRACE(call);
    if (call == "flock " + seg) locked = true;
    if (call == "fcntl F_OFD_SETLK " + seg) recordLocked = true;
    // The read-only descriptor that asks about writers is closed before
    // the locks are taken; the one that holds them is closed last.
    if (call == "close " + seg && locked) closed = true;
    const bool held = locked && !closed;
    const auto locks = LocksOn(seg);
    EXPECT_EQ(Holds(locks, platform::HoldKind::flock), held);
    EXPECT_EQ(Holds(locks, platform::HoldKind::ofdLock), recordLocked && !closed);
    if (held && (call == "read " + seg || call == "mmap " + seg)) sawLockedRead = true;
    if (held && call == "ftruncate " + seg) sawLockedCut = true;
    child.Continue();
    auto r = child.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(seg), Cut(torn, 38));
  }
  EXPECT_TRUE(locked && recordLocked && closed);
  EXPECT_TRUE(sawLockedRead);
  EXPECT_TRUE(sawLockedCut);
  EXPECT_GT(stops, 10);
}

// Two repairs of one directory, the second started a little later each
// round. One repairs; the other finds the first using the segment, or
// comes after and finds a clean segment. When the second opens the segment
// in the moment before the first would cut, the first sees a writer and
// stops with its backup made: then neither cuts. Never both.
TEST(Lock, TwoRepairsAtOnce) {
  wal::init();
  wal::encoder enc;
  Bytes torn;
  Bytes payload(64 << 10, std::byte{0x5a});
  for (int i = 0; i < 16; ++i) enc.appendRecord(torn, 1, payload);
  const size_t n = torn.size();
  enc.appendRecord(torn, 1, payload);
  torn.resize(n + 1000);
  const Bytes cut = Cut(torn, n);

  int refused = 0, after = 0, stopped = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::string seg = dir / kSeg;
    const std::string ignored = "WARNING wal: ignored file " + kSeg + ".broken in wal\n";
    WriteFile(seg, torn);
    vorltest::Child a(kRepair, {dir.path()});
    std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
    vorltest::Child b(kRepair, {dir.path()});
    const std::vector<std::string> pids = {std::to_string(b.pid()), std::to_string(a.pid())};
    std::vector<vorltest::RunResult> rs = {a.Wait(), b.Wait()};
    int repaired = 0;
    for (size_t i = 0; i < rs.size(); ++i) {
      const auto& r = rs[i];
      SCOPED_TRACE(r.err);
      std::string err = r.err;
      if (err.starts_with(ignored)) err.erase(0, ignored.size());
      // The command name is there unless the other run ended before it was read.
      const std::string other =
          fmt::format("(pid {}( \\(vorlrepair\\))?|another process)", pids[i]);
      const std::regex inUse(fmt::format(
          "ERROR wal: could not repair {0}, (file already locked( \\((flock|open file description "
          "lock) held by {1}\\))?|file is open for writing by {1}|file is open for reading by {1}: "
          "a cut while another process has the segment open is not safe|file is busy \\(open {0}: "
          "Resource temporarily unavailable\\): another process is repairing it); "
          "nothing was changed\n"
          "ERROR wal: the repair is blocked, the log's bytes are not at fault: (stop (pid {2}"
          "( \\(vorlrepair\\))?, )?the process that uses the WAL|let the other run finish), then "
          "run again\n",
          seg, other, pids[i]));
      const std::regex cutShort(fmt::format(
          "NOTICE wal: repairing {0}\nERROR wal: could not repair {0}, segment changed during "
          "repair \\(opened by {1}\\); nothing was cut, the backup is in {0}.broken\n",
          seg, other));
      const std::string done =
          fmt::format("NOTICE wal: repairing {0}\nNOTICE wal: repaired {0}", seg);
      if (err.starts_with(done)) {
        EXPECT_EQ(r.status, 0);
        ++repaired;
      } else if (std::regex_match(err, inUse)) {
        EXPECT_EQ(r.status, 1);
        ++refused;
      } else if (std::regex_match(err, cutShort)) {
        EXPECT_EQ(r.status, 1);
        ++stopped;
      } else {
        EXPECT_TRUE(err.starts_with("NOTICE wal: nothing to repair in " + seg + ": 16 records"));
        EXPECT_EQ(r.status, 0);
        ++after;
      }
    }
    EXPECT_LE(repaired, 1);
    // Compared whole, not printed: a megabyte of bytes helps nobody.
    EXPECT_TRUE(Slurp(seg) == (repaired == 1 ? cut : torn));
    if (repaired == 1 || Exists(seg + ".broken")) {
      EXPECT_TRUE(Slurp(seg + ".broken") == torn);
    }
  }
  std::printf(
      "[ lock     ] the other repair was refused %d times, came after %d times; a repair "
      "stopped before the cut %d times\n",
      refused, after, stopped);
}

}  // namespace
