// Writers that a listing of /proc/<pid>/fd does not show, each held by a
// child process: the kernel still counts them, so both tools refuse, name
// the holder where any process's own tables show it, and change nothing.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/test_child.h"
#include "tests/run_tool.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"

namespace {

using wal::testing::Bytes;
using wal::testing::Cat;
using wal::testing::Cut;
using wal::testing::FrameA;
using wal::testing::FrameB;
using wal::testing::ReadFile;
using wal::testing::TempDir;
using wal::testing::WriteFile;

const std::string kRepair = VORLREPAIR_BIN;
const std::string kVorlwal = VORLWAL_BIN;
const std::string kSeg = "0000000000000000-0000000000000000.wal";
constexpr const char* kName = "walstore";
constexpr uid_t kNobody = 65534;

// What a child's set-up did.
enum class held {
  ok,           // the use is in place; the child waits to be let go
  mainLeaves,   // in place in another thread; the main thread exits now
  unsupported,  // this kernel or machine cannot make it
  failed,
};

// Runs in the child: sets up the use of `path`. A thread that must keep
// the use after the main thread has gone ends the process when `release`
// reads end of file.
using setupFn = std::function<held(const std::string& path, int release)>;

// A child that holds one kind of use until it is destroyed.
class Hidden : public platform::HoldingChild {
 public:
  Hidden(const std::string& path, const setupFn& setup, long uid)
      : HoldingChild([&](int release) {
          if (uid >= 0 &&
              (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) {
            return platform::childSetup{static_cast<int>(held::failed)};
          }
          (void)::prctl(PR_SET_NAME, kName);
          const held h = setup(path, release);
          return platform::childSetup{static_cast<int>(h), h == held::mainLeaves};
        }) {}
  held state() const {
    const int s = HoldingChild::state();
    return s < 0 ? held::failed : static_cast<held>(s);
  }
};

// A thread that runs `body`, then waits for `release` to end the process.
held inThread(int release, std::function<bool()> body, bool mainLeaves) {
  struct args {
    std::function<bool()> body;
    int release;
    int done[2];
  };
  auto* a = new args{std::move(body), release, {-1, -1}};
  if (::pipe(a->done) != 0) return held::failed;
  pthread_t t;
  auto run = [](void* p) -> void* {
    auto* a = static_cast<args*>(p);
    const char ok = a->body() ? 'y' : 'n';
    (void)::write(a->done[1], &ok, 1);
    char x;
    (void)::read(a->release, &x, 1);
    ::_exit(0);
  };
  if (::pthread_create(&t, nullptr, run, a) != 0) return held::failed;
  char ok = 'n';
  if (::read(a->done[0], &ok, 1) != 1 || ok != 'y') return held::failed;
  return mainLeaves ? held::mainLeaves : held::ok;
}

held unsharedThread(const std::string& path, int release) {
  return inThread(
      release,
      [path] { return ::unshare(CLONE_FILES) == 0 && ::open(path.c_str(), O_WRONLY) >= 0; }, false);
}

held mainThreadGone(const std::string& path, int release) {
  return inThread(
      release, [path] { return ::open(path.c_str(), O_WRONLY) >= 0; }, true);
}

held inFlight(const std::string& path, int /*release*/) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return held::failed;
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return held::failed;
  char byte = 'x';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (::sendmsg(sv[0], &msg, 0) != 1) return held::failed;
  ::close(fd);  // only the message holds it now, never received
  // A reader in plain sight beside it is not taken for the writer.
  return ::open(path.c_str(), O_RDONLY) >= 0 ? held::ok : held::failed;
}

held ioUringFile(const std::string& path, int /*release*/) {
  io_uring_params p{};
  const long ring = ::syscall(__NR_io_uring_setup, 4, &p);
  if (ring < 0) return held::unsupported;
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return held::failed;
  if (::syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, &fd, 1) != 0)
    return held::unsupported;
  ::close(fd);
  return held::ok;
}

held sharedMapping(const std::string& path, int /*release*/) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return held::failed;
  void* m = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return held::failed;
  ::close(fd);
  return held::ok;
}

held nonDumpable(const std::string& path, int /*release*/) {
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return held::failed;
  return ::open(path.c_str(), O_WRONLY) >= 0 ? held::ok : held::failed;
}

held plainWriter(const std::string& path, int /*release*/) {
  return ::open(path.c_str(), O_WRONLY) >= 0 ? held::ok : held::failed;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HiddenWriters, EachIsRefusedByBothTools) {
  struct Case {
    const char* what;
    setupFn setup;
    long holderUid;  // -1: this process's user
    long toolUid;    // the tools run as this user; -1: as this process
    // How the refusal names the holder; N stands for its pid.
    std::string who;
  };
  const std::string unseen = "open for writing by another process that this run cannot see";
  const std::string writer = "open for writing by pid N (walstore)";
  const std::vector<Case> cases = {
      {"a thread with a descriptor table of its own", unsharedThread, -1, -1, writer},
      {"a process whose main thread has exited", mainThreadGone, -1, -1, writer},
      {"a descriptor in flight in a unix socket, and a reader", inFlight, -1, -1, unseen},
      {"an io_uring registered file", ioUringFile, -1, -1, unseen},
      {"a writable shared mapping", sharedMapping, -1, -1,
       "mapped for writing by pid N (walstore)"},
      {"a non-dumpable process of the same user", nonDumpable, kNobody, kNobody, unseen},
      {"another user's process, seen by root", plainWriter, kNobody, -1, writer},
  };
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 7)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.holderUid >= 0 || c.toolUid >= 0) && ::geteuid() != 0) {
      std::printf("[ skipped  ] %s: needs root to run as uid %u\n", c.what, kNobody);
      continue;
    }
    TempDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string dir = root / "wal", seg = fmt::format("{}/{}", dir, kSeg);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    WriteFile(seg, torn);
    if (c.holderUid >= 0 || c.toolUid >= 0) {
      ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(seg.c_str(), kNobody, kNobody), 0);
    }
    Hidden h(seg, c.setup, c.holderUid);
    if (h.state() == held::unsupported) {
      std::printf("[ skipped  ] %s: this kernel refuses to set it up (%s)\n", c.what,
                  "io_uring_setup or io_uring_register failed; io_uring may be disabled");
      continue;
    }
    ASSERT_TRUE(h.state() == held::ok || h.state() == held::mainLeaves);
    std::string who = c.who;
    if (auto at = who.find('N'); at != std::string::npos)
      who.replace(at, 1, std::to_string(h.pid()));
    const vorltest::RunOptions as{.uid = c.toolUid, .gid = c.toolUid};

    auto r = vorltest::Run(kRepair, {dir}, as);
    EXPECT_EQ(r.status, 1);
    const std::string line = fmt::format("could not repair {}, file is {}", seg, who);
    EXPECT_NE(r.err.find("ERROR wal: " + line), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(seg), torn);
    EXPECT_EQ(Entries(dir), std::vector<std::string>{kSeg});

    auto v = vorltest::Run(kVorlwal, {"check", dir}, as);
    EXPECT_NE(v.status, 0);
    EXPECT_NE(v.status, 1);
    EXPECT_NE((v.out + v.err).find(line), std::string::npos) << v.out << v.err;
    EXPECT_EQ(ReadFile(seg), torn);
    EXPECT_EQ(Entries(dir), std::vector<std::string>{kSeg});
  }
}

// Neither the owner nor root: the kernel grants no lease, so the tools fall
// back to the walk and say what it cannot see, then go on as it decides.
TEST(HiddenWriters, AnUnprivilegedRunSaysWhatItCouldNotCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tools as another user";
  TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string dir = root / "wal", seg = fmt::format("{}/{}", dir, kSeg);
  // Open to every user, and sticky: nobody can take another's backup away.
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 7)});
  WriteFile(seg, torn);
  ASSERT_EQ(::chmod(seg.c_str(), 0666), 0);
  const vorltest::RunOptions as{.uid = kNobody, .gid = kNobody};
  const std::string warning =
      "WARNING wal: could not ask the kernel whether another process uses " + seg;
  // Root's processes are there to be hidden from this user.
  const std::string hidden = "WARNING wal: could not read the descriptors of ";

  auto v = vorltest::Run(kVorlwal, {"check", dir}, as);
  EXPECT_EQ(v.status, 1) << v.out << v.err;
  EXPECT_NE(v.err.find(warning), std::string::npos) << v.err;
  EXPECT_NE(v.err.find(hidden), std::string::npos) << v.err;

  auto r = vorltest::Run(kRepair, {dir}, as);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(hidden), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(seg), FrameA());
}

}  // namespace
