#include "platform/bounded_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/test_child.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

struct rec {
  int64_t n;
  char text[16];
};

// Whether every child of this process has been reaped.
bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

struct Outcome {
  RunEnd end;
  std::vector<int64_t> got;
};

// The run of `helper`, which sends 0, 1, ..., under a watchdog: the run
// itself must come back whatever the helper does.
template <class Helper>
Outcome Watched(std::chrono::milliseconds deadline, Helper helper) {
  auto o = Within(std::chrono::seconds(30), [deadline, helper] {
    BoundedRun how;
    how.deadline = clock::now() + deadline;
    how.grace = 100ms;
    Outcome out{};
    out.end = RunBounded<rec>(
        how, [&](auto& send) { helper(send); }, [&](const rec& r) { out.got.push_back(r.n); });
    return out;
  });
  EXPECT_TRUE(o) << "the run did not return within 30 s";
  return o.value_or(Outcome{RunEnd::notStarted, {}});
}

TEST(BoundedRun, HowTheHelperEnds) {
  struct Case {
    const char* what;
    std::chrono::milliseconds deadline;
    void (*after)();  // what the helper does after it sent 0, 1 and 2
    RunEnd want;
  };
  const Case cases[] = {
      {"returns", 1h, [] {}, RunEnd::finished},
      {"sleeps past the deadline", 200ms, [] { ::pause(); }, RunEnd::timedOut},
      {"exits before it is done", 1h, [] { ::_exit(0); }, RunEnd::brokeOff},
      {"crashes", 1h, [] { std::abort(); }, RunEnd::brokeOff},
      {"throws", 1h, [] { throw std::runtime_error("x"); }, RunEnd::brokeOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Watched(c.deadline, [&c](auto& send) {
      for (int64_t i = 0; i < 3; ++i) send(rec{i, {}});
      c.after();
    });
    EXPECT_EQ(o.end, c.want);
    EXPECT_EQ(o.got, (std::vector<int64_t>{0, 1, 2}));  // what was sent is kept
    EXPECT_TRUE(NoChildLeft()) << "the helper was not reaped";
  }
}

std::atomic<int>* handled = nullptr;

// A signal that reaches the helper ends it, whatever the caller's handler
// (one removes the caller's temporary file) or mask.
TEST(BoundedRun, ASignalEndsTheHelper) {
  void* m = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  handled = new (m) std::atomic<int>(0);
  struct sigaction sa {
  }, before{};
  sa.sa_handler = [](int) { ++*handled; };
  ASSERT_EQ(::sigaction(SIGTERM, &sa, &before), 0);
  sigset_t term, mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &term, &mask), 0);
  BoundedRun how;
  how.deadline = clock::now() + 1h;
  std::vector<int64_t> got;
  const RunEnd end = RunBounded<rec>(
      how,
      [](auto& send) {
        send(rec{1, {}});
        ::raise(SIGTERM);
        send(rec{2, {}});
      },
      [&](const rec& r) { got.push_back(r.n); });
  ASSERT_EQ(::sigprocmask(SIG_SETMASK, &mask, nullptr), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &before, nullptr), 0);
  EXPECT_EQ(end, RunEnd::brokeOff);
  EXPECT_EQ(got, std::vector<int64_t>{1});
  EXPECT_EQ(handled->load(), 0);
  ::munmap(m, sizeof(std::atomic<int>));
}

// The helper keeps its pipe and the descriptors named, nothing else of the
// caller's (not even standard input and output), and bears the name given.
TEST(BoundedRun, TheHelperKeepsOnlyItsPipeAndWhatItIsGiven) {
  UniqueFd kept{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  UniqueFd dropped{::open("/dev/null", O_RDONLY)};  // not even close-on-exec
  ASSERT_TRUE(kept && dropped);
  BoundedRun how;
  how.deadline = clock::now() + 1h;
  how.name = "bounded-test";
  how.keep = {kept.get()};
  std::vector<int64_t> open;
  std::string name;
  const RunEnd end = RunBounded<rec>(
      how,
      [](auto& send) {
        for (int fd = 0; fd < 1024; ++fd) {
          if (::fcntl(fd, F_GETFD) >= 0) send(rec{fd, {}});
        }
        rec r{-1, {}};
        (void)::prctl(PR_GET_NAME, r.text);
        send(r);
      },
      [&](const rec& r) {
        if (r.n >= 0) {
          open.push_back(r.n);
        } else {
          name.assign(r.text, strnlen(r.text, sizeof r.text));
        }
      });
  EXPECT_EQ(end, RunEnd::finished);
  ASSERT_EQ(open.size(), 2u);  // the kept descriptor and the pipe
  EXPECT_NE(std::find(open.begin(), open.end(), kept.get()), open.end());
  EXPECT_EQ(std::find(open.begin(), open.end(), dropped.get()), open.end());
  EXPECT_EQ(name, "bounded-test");
}

// Without a pipe to be had, the run says so at once and runs nothing.
TEST(BoundedRun, NotStartedWithoutADescriptorLeft) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free descriptor: below it every number is taken.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool ran = false;
  BoundedRun how;
  how.deadline = clock::now() + 1h;
  const RunEnd end = RunBounded<rec>(
      how, [&](auto&) { ran = true; }, [](const rec&) {});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(end, RunEnd::notStarted);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace platform
