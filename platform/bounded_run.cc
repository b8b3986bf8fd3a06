#include "platform/bounded_run.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <utility>

namespace platform {

// Closes every descriptor but `a` and `b`: a helper stuck in the kernel
// must keep none of the caller's files, locks or terminals open.
void closeAllBut(int a, int b) {
  if (a > b) std::swap(a, b);
  auto closeRange = [](int lo, int hi) {
    if (lo <= hi) (void)::syscall(SYS_close_range, lo, hi, 0);
  };
  closeRange(0, a - 1);
  closeRange(a + 1, b - 1);
  closeRange(b + 1, INT_MAX);
}

// Stops the helper and reaps it if it goes at once. One stuck where even
// SIGKILL waits is left behind: init reaps it once this process has gone.
void stopHelper(pid_t pid) {
  (void)::kill(pid, SIGKILL);
  for (int i = 0; i < 20; ++i) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    ::usleep(1000);
  }
}

}  // namespace platform
