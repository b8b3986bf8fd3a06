// The advisory lock on the last segment, with real processes: a store that
// holds it keeps the repair away, the repair holds it from before the first
// read to its end, and two repairs started at once end as one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/spawn.h"
#include "wal/encoder.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace {

using wal::testing::Bytes;
using wal::testing::Cat;
using wal::testing::Cut;
using wal::testing::Exists;
using wal::testing::FrameA;
using wal::testing::FrameB;
using wal::testing::Hex;
using wal::testing::ReadFile;
using wal::testing::TempDir;
using wal::testing::WriteFile;

const std::string kTool = VORLREPAIR_BIN;
const char* const kCrashShim = VORL_CRASH_SHIM;
const std::string kSeg = "0000000000000000-0000000000000000.wal";

std::string LockedLine(const std::string& seg) {
  return "ERROR wal: could not repair " + seg + ", file already locked\n";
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

// Whether another open file description can take the lock right now.
bool LockIsFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  int r = ::flock(fd, LOCK_EX | LOCK_NB);
  int e = errno;
  ::close(fd);
  if (r != 0 && e != EWOULDBLOCK) throw std::runtime_error("flock " + path);
  return r == 0;
}

TEST(Lock, HeldByAnotherProcess) {
  TempDir dir;
  const std::string seg = dir / kSeg;
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 7)});
  WriteFile(seg, torn);

  // A child plays the store: it holds the lock until told to go.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::open(seg.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    (void)::read(release[0], &c, 1);  // returns at EOF, when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  auto r = vorltest::Child(kTool, {dir.path()}).Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, LockedLine(seg));
  EXPECT_EQ(ReadFile(seg), torn);
  EXPECT_FALSE(Exists(seg + ".broken"));

  ::close(release[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(holder, &st, 0), holder);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  r = vorltest::Child(kTool, {dir.path()}).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(seg), FrameA());
  EXPECT_EQ(ReadFile(seg + ".broken"), torn);
}

// The binary is stopped after each of its file-system calls in turn; while
// it stands still, the test tries the lock. It must be free up to the
// binary's flock and taken from then until the segment is closed.
TEST(Lock, HeldFromBeforeTheFirstReadToTheEnd) {
  if (kCrashShim[0] == '\0') GTEST_SKIP() << "the preload shim is not built with the sanitizers";
  const Bytes torn = Cat({FrameA(), FrameB(), Hex("01 02")});
  bool locked = false, closed = false, sawLockedRead = false, sawLockedCut = false;
  int stops = 0;
  for (int k = 1; k < 200; ++k) {
    TempDir dir;
    const std::string seg = dir / kSeg;
    WriteFile(seg, torn);
    vorltest::Child child(
        kTool, {dir.path()},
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
    if (call == "close " + seg) closed = true;
    const bool held = locked && !closed;
    EXPECT_EQ(LockIsFree(seg), !held);
    if (held && call == "read " + seg) sawLockedRead = true;
    if (held && call == "ftruncate " + seg) sawLockedCut = true;
    child.Continue();
    auto r = child.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(seg), Cut(torn, 38));
  }
  EXPECT_TRUE(locked && closed);
  EXPECT_TRUE(sawLockedRead);
  EXPECT_TRUE(sawLockedCut);
  EXPECT_GT(stops, 10);
}

// Two repairs of one directory, the second started a little later each
// round. One repairs; the other finds the lock taken, or comes after and
// finds a clean segment. The files always end as one correct repair.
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

  int locked = 0, after = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::string seg = dir / kSeg;
    const std::string ignored = "WARNING wal: ignored file " + kSeg + ".broken in wal\n";
    WriteFile(seg, torn);
    vorltest::Child a(kTool, {dir.path()});
    std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
    vorltest::Child b(kTool, {dir.path()});
    std::vector<vorltest::RunResult> rs = {a.Wait(), b.Wait()};
    int repaired = 0;
    for (auto& r : rs) {
      std::string err = r.err;
      if (err.starts_with(ignored)) err.erase(0, ignored.size());
      if (err.starts_with("NOTICE wal: repairing " + seg + "\n")) {
        EXPECT_EQ(r.status, 0) << r.err;
        ++repaired;
      } else if (err == LockedLine(seg)) {
        EXPECT_EQ(r.status, 1);
        ++locked;
      } else {
        EXPECT_EQ(err, "");
        EXPECT_EQ(r.status, 0);
        ++after;
      }
    }
    EXPECT_EQ(repaired, 1);
    // Compared whole, not printed: a megabyte of bytes helps nobody.
    EXPECT_TRUE(Slurp(seg) == cut);
    EXPECT_TRUE(Slurp(seg + ".broken") == torn);
  }
  std::printf("[ lock     ] second repair found the lock %d times, came after %d times\n", locked,
              after);
}

}  // namespace
