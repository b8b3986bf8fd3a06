/*
 * Starts a program with posix_spawn and lets a test follow it while it runs: wait for a stop, read
 * its errors so far, continue it, collect the result. Output goes to unlinked temporary files that
 * can be read at any moment. The child is reaped once, by whichever wait sees it end, and the
 * saved status serves later calls.
 */
#include "tests/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vorltest {
namespace {

int TempFd() {
  char tmpl[] = "/tmp/vorl-child-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(tmpl);
  return fd;
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (off_t off = 0;;) {
    // pread leaves the file offset alone. The child writes through the same offset, so moving it
    // would misplace the output of a child that is still running.
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) return s;
    s.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  errFd_ = TempFd();
  outFd_ = TempFd();
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvStore.size() + 1);
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& add : env) {
      // The '=' is part of the compared name, so "A=1" replaces "A=0" but not "AB=0". Each added
      // entry must have one: without it the name is empty and matches every inherited entry.
      auto name = add.substr(0, add.find('=') + 1);
      if (entry.starts_with(name)) replaced = true;
    }
    if (!replaced) envStore.emplace_back(entry);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd_, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd_, 2);
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
}

Child::~Child() {
  // SIGKILL also ends a stopped child. A reaped one must not be signalled, as its pid may already
  // belong to another process.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(errFd_);
  ::close(outFd_);
}

bool Child::WaitStopped() {
  int st = 0;
  if (::waitpid(pid_, &st, WUNTRACED) != pid_) throw std::runtime_error("waitpid failed");
  // A stop does not reap the child. Its end does, so the status is kept here for Wait, which could
  // not get it from the kernel again.
  if (WIFSTOPPED(st)) return true;
  reaped_ = true;
  status_ = st;
  return false;
}

void Child::Continue() const { ::kill(pid_, SIGCONT); }

RunResult Child::Wait() {
  // A stopped child must be continued first, since this waitpid returns only when the child ends.
  // A second call skips it and reads the same files again.
  if (!reaped_) {
    if (::waitpid(pid_, &status_, 0) != pid_) throw std::runtime_error("waitpid failed");
    reaped_ = true;
  }
  RunResult r;
  r.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  r.err = ReadAll(errFd_);
  r.out = ReadAll(outFd_);
  return r;
}

std::string Child::Err() const { return ReadAll(errFd_); }

}  // namespace vorltest
