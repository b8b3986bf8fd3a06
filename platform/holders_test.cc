#include "platform/holders.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_fs.h"
#include "platform/test_child.h"
#include "platform/unique_fd.h"
#include "platform/writers.h"

namespace platform {

void PrintTo(const holder& h, std::ostream* os) {
  *os << "{" << holdKindName(h.kind) << ", " << h.pid << "}";
}

namespace {

using hk = holdKind;

// A file of its own in a fresh directory, removed at the end.
class HoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/holders_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/seg.wal";
    std::ofstream(path_) << "0123456789";
    // Not a procfs, though it has a lock table that names the file: it
    // must not be believed.
    fakeProc_ = dir_ + "/proc";
    ASSERT_EQ(::mkdir(fakeProc_.c_str(), 0700), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    char line[128];
    std::snprintf(line, sizeof line, "1: FLOCK  ADVISORY  WRITE 4242 %02x:%02x:%lu 0 EOF\n",
                  ::major(st.st_dev), ::minor(st.st_dev), static_cast<unsigned long>(st.st_ino));
    std::ofstream(fakeProc_ + "/locks") << line;
  }
  void TearDown() override {
    std::remove((fakeProc_ + "/locks").c_str());
    ::rmdir(fakeProc_.c_str());
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  UniqueFd Open(int flags) {
    UniqueFd fd{::open(path_.c_str(), flags | O_CLOEXEC)};
    EXPECT_TRUE(fd);
    return fd;
  }

  std::string dir_, path_, fakeProc_;
};

enum class take { nothing, flock, posixRead, posixWrite, ofdRead };

bool Take(int fd, take t) {
  struct flock fl {};
  fl.l_whence = SEEK_SET;
  switch (t) {
    case take::nothing: return true;
    case take::flock: return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    case take::posixRead: fl.l_type = F_RDLCK; return ::fcntl(fd, F_SETLK, &fl) == 0;
    case take::posixWrite: fl.l_type = F_WRLCK; return ::fcntl(fd, F_SETLK, &fl) == 0;
    case take::ofdRead: fl.l_type = F_RDLCK; return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  }
  return false;
}

// A child that opens the file, takes a lock and holds both until the
// object is destroyed. The pipes order the steps; nothing waits on time.
class HeldBy : public HoldingChild {
 public:
  HeldBy(const std::string& path, int flags, take t)
      : HoldingChild([&](int) {
          const int fd = ::open(path.c_str(), flags);
          return childSetup{fd >= 0 && Take(fd, t) ? 1 : 0};
        }) {}
  bool ready() const { return state() == 1; }
};

// What is expected; the holder's pid is the child's when `known`, else -1.
struct want {
  hk kind;
  bool known;
};

struct ChildCase {
  const char* what;
  int flags;
  take lock;
  std::vector<want> withProc;   // with /proc
  std::vector<want> fcntlOnly;  // without a procfs
};

TEST_F(HoldersTest, AnotherProcess) {
  const ChildCase cases[] = {
      {"flock", O_RDONLY, take::flock, {{hk::flock, true}}, {}},
      {"POSIX lock", O_RDONLY, take::posixRead, {{hk::posixLock, true}}, {{hk::posixLock, true}}},
      {"open file description lock",
       O_RDONLY,
       take::ofdRead,
       {{hk::ofdLock, true}},
       {{hk::ofdLock, false}}},
      {"open for writing only", O_WRONLY, take::nothing, {{hk::writer, true}}, {}},
      {"open for reading and writing", O_RDWR, take::nothing, {{hk::writer, true}}, {}},
      {"open for reading only", O_RDONLY, take::nothing, {}, {}},
      {"a writer with a POSIX lock",
       O_RDWR,
       take::posixWrite,
       {{hk::posixLock, true}, {hk::writer, true}},
       {{hk::posixLock, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldBy child(path_, c.flags, c.lock);
    ASSERT_TRUE(child.ready());
    auto expect = [&](const std::vector<want>& ws) {
      std::vector<holder> out;
      out.reserve(ws.size());
      for (const want& w : ws) out.push_back({w.kind, w.known ? child.pid() : -1});
      return out;
    };
    UniqueFd file = Open(O_RDONLY);
    const int fd = file.get();
    EXPECT_EQ(findHolders(fd), expect(c.withProc));
    EXPECT_EQ(findHolders(fd, fakeProc_), expect(c.fcntlOnly));
    EXPECT_EQ(findHolders(fd, dir_ + "/absent"), expect(c.fcntlOnly));
  }
}

TEST_F(HoldersTest, NobodyElse) {
  UniqueFd file = Open(O_RDONLY);
  const int fd = file.get();
  EXPECT_EQ(findHolders(fd), std::vector<holder>{});
  EXPECT_EQ(findHolders(fd, fakeProc_), std::vector<holder>{});
}

// This process's own locks and write descriptors are not another's; and
// looking disturbs none of them: a second process still finds them all.
TEST_F(HoldersTest, OwnUseIsNotListedAndStaysIntact) {
  UniqueFd file = Open(O_RDWR);
  const int fd = file.get();
  UniqueFd otherFile = Open(O_WRONLY);
  const int other = otherFile.get();
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &fl), 0);
  fl.l_start = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  EXPECT_EQ(findHolders(fd), std::vector<holder>{});
  EXPECT_EQ(findHolders(fd, fakeProc_), std::vector<holder>{});
  EXPECT_EQ(findHolders(other), std::vector<holder>{});

  // A lock through another of this process's open file descriptions is
  // reported by fcntl without a pid; the descriptors tell whose it is.
  fl.l_start = 2;
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &fl), 0);
  EXPECT_EQ(findHolders(fd), std::vector<holder>{});

  const long parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The inherited descriptors share the parent's locks; the child looks
    // from a description of its own.
    file.reset();
    otherFile.reset();
    const UniqueFd mine{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    const std::vector<holder> want = {
        {hk::flock, parent}, {hk::posixLock, parent}, {hk::ofdLock, parent}, {hk::writer, parent}};
    const std::vector<holder> got = mine ? findHolders(mine.get()) : std::vector<holder>{};
    if (got != want) {
      for (const holder& h : got) {
        std::fprintf(stderr, "child found: %s, %ld\n", holdKindName(h.kind).data(), h.pid);
      }
    }
    ::_exit(got == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The search names what it finds by the command name; without a procfs,
// by the pid alone.
TEST_F(HoldersTest, NamesTheHoldersItFinds) {
  HeldBy writer(path_, O_WRONLY, take::nothing);
  HeldBy locker(path_, O_RDWR, take::posixWrite);
  ASSERT_TRUE(writer.ready() && locker.ready());
  std::string comm;
  std::ifstream("/proc/self/comm") >> comm;  // the children's, forked from this one
  UniqueFd file = Open(O_RDONLY);
  const int fd = file.get();
  holderQuery q;
  q.table = lockTable::skip;
  const holderSearch s = searchHolders(fd, q);
  EXPECT_EQ(s.holders, (std::vector<holder>{{hk::posixLock, locker.pid()},
                                            {hk::writer, writer.pid()},
                                            {hk::writer, locker.pid()}}));
  for (long pid : {writer.pid(), locker.pid()}) {
    EXPECT_EQ(s.nameOf(pid), fmt::format("pid {} ({})", pid, comm));
  }
  EXPECT_EQ(s.nameOf(-1), "another process");
  EXPECT_EQ(s.nameOf(1 << 30), fmt::format("pid {}", 1 << 30));
  q.procRoot = fakeProc_;
  EXPECT_EQ(searchHolders(fd, q).nameOf(locker.pid()), fmt::format("pid {}", locker.pid()));
}

// The kernel's answer for each kind of other use, and the walk only where
// it said there is one.
TEST_F(HoldersTest, ProbeUse) {
  struct Case {
    const char* what;
    int flags;  // the child's open; -1 for no child
    useQuestion q;
    bool used, onlyReaders;
    std::optional<hk> named;
  };
  const Case cases[] = {
      {"nobody, writers", -1, useQuestion::writers, false, false, std::nullopt},
      {"nobody, others", -1, useQuestion::others, false, false, std::nullopt},
      {"a reader, writers", O_RDONLY, useQuestion::writers, false, false, std::nullopt},
      {"a reader, others", O_RDONLY, useQuestion::others, true, true, hk::reader},
      {"a writer, writers", O_WRONLY, useQuestion::writers, true, false, hk::writer},
      {"a writer, others", O_RDWR, useQuestion::others, true, false, hk::writer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<HeldBy> child;
    if (c.flags >= 0) {
      child.emplace(path_, c.flags, take::nothing);
      ASSERT_TRUE(child->ready());
    }
    FaultFileSystem fs(PosixFileSystem());
    auto f = fs.OpenReadOnly(path_);
    ASSERT_TRUE(f);
    const useFinding u = probeUse(fs, **f, c.q);
    EXPECT_FALSE(u.leaseErr);
    EXPECT_EQ(u.used, c.used);
    EXPECT_EQ(u.onlyReaders, c.onlyReaders);
    // The walk is made only to name a holder the kernel has counted.
    EXPECT_EQ(u.walked, c.used);
    EXPECT_EQ(fs.CallsOf(FsOp::kHolders).size(), c.used ? 1u : 0u);
    if (c.named) {
      ASSERT_TRUE(u.named());
      EXPECT_EQ(*u.named(), (holder{*c.named, child->pid()}));
    } else {
      EXPECT_FALSE(u.named());
    }
    EXPECT_EQ(blindSpots(u, path_), std::vector<std::string>{});
  }
}

// Where the kernel cannot tell, the walk decides and the caller is told
// what it cannot see.
TEST_F(HoldersTest, ProbeUseFallsBackToTheWalk) {
  for (int flags : {-1, O_WRONLY}) {
    SCOPED_TRACE(flags);
    std::optional<HeldBy> child;
    if (flags >= 0) {
      child.emplace(path_, flags, take::nothing);
      ASSERT_TRUE(child->ready());
    }
    FaultFileSystem fs(PosixFileSystem());
    fs.FailOn(FsOp::kLease, "", 1, Error::FromErrno("lease " + path_, EINVAL));
    auto f = fs.OpenReadOnly(path_);
    ASSERT_TRUE(f);
    const useFinding u = probeUse(fs, **f, useQuestion::writers);
    EXPECT_EQ(u.leaseErr.sys_errno(), EINVAL);
    EXPECT_TRUE(u.walked);
    EXPECT_EQ(u.used, flags >= 0);
    if (flags >= 0) {
      ASSERT_TRUE(u.named());
      EXPECT_EQ(*u.named(), (holder{hk::writer, child->pid()}));
    }
    const auto lines = blindSpots(u, path_);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("could not ask the kernel whether another process uses " +
                                          path_ + " (lease " + path_ + ": Invalid argument)"))
        << lines.front();
  }
}

// A writer in another mount namespace numbers its mounts otherwise: its
// descriptor is matched through its own mountinfo, and named.
TEST_F(HoldersTest, WriterInAnotherMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
  HoldingChild writer([&](int) {
    return childSetup{::unshare(CLONE_NEWNS) == 0 && ::open(path_.c_str(), O_WRONLY) >= 0 ? 1 : 0};
  });
  if (writer.state() != 1) GTEST_SKIP() << "unshare(CLONE_NEWNS) is not allowed here";
  const pid_t child = writer.pid();
  // Another namespace: every mount in it has an id of its own.
  char ours[64] = {}, theirs[64] = {};
  ASSERT_GT(::readlink("/proc/self/ns/mnt", ours, sizeof ours - 1), 0);
  ASSERT_GT(::readlink(fmt::format("/proc/{}/ns/mnt", child).c_str(), theirs, sizeof theirs - 1),
            0);
  EXPECT_STRNE(ours, theirs);
  UniqueFd file = Open(O_RDONLY);
  const int fd = file.get();
  EXPECT_EQ(findHolders(fd), (std::vector<holder>{{hk::writer, child}}));
}

// The walk's deadline: reached at once, it says so and names nobody.
TEST_F(HoldersTest, WalkStopsAtItsDeadline) {
  HeldBy child(path_, O_WRONLY, take::nothing);
  ASSERT_TRUE(child.ready());
  UniqueFd file = Open(O_RDONLY);
  const int fd = file.get();
  holderQuery q;
  q.deadline = std::chrono::milliseconds(0);
  const holderSearch s = searchHolders(fd, q);
  EXPECT_TRUE(s.timedOut);
  EXPECT_EQ(s.holders, std::vector<holder>{});
  q.deadline = std::chrono::hours(1);
  EXPECT_EQ(searchHolders(fd, q).holders, (std::vector<holder>{{hk::writer, child.pid()}}));
}

// The kernel's count after the walk decides when the walk finds nobody:
// a writer that went away meanwhile is no writer.
TEST_F(HoldersTest, ProbeUseAsksAgainAfterTheWalk) {
  std::optional<HeldBy> child(std::in_place, path_, O_WRONLY, take::nothing);
  ASSERT_TRUE(child->ready());
  FaultFileSystem fs(PosixFileSystem());
  fs.Before(FsOp::kHolders, "", 1, [&] { child.reset(); });
  auto f = fs.OpenReadOnly(path_);
  ASSERT_TRUE(f);
  const useFinding u = probeUse(fs, **f, useQuestion::writers);
  EXPECT_EQ(fs.CallsOf(FsOp::kHolders).size(), 1u);
  EXPECT_FALSE(u.used);
  EXPECT_FALSE(u.named());
  EXPECT_EQ(blindSpots(u, path_), std::vector<std::string>{});
}

// The child of this process with the command name `comm`, or -1.
long ChildNamed(const std::string& comm) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    const size_t open = line.find('(');
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == comm) {
      return std::stol(line.substr(0, open));
    }
  }
  return -1;
}

// With no process to be had for the helper, the walk is made in the
// caller itself, and finds and names the same. Run as another user under
// a process limit that the running processes already fill.
TEST_F(HoldersTest, WithoutAHelperTheWalkIsMadeHere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 1: no ids; 2: the limit let a fork through; 3: wrong result.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    // A change of ids makes a process non-dumpable; its fd table would
    // then be hidden from its own user.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(1);
    HeldBy writer(path_, O_WRONLY, take::nothing);
    if (!writer.ready()) ::_exit(1);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(1);
    const pid_t extra = ::fork();
    if (extra == 0) ::_exit(0);
    if (extra > 0) ::_exit(2);
    const UniqueFd fd{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    const holderSearch s = searchHolders(fd.get(), holderQuery{});
    std::string comm;
    std::ifstream("/proc/self/comm") >> comm;
    const bool ok = !s.err && s.holders == std::vector<holder>{{hk::writer, writer.pid()}} &&
                    s.nameOf(writer.pid()) == fmt::format("pid {} ({})", writer.pid(), comm);
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: set-up failed, 2: the limit did not hold, 3: the "
                                       "search found otherwise";
}

// A read of a holder's /proc files that never returns (as one waiting on
// that process's locks would) cannot hold up the search: a FIFO mounted
// over the writer's mountinfo, in a mount namespace of this test's own,
// waits for a writer that never comes.
TEST_F(HoldersTest, AReadThatNeverReturnsDoesNotHoldUpTheSearch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount over a file of /proc";
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of its own here: " << std::strerror(errno);
  }
  HeldBy child(path_, O_WRONLY, take::nothing);
  ASSERT_TRUE(child.ready());
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string over = fmt::format("/proc/{0}/task/{0}/mountinfo", child.pid());
  if (::mount(fifo.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ::unlink(fifo.c_str());
    GTEST_SKIP() << "this kernel lets no file be mounted over " << over << ": "
                 << std::strerror(errno);
  }
  UniqueFd file = Open(O_RDONLY);
  const int fd = file.get();

  // The deadline ends it, though the helper is stuck in its read.
  holderQuery q;
  q.deadline = std::chrono::milliseconds(200);
  auto s = Within(std::chrono::seconds(30), [fd, q] { return searchHolders(fd, q); });
  ASSERT_TRUE(s) << "the search did not return within 30 s";
  EXPECT_TRUE(s->timedOut);
  EXPECT_FALSE(s->err);
  EXPECT_EQ(s->holders, std::vector<holder>{});
  EXPECT_EQ(ChildNamed("proc-search"), -1) << "the stopped helper was not reaped";

  // A helper that ends before it is done: the search says it broke off.
  q.deadline = std::chrono::hours(1);
  std::thread killer([] {
    for (int i = 0; i < 30000; ++i) {
      if (const long pid = ChildNamed("proc-search"); pid > 0) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  s = Within(std::chrono::seconds(30), [fd, q] { return searchHolders(fd, q); });
  killer.join();
  ASSERT_TRUE(s) << "the search did not return within 30 s";
  EXPECT_TRUE(s->err);
  EXPECT_FALSE(s->timedOut);
  EXPECT_EQ(s->holders, std::vector<holder>{});

  file.reset();
  EXPECT_EQ(::umount2(over.c_str(), MNT_DETACH), 0);
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace platform
