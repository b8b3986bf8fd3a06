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
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/test_child.h"
#include "tests/common.h"
#include "tests/run_tool.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"

namespace {

using namespace vorltest::e2e;

constexpr const char* kName = "walstore";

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

// The repair asks the kernel, which counts every one of these. The check
// asks the kernel nothing (a lease would make the store's own opens wait
// or fail) and goes by what /proc shows: a writer there is a running store,
// healthy to a plain check and blocking to `check --stopped`; what /proc
// does not show, it cannot tell, and says so where it could not look.
TEST(HiddenWriters, EachIsRefusedByTheRepair) {
  struct Case {
    const char* what;
    setupFn setup;
    long holderUid;  // -1: this process's user
    long toolUid;    // the tools run as this user; -1: as this process
    // How the repair's refusal names the holder; N stands for its pid.
    std::string who;
    // What the check names instead, and whether that is a running store;
    // empty where it cannot see the use (it then goes by the bytes).
    std::string checkWho = {};
    bool running = false;
    std::string checkWarns = {};  // a WARNING the check prints then
  };
  const std::string unseen = "open for writing by another process that this run cannot see";
  const std::string writer = "open for writing by pid N (walstore)";
  const std::string reader =
      "open for reading by pid N (walstore): a cut while another process has the segment open is "
      "not safe";
  const std::vector<Case> cases = {
      {"a thread with a descriptor table of its own", unsharedThread, -1, -1, writer, writer, true},
      {"a process whose main thread has exited", mainThreadGone, -1, -1, writer, writer, true},
      {"a descriptor in flight in a unix socket, and a reader", inFlight, -1, -1, unseen, reader},
      {"an io_uring registered file", ioUringFile, -1, -1, unseen},
      {"a writable shared mapping", sharedMapping, -1, -1, "mapped for writing by pid N (walstore)",
       "mapped for writing by pid N (walstore)", true},
      {"a non-dumpable process of the same user", nonDumpable, kNobody, kNobody, unseen, "", false,
       "WARNING wal: this check takes no lease, so it sees only what /proc shows"},
      {"another user's process, seen by root", plainWriter, kNobody, -1, writer, writer, true},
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
    auto named = [&](std::string who) {
      if (auto at = who.find('N'); at != std::string::npos)
        who.replace(at, 1, std::to_string(h.pid()));
      return fmt::format("could not repair {}, file is {}", seg, who);
    };
    const vorltest::RunOptions as{.uid = c.toolUid, .gid = c.toolUid};

    auto r = vorltest::Run(kRepair, {dir}, as);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR wal: " + named(c.who)), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(seg), torn);
    EXPECT_EQ(EntriesOrThrow(dir), std::vector<std::string>{kSeg});

    for (bool stopped : {false, true}) {
      SCOPED_TRACE(stopped ? "check --stopped" : "check");
      std::vector<std::string> args = {"check", dir};
      if (stopped) args.insert(args.begin() + 1, "--stopped");
      auto v = vorltest::Run(kVorlwal, args, as);
      if (c.checkWho.empty()) {
        // Not seen: the bytes decide, and the repair still refuses.
        EXPECT_EQ(v.status, 1) << v.out << v.err;
      } else {
        EXPECT_EQ(v.status, c.running && !stopped ? 0 : 3) << v.out << v.err;
        EXPECT_NE(v.out.find(named(c.checkWho)), std::string::npos) << v.out << v.err;
        EXPECT_EQ(v.out.find("the store is running") != std::string::npos, c.running && !stopped)
            << v.out;
      }
      if (!c.checkWarns.empty()) {
        EXPECT_NE(v.err.find(c.checkWarns), std::string::npos) << v.err;
      }
      EXPECT_EQ(ReadFile(seg), torn);
      EXPECT_EQ(EntriesOrThrow(dir), std::vector<std::string>{kSeg});
    }
  }
}

// Where the kernel gives no answer (neither the owner nor root: a member
// of the segment's group, or anyone on a segment that others may write)
// the walk cannot read other users' descriptors, so neither tool can tell
// whether the owner's store writes the segment: both refuse, and say who
// can tell. A cut there would leave a hole in the store's next write.
TEST(HiddenWriters, ARunThatCannotSeeEveryWriterRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tools as other users";
  constexpr uid_t kOwner = 65533;
  struct Case {
    const char* what;
    uid_t owner;
    mode_t segMode, dirMode;
    bool ownersWriter;  // the owner's store has the segment open for writing
  };
  const std::vector<Case> cases = {
      {"anyone may write the segment, nobody writes it", 0, 0666, 0777, false},
      {"in the segment's group, the owner's store writing", kOwner, 0660, 0770, true},
  };
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 7)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string dir = root / "wal", seg = fmt::format("{}/{}", dir, kSeg);
    ASSERT_EQ(::mkdir(dir.c_str(), c.dirMode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    WriteFile(seg, torn);
    ASSERT_EQ(::chmod(seg.c_str(), c.segMode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, kNobody), 0);
    ASSERT_EQ(::chown(seg.c_str(), c.owner, kNobody), 0);
    std::optional<Hidden> store;
    if (c.ownersWriter) {
      store.emplace(seg, plainWriter, static_cast<long>(c.owner));
      ASSERT_EQ(store->state(), held::ok);
    }
    const vorltest::RunOptions as{.uid = kNobody, .gid = kNobody};
    const std::string line = fmt::format(
        "could not repair {}, could not tell whether another process writes it: the kernel gives "
        "this run no answer (lease {}: Permission denied), and the search of /proc could not read "
        "the descriptors of ",
        seg, seg);
    const std::string advice =
        "the repair is blocked, the log's bytes are not at fault: run as the segment's owner or as "
        "root, then run again";

    auto v = vorltest::Run(kVorlwal, {"check", dir}, as);
    EXPECT_EQ(v.status, 3) << v.out << v.err;
    EXPECT_NE(v.out.find("vorlrepair would refuse: " + line), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("  " + advice + "\n"), std::string::npos) << v.out;

    auto r = vorltest::Run(kRepair, {dir}, as);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR wal: " + line), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("ERROR wal: " + advice + "\n")) << r.err;
    EXPECT_EQ(ReadFile(seg), torn);
    EXPECT_EQ(EntriesOrThrow(dir), std::vector<std::string>{kSeg});
  }
}

// On an overlay the kernel counts the openers of the overlay's own inode;
// a process that opens the real file in the upper (or lower) directory
// directly, as one on the host of a container does, is not among them.
// Both tools look at the real files too: by their own lease where it can
// be taken and by their own device and inode in the walk.
TEST(HiddenWriters, AWriterOnTheRealFileBelowAnOverlay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an overlay";
  struct Case {
    const char* what;
    bool copiedUp;  // the segment is in the upper directory, else only in the lower one
    bool writer;    // a process writes it through the real file's own path
  };
  const std::vector<Case> cases = {
      {"nobody writes it: the repair cuts", true, false},
      {"a writer on the upper path", true, true},
      {"a writer on the lower path of a file not copied up", false, true},
  };
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 7)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const std::string lower = root / "lower", upper = root / "upper", work = root / "work",
                      merged = root / "merged";
    for (const auto& d : {lower, upper, work, merged}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((lower + "/wal").c_str(), 0755), 0);
    const std::string layer = (c.copiedUp ? upper : lower) + "/wal/" + kSeg;
    if (c.copiedUp) {
      ASSERT_EQ(::mkdir((upper + "/wal").c_str(), 0755), 0);
    }
    WriteFile(layer, torn);
    const std::string opts = fmt::format("lowerdir={},upperdir={},workdir={}", lower, upper, work);
    if (::mount("overlay", merged.c_str(), "overlay", 0, opts.c_str()) != 0) {
      GTEST_SKIP() << "overlay cannot be mounted here (" << std::strerror(errno)
                   << "): the overlay rows are not run";
    }
    struct Unmount {
      std::string at;
      ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
    } unmount{merged};
    const std::string dir = merged + "/wal", seg = fmt::format("{}/{}", dir, kSeg);
    std::optional<Hidden> store;
    if (c.writer) {
      store.emplace(layer, plainWriter, -1);
      ASSERT_EQ(store->state(), held::ok);
    }
    const std::string line =
        c.writer ? fmt::format("could not repair {}, file is open for writing by pid {} (walstore)",
                               seg, store->pid())
                 : std::string();

    auto v = vorltest::Run(kVorlwal, {"check", "--stopped", dir});
    auto r = vorltest::Run(kRepair, {dir});
    if (!c.writer) {
      EXPECT_EQ(v.status, 1) << v.out << v.err;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(seg), FrameA());
      continue;
    }
    EXPECT_EQ(v.status, 3) << v.out << v.err;
    EXPECT_NE(v.out.find("vorlrepair would refuse: " + line), std::string::npos) << v.out;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR wal: " + line), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(seg), torn);
    EXPECT_EQ(ReadFile(layer), torn);
    EXPECT_EQ(EntriesOrThrow(dir), std::vector<std::string>{kSeg});
  }
}

}  // namespace
