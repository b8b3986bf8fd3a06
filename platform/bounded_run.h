// A function run in a forked helper process, for a bounded time.
#pragma once

#include <sys/types.h>

namespace platform {

// Closes every descriptor but `a` and `b`: a helper stuck in the kernel
// must keep none of the caller's files, locks or terminals open.
void closeAllBut(int a, int b);

// Stops the helper and reaps it if it goes at once. One stuck where even
// SIGKILL waits is left behind: init reaps it once this process has gone.
void stopHelper(pid_t pid);

}  // namespace platform
