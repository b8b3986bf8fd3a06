#include "tests/run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace vorltest {
namespace {

std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opts) {
  char errTmpl[] = "/tmp/vorl-stderr-XXXXXX";
  char outTmpl[] = "/tmp/vorl-stdout-XXXXXX";
  int errFd = ::mkstemp(errTmpl);
  int outFd = ::mkstemp(outTmpl);
  if (errFd < 0 || outFd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(errTmpl);
  ::unlink(outTmpl);

  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvStore.size() + 1);
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(errFd, 2);
    if (opts.stdout_file.empty()) {
      ::dup2(outFd, 1);
    } else {
      int fd = ::open(opts.stdout_file.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) ::_exit(127);
      ::dup2(fd, 1);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (opts.address_space_limit > 0) {
      struct rlimit rl {
        static_cast<rlim_t>(opts.address_space_limit), static_cast<rlim_t>(opts.address_space_limit)
      };
      ::setrlimit(RLIMIT_AS, &rl);
    }
    if (opts.file_size_limit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
      struct rlimit rl {
        static_cast<rlim_t>(opts.file_size_limit), static_cast<rlim_t>(opts.file_size_limit)
      };
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (opts.umask >= 0) ::umask(static_cast<mode_t>(opts.umask));
    if (opts.gid >= 0) {
      const auto gid = static_cast<gid_t>(opts.gid);
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0) ::_exit(126);
    }
    if (opts.uid >= 0 && ::setuid(static_cast<uid_t>(opts.uid)) != 0) ::_exit(126);
    // A pending alarm survives the exec.
    if (opts.time_limit_seconds > 0) ::alarm(opts.time_limit_seconds);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::lseek(errFd, 0, SEEK_SET);
  ::lseek(outFd, 0, SEEK_SET);
  r.err = Slurp(errFd);
  r.out = Slurp(outFd);
  ::close(errFd);
  ::close(outFd);
  return r;
}

}  // namespace vorltest
