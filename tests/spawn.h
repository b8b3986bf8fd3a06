// Starts a built program of the project as a child process without waiting
// for it, with extra environment variables, so that tests can run several
// at once, stop one part-way or have it killed. The Child owns the process:
// its destructor kills and reaps a child that was not waited for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/run_tool.h"

namespace vorltest {

class Child {
 public:
  // `env` holds "NAME=value" entries that are added to, or replace those
  // of, this process's environment.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the child stops (SIGSTOP) or ends; true when it stopped.
  bool WaitStopped();
  void Continue() const;
  // Waits for the end: exit status, or 128 + signal; and the output so far.
  RunResult Wait();
  // Standard error so far.
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace vorltest
