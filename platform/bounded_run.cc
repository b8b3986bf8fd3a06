#include "platform/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/panic.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

using clock = std::chrono::steady_clock;

// Each record goes as a frame: one byte of kind, then the record. The
// helper's last frame says that its function returned.
constexpr char kRecordFrame = 'r';
constexpr char kEndFrame = 'e';

void writeFrame(int fd, char kind, std::span<const std::byte> record, size_t size) {
  char buf[PIPE_BUF];
  buf[0] = kind;
  std::fill_n(buf + 1, size, '\0');
  // The end frame has no record, whose data may be a null pointer.
  if (!record.empty()) std::memcpy(buf + 1, record.data(), std::min(record.size(), size));
  // Shorter than PIPE_BUF: written whole or not at all.
  while (::write(fd, buf, 1 + size) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor but those in `keep`.
void closeAllBut(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  int lo = 0;
  for (const int fd : keep) {
    if (fd < lo) continue;
    if (lo < fd) (void)::syscall(SYS_close_range, lo, fd - 1, 0);
    lo = fd + 1;
  }
  (void)::syscall(SYS_close_range, lo, INT_MAX, 0);
}

[[noreturn]] void helperMain(const BoundedRun& how, int out, pid_t parent, size_t recordSize,
                             const std::function<void(RecordPipe&)>& helper) {
  std::vector<int> keep = how.keep;
  keep.push_back(out);
  closeAllBut(std::move(keep));
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  if (how.name != nullptr) (void)::prctl(PR_SET_NAME, how.name);
  // The caller's handlers are the caller's business (one removes its
  // temporary file): a signal that reaches the helper ends it.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  try {
    RecordPipe pipe(out, recordSize);
    helper(pipe);
  } catch (...) {
    // Never unwinds into the caller's frames, whose clean-ups are the
    // caller's.
    ::_exit(3);
  }
  writeFrame(out, kEndFrame, {}, recordSize);
  ::_exit(0);
}

// Reads frames until the end frame or `stop`.
RunEnd collect(int in, clock::time_point stop, size_t recordSize,
               const std::function<void(std::span<const std::byte>)>& onRecord) {
  const size_t frame = 1 + recordSize;
  std::string buf;
  for (;;) {
    size_t at = 0;
    for (; buf.size() - at >= frame; at += frame) {
      if (buf[at] == kEndFrame) return RunEnd::finished;
      onRecord(std::as_bytes(std::span(buf.data() + at + 1, recordSize)));
    }
    buf.erase(0, at);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stop - clock::now()).count();
    if (left <= 0) return RunEnd::timedOut;
    struct pollfd p {
      in, POLLIN, 0
    };
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return RunEnd::brokeOff;
    if (n == 0) continue;  // the time is re-checked above
    char chunk[4096];
    const ssize_t got = ::read(in, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return RunEnd::brokeOff;
    buf.append(chunk, static_cast<size_t>(got));
  }
}

// Stops the helper and reaps it if it goes by `until` (or within a few
// milliseconds, if that is sooner). One stuck where even SIGKILL waits is
// left behind: init reaps it once this process has gone.
void stopHelper(pid_t pid, clock::time_point until) {
  (void)::kill(pid, SIGKILL);
  const clock::time_point end = std::max(until, clock::now() + std::chrono::milliseconds(20));
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (clock::now() >= end) return;
    ::usleep(1000);
  }
}

}  // namespace

void RecordPipe::Send(std::span<const std::byte> record) const {
  writeFrame(fd_, kRecordFrame, record, size_);
}

RunEnd RunBoundedRecords(const BoundedRun& how, size_t recordSize,
                         const std::function<void(RecordPipe&)>& helper,
                         const std::function<void(std::span<const std::byte>)>& onRecord) {
  if (1 + recordSize > PIPE_BUF) throw Panic("a bounded run's records are longer than PIPE_BUF");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return RunEnd::notStarted;
  UniqueFd in{p[0]}, out{p[1]};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return RunEnd::notStarted;
  if (pid == 0) helperMain(how, out.get(), parent, recordSize, helper);
  out.reset();
  const clock::time_point stop = how.deadline + how.grace;
  const RunEnd end = collect(in.get(), stop, recordSize, onRecord);
  in.reset();
  // A helper that finished or broke off is ending by itself: it may take
  // what is left of the grace to be reaped.
  stopHelper(pid, end == RunEnd::timedOut ? clock::now() : stop);
  return end;
}

}  // namespace platform
