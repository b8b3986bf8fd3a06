#include "platform/test_child.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

HoldingChild::HoldingChild(const std::function<childSetup(int release)>& setup) {
  int ready[2], release[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(release) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const childSetup s = setup(release[0]);
    const auto c = static_cast<unsigned char>(s.state);
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    // The raw exit ends this thread alone, and unwinds nothing of the test
    // that the child was forked from.
    if (s.mainThreadLeaves) ::syscall(SYS_exit, 0);
    char x;
    (void)!::read(release[0], &x, 1);  // end of file when the parent lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  unsigned char c = 0;
  if (pid_ > 0 && ::read(ready[0], &c, 1) == 1) state_ = c;
  ::close(ready[0]);
}

HoldingChild::~HoldingChild() { (void)Release(); }

bool HoldingChild::Release() {
  if (release_ >= 0) ::close(release_);
  release_ = -1;
  if (pid_ <= 0) return false;
  int status = 0;
  const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
