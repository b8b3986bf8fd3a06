/*
 * Runs a program in a forked child with its standard streams redirected, then gathers exit status
 * and output. When ids are given, the path first goes through a search for one that user can
 * execute: the program itself, a copy made earlier, or a new copy under a temporary directory.
 * Copies are remembered in one table for the process and removed when it exits. The JSON schema
 * check is built on the same run, with python3 as the program.
 */
#include "tests/run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// The kernel's answer, from a child that takes the ids: may that user
// execute `path` (every directory on the way searchable, the mount not
// noexec)?
bool CanExecute(const std::string& path, long uid, long gid) {
  // The ids are taken in a child because a process that gives up root by setuid cannot take it
  // back.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (gid >= 0) {
      // Groups change before the user: once setuid has dropped root, setgroups and setgid would be
      // refused.
      const auto g = static_cast<gid_t>(gid);
      if (::setgroups(1, &g) != 0 || ::setgid(g) != 0) ::_exit(2);
    }
    if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(2);
    ::_exit(::access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return false;
  // Exit 1 (no access) and exit 2 (the ids could not be taken) both count as no.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool CopyFile(const std::string& from, const std::string& to, std::string& why) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    why = "open " + from + ": " + std::strerror(errno);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  // The umask may have cleared bits of the mode given to open, e.g. 077 leaves 0700, so fchmod
  // sets 0755 again.
  bool ok = out >= 0 && ::fchmod(out, 0755) == 0;
  char buf[1 << 16];
  ssize_t n = 0;
  while (ok && (n = ::read(in, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    // A short write counts as a failure; a read of 0 ends the loop with ok still true, so an empty
    // file copies well.
    ok = n > 0 && ::write(out, buf, static_cast<size_t>(n)) == n;
  }
  if (!ok) why = "copy to " + to + ": " + std::strerror(errno);
  ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// Copies made for other users, removed when the process that made them
// exits (not by a forked child that happens to run exit handlers).
struct Copies {
  // A forked child inherits this table with the parent's pid in it, and the destructor tells the
  // two apart by that.
  pid_t owner = ::getpid();
  std::map<std::string, std::string> byProgram;
  ~Copies() {
    if (::getpid() != owner) return;
    // Each copy is alone in its own directory, so once it is unlinked rmdir finds the directory
    // empty.
    for (const auto& [program, copy] : byProgram) {
      ::unlink(copy.c_str());
      ::rmdir(copy.substr(0, copy.rfind('/')).c_str());
    }
  }
};

Copies& copies() {
  static Copies c;
  return c;
}

// A copy of `program` in a fresh directory under `base`, both readable by
// everyone; nullopt, with the reason in `why`, when that user still cannot
// execute it.
std::optional<std::string> CopyUnder(const std::string& base, const std::string& program, long uid,
                                     long gid, std::string& why) {
  // mkdtemp writes the chosen name over the X's in place and makes the directory with mode 0700,
  // which is why a chmod must follow before another user can enter.
  std::string dir = base + "/vorl-tool-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    why = "mkdtemp in " + base + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string copy = dir;
  // Only the last path component is kept. Without a slash, rfind gives npos, npos + 1 wraps to 0,
  // and the whole name is used.
  copy.append("/").append(program.substr(program.rfind('/') + 1));
  if (::chmod(dir.c_str(), 0755) != 0) {
    why = "chmod " + dir + ": " + std::strerror(errno);
  } else if (CopyFile(program, copy, why)) {
    // A complete copy can still be of no use, e.g. on a noexec mount, so it is tested as that
    // user; a failed one is removed below with its directory.
    if (CanExecute(copy, uid, gid)) return copy;
    why = copy + " is not executable by uid " + std::to_string(uid);
  }
  ::unlink(copy.c_str());
  ::rmdir(dir.c_str());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReachableBy(const std::string& program, long uid, long gid,
                                       std::string* why) {
  if (CanExecute(program, uid, gid)) return program;
  auto& made = copies().byProgram;
  // The table is keyed by program alone, so a copy made for one user is tested again for the ids
  // asked about now.
  if (auto it = made.find(program); it != made.end() && CanExecute(it->second, uid, gid)) {
    return it->second;
  }
  std::vector<std::string> bases;
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') bases.emplace_back(t);
  bases.insert(bases.end(), {"/tmp", "/var/tmp", "/dev/shm"});
  std::string reasons;
  for (const auto& base : bases) {
    std::string failed;
    if (auto copy = CopyUnder(base, program, uid, gid, failed)) {
      made[program] = *copy;
      return copy;
    }
    // Each directory's reason is kept, so the caller learns why all of them failed and not just
    // the last.
    reasons.append(reasons.empty() ? "" : "; ").append(failed);
  }
  if (why != nullptr) {
    *why = program + " is not executable by uid " + std::to_string(uid);
    why->append(", and no copy was: ").append(reasons);
  }
  return std::nullopt;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opts) {
  std::string path = program;
  if (opts.uid >= 0 || opts.gid >= 0) {
    std::string why;
    auto reachable = ReachableBy(program, opts.uid, opts.gid, &why);
    // Nothing was started here; 127 is also the status of a child whose execv fails.
    if (!reachable) return RunResult{.status = 127, .err = why, .out = {}};
    path = *reachable;
  }
  char errTmpl[] = "/tmp/vorl-stderr-XXXXXX";
  char outTmpl[] = "/tmp/vorl-stdout-XXXXXX";
  int errFd = ::mkstemp(errTmpl);
  int outFd = ::mkstemp(outTmpl);
  // Both names are unlinked at once. The open descriptors keep the files alive, so nothing is left
  // behind however the run ends.
  if (errFd < 0 || outFd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(errTmpl);
  ::unlink(outTmpl);

  std::vector<std::string> argvStore{path};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  // These pointers lead into the strings of argvStore, which must not change from here until the
  // exec.
  std::vector<char*> argv;
  argv.reserve(argvStore.size() + 1);
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The terminal is fully set up before the fork, so the child's first write and first query of
  // the width already see these settings.
  int ptyMaster = -1, ptySlave = -1;
  if (opts.stderr_terminal) {
    ptyMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ptyMaster < 0 || ::grantpt(ptyMaster) != 0 || ::unlockpt(ptyMaster) != 0) {
      throw std::runtime_error("posix_openpt failed");
    }
    ptySlave = ::open(::ptsname(ptyMaster), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ptySlave < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    struct termios tio {};
    ::tcgetattr(ptySlave, &tio);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(ptySlave, TCSANOW, &tio);
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = opts.terminal_columns;
    ::ioctl(ptySlave, TIOCSWINSZ, &ws);
  }

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(ptySlave >= 0 ? ptySlave : errFd, 2);
    if (opts.stdout_file.empty()) {
      ::dup2(outFd, 1);
    } else {
      // There is no O_CREAT, so the target must exist. O_CLOEXEC applies to this descriptor only;
      // the dup2 copy on 1 survives the exec.
      int fd = ::open(opts.stdout_file.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) ::_exit(127);
      ::dup2(fd, 1);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (opts.address_space_limit > 0) {
      // Soft and hard limit are set alike, so an unprivileged child cannot raise its limit again.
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
    // The ids change after the redirections and limits, which thus still run with this process's
    // rights, and again group before user. Status 126 marks a failure here.
    if (opts.gid >= 0) {
      const auto gid = static_cast<gid_t>(opts.gid);
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0) ::_exit(126);
    }
    if (opts.uid >= 0 && ::setuid(static_cast<uid_t>(opts.uid)) != 0) ::_exit(126);
    // A pending alarm survives the exec.
    if (opts.time_limit_seconds > 0) ::alarm(opts.time_limit_seconds);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  std::string terminal;
  // This process must close its own slave descriptor first, or the read would never see the other
  // side as closed and the loop would not end.
  if (ptySlave >= 0) {
    // Read while the child writes: a full terminal would stop it. The read
    // fails (EIO) once no process has the other side open.
    ::close(ptySlave);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(ptyMaster, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      terminal.append(buf, static_cast<size_t>(n));
    }
    ::close(ptyMaster);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  RunResult r;
  // A child killed by SIGKILL (9), for example, gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::lseek(errFd, 0, SEEK_SET);
  ::lseek(outFd, 0, SEEK_SET);
  // The child shared these file offsets and left them at the end of its output, so without the
  // rewinds above Slurp would return nothing.
  r.err = opts.stderr_terminal ? terminal : Slurp(errFd);
  r.out = Slurp(outFd);
  ::close(errFd);
  ::close(outFd);
  return r;
}

std::string SchemaViolation(const std::string& schema, const std::string& doc) {
  char dir[] = "/tmp/vorl-schema-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  const std::string at = std::string(dir) + "/doc.json";
  std::FILE* f = std::fopen(at.c_str(), "w");
  if (f == nullptr) return "cannot write " + at;
  // If the document could not be written whole, python3 is not started and the temporary file and
  // directory are still removed.
  const bool written = std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
  std::fclose(f);
  RunResult r = written ? Run("/usr/bin/python3",
                              {"-c",
                               "import json, sys, jsonschema\n"
                               "schema = json.load(open(sys.argv[1]))\n"
                               "jsonschema.Draft7Validator.check_schema(schema)\n"
                               "jsonschema.validate(json.load(open(sys.argv[2])), schema)\n",
                               schema, at})
                        : RunResult{};
  ::unlink(at.c_str());
  ::rmdir(dir);
  if (!written) return "cannot write " + at;
  // The text is not only about the document: a schema that fails check_schema, or a python3
  // without jsonschema, also ends in a nonzero status and is reported here.
  return r.status == 0 ? "" : r.err + r.out;
}

}  // namespace vorltest
