#include "platform/holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/kcmp.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "platform/proc_parse.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

void addOnce(std::vector<holder>& out, holder h) {
  if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
}

// The directory `path` relative to `at`, for listing; errno tells why not.
UniqueDir openDir(int at, const char* path) {
  return UniqueDir::Of(UniqueFd{::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)});
}

// The whole of a procfs file; nothing if it cannot be read (its process
// may have ended).
std::optional<std::string> readAll(int at, const std::string& path) {
  UniqueFd f{::openat(at, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// "pid N (comm)" as the procfs open at `proc` gives the command name, or
// "pid N" where it cannot be read.
std::string nameAt(int proc, long pid) {
  const std::optional<std::string> comm =
      proc < 0 ? std::nullopt : readAll(proc, fmt::format("{}/comm", pid));
  return ProcessName(pid, comm);
}

// A lock seen in the fdinfo of a descriptor of process `pid`.
struct seenLock {
  LockLine lock;
  long pid;
};

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

// One walk of a procfs for the users of one file.
class walker {
 public:
  using clock = std::chrono::steady_clock;
  // `self`: the process whose own use is not another's; `progress` is
  // called after each process looked at.
  walker(int proc, const struct stat& file, uint64_t dev, const holderQuery& q, long self,
         clock::time_point end, std::function<void()> progress)
      : proc_(proc),
        file_(file),
        dev_(dev),
        q_(q),
        self_(self),
        end_(end),
        progress_(std::move(progress)) {}

  void run(holderSearch& out, std::vector<seenLock>& seen, std::deque<std::string>& text) {
    forEachProcess(out, [&](long pid, const char* name) { process(pid, name, out, seen, text); });
  }

 private:
  // Calls f(pid, entry name) for each process listed, until the deadline.
  template <class F>
  void forEachProcess(holderSearch& out, F&& f) const {
    UniqueDir procDir = openDir(proc_, ".");
    if (!procDir) return;
    while (const dirent* p = ::readdir(procDir.get())) {
      const std::optional<long> pid = ProcNumber(p->d_name);
      if (!pid) continue;
      if (now() >= end_) {
        out.timedOut = true;
        return;
      }
      f(*pid, p->d_name);
      progress_();
    }
  }

  void process(long pid, const std::string& base, holderSearch& out, std::vector<seenLock>& seen,
               std::deque<std::string>& text) {
    mountinfo_.reset();
    // Each thread's table: a thread that unshared its descriptors has its
    // own, and the main thread's is gone once it has exited.
    UniqueDir tasks = openDir(proc_, (base + "/task").c_str());
    bool readAny = false, denied = false;
    if (tasks) {
      while (const dirent* t = ::readdir(tasks.get())) {
        const std::optional<long> tid = ProcNumber(t->d_name);
        if (!tid) continue;
        // Threads that share the main thread's table need no second look.
        if (*tid != pid && ::syscall(SYS_kcmp, pid, *tid, KCMP_FILES, 0, 0) == 0) continue;
        const std::string task = base + "/task/" + t->d_name;
        if (table(pid, task, out, seen, text)) {
          readAny = true;
        } else if (errno == EACCES || errno == EPERM) {
          denied = true;
        }
      }
    } else if (errno == EACCES || errno == EPERM) {
      denied = true;
    }
    if (!readAny && denied) {
      if (out.hidden++ == 0) out.firstHidden = pid;
    }
  }

  // The descriptors of one thread; false (errno set) if they cannot be read.
  bool table(long pid, const std::string& task, holderSearch& out, std::vector<seenLock>& seen,
             std::deque<std::string>& text) {
    UniqueDir fds = openDir(proc_, (task + "/fd").c_str());
    if (!fds) return false;
    const unsigned ma = ::major(file_.st_dev), mi = ::minor(file_.st_dev);
    const auto ino = static_cast<uint64_t>(file_.st_ino);
    while (const dirent* d = ::readdir(fds.get())) {
      if (!ProcNumber(d->d_name)) continue;
      // The link's text, never what it leads to: sockets, pipes and the
      // like have no path, and only files can be ours.
      char target[16];
      const ssize_t tn = ::readlinkat(fds.fd(), d->d_name, target, sizeof target);
      if (tn <= 0 || target[0] != '/') continue;
      std::optional<std::string> info = readAll(proc_, task + "/fdinfo/" + d->d_name);
      if (!info || FdinfoField(*info, "ino:") != ino) continue;
      if (!mountinfo_) mountinfo_ = readAll(proc_, task + "/mountinfo").value_or("");
      const std::optional<int> mode = matchDescriptor(*info, *mountinfo_, dev_, ino);
      if (!mode) continue;
      if (pid != self_) {
        if (*mode != O_RDONLY) {
          addOnce(out.holders, {holdKind::writer, pid});
        } else if (q_.readers) {
          addOnce(out.holders, {holdKind::reader, pid});
        }
      }
      text.push_back(std::move(*info));
      for (const LockLine& l : FdinfoLocks(text.back(), ma, mi, ino)) seen.push_back({l, pid});
    }
    return true;
  }

  // Shared writable mappings of the file: they write it with no
  // descriptor left open. Reading a process's mappings waits for its
  // address-space lock, which a process stuck in a page fault on a dead
  // mount may hold; so this pass is made only for a writer that the
  // descriptors did not show.
 public:
  void mappingPass(holderSearch& out) const {
    forEachProcess(out, [&](long pid, const char* name) { mappings(pid, name, out); });
  }

 private:
  void mappings(long pid, const std::string& base, holderSearch& out) const {
    if (pid == self_) return;
    const std::optional<std::string> maps = readAll(proc_, base + "/maps");
    if (!maps) return;
    if (MapsShareForWriting(*maps, file_.st_dev, file_.st_ino)) {
      addOnce(out.holders, {holdKind::mapping, pid});
    }
  }

  const int proc_;
  const struct stat& file_;
  const uint64_t dev_;
  const holderQuery& q_;
  const long self_;
  const clock::time_point end_;
  const std::function<void()> progress_;
  std::optional<std::string> mountinfo_;  // of the process being walked
};

// A lock that conflicts with a write lock on the whole file, as fcntl
// `cmd` on `fd` reports it.
std::optional<struct flock> testLock(int fd, int cmd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;  // required by F_OFD_GETLK
  if (::fcntl(fd, cmd, &fl) != 0 || fl.l_type == F_UNLCK) return std::nullopt;
  return fl;
}

}  // namespace

std::string holderSearch::nameOf(long pid) const {
  if (pid <= 0) return "another process";
  if (auto it = names.find(pid); it != names.end()) return it->second;
  return fmt::format("pid {}", pid);
}

std::vector<holder> findHolders(int fd, lockTable table) {
  holderQuery q;
  q.table = table;
  return searchHolders(fd, q).holders;
}

std::vector<holder> findHolders(int fd, const std::string& procRoot, lockTable table) {
  holderQuery q;
  q.table = table;
  q.procRoot = procRoot;
  return searchHolders(fd, q).holders;
}

namespace {

using clock = std::chrono::steady_clock;

// What a walk of a procfs found; `self` is left out.
struct walkResult {
  holderSearch s;
  bool ofdInTable = false;  // the lock table lists an open-file-description lock
};

void walkProcfs(int proc, const struct stat& file, std::optional<uint64_t> mnt,
                const holderQuery& q, long self, clock::time_point end, walkResult& w,
                const std::function<void()>& progress) {
  holderSearch& res = w.s;
  auto add = [&](holdKind k, long pid) {
    if (pid != self) addOnce(res.holders, {k, pid});
  };
  std::vector<seenLock> seen;
  std::deque<std::string> text;
  // The device this process's own mount of the file gives: what another
  // process's mountinfo names for the same file system.
  uint64_t dev = file.st_dev;
  if (mnt) {
    if (auto mi = readAll(proc, "self/mountinfo")) dev = MountDevice(*mi, *mnt).value_or(dev);
  }
  walker wk(proc, file, dev, q, self, end, progress);
  wk.run(res, seen, text);
  const bool writerSeen = std::any_of(res.holders.begin(), res.holders.end(),
                                      [](const holder& h) { return h.kind == holdKind::writer; });
  if (q.mappings && !writerSeen && !res.timedOut) wk.mappingPass(res);
  for (const seenLock& l : seen) add(l.lock.kind, l.pid);

  // The table lists the locks of processes whose descriptors are hidden
  // from this one too; a lock seen through a descriptor is already named.
  const std::optional<std::string> locks =
      q.table == lockTable::read ? readAll(proc, "locks") : std::nullopt;
  const unsigned ma = ::major(file.st_dev), mi = ::minor(file.st_dev);
  const auto ino = static_cast<uint64_t>(file.st_ino);
  for (const LockLine& l : LocksOn(locks ? *locks : std::string_view(), ma, mi, ino)) {
    if (l.kind == holdKind::ofdLock) w.ofdInTable = true;
    const bool named = std::any_of(seen.begin(), seen.end(),
                                   [&](const seenLock& s) { return s.lock.SameLock(l); });
    if (!named) add(l.kind, l.pid);
  }
}

// The walk runs in a helper process. A read of another process's /proc
// files can wait without end on that process's locks (its address space,
// the mount table) or on a file system mounted over one; no thread of
// this process could be interrupted there, but a child can be left behind.
// The helper sends what it finds as it goes, one record per write, so that
// what it found before it was stopped is kept.
struct wireRecord {
  enum : uint8_t { holderSeen, hiddenSeen, nameOf, timedOut, ofdInTable, done } type;
  uint8_t kind;
  uint8_t nameLen;  // the bytes of the name that follow
  uint8_t pad[5];
  int64_t pid;
};
static_assert(sizeof(wireRecord) == 16);

void sendRecord(int to, wireRecord r, std::string_view name = "") {
  char buf[sizeof r + 255];
  r.nameLen = static_cast<uint8_t>(std::min<size_t>(name.size(), 255));
  std::memcpy(buf, &r, sizeof r);
  std::copy_n(name.data(), r.nameLen, buf + sizeof r);
  // Shorter than PIPE_BUF: written whole or not at all. A parent that has
  // gone closed the pipe, and SIGPIPE ends the helper.
  while (::write(to, buf, sizeof r + r.nameLen) < 0 && errno == EINTR) {
  }
}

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

[[noreturn]] void helperMain(int proc, int out, long parent, const struct stat& file,
                             std::optional<uint64_t> mnt, const holderQuery& q,
                             clock::time_point end, const std::vector<holder>& known) {
  closeAllBut(proc, out);
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  (void)::prctl(PR_SET_NAME, "proc-search");
  for (const holder& h : known) {
    if (h.pid > 0) sendRecord(out, {wireRecord::nameOf, 0, 0, {}, h.pid}, nameAt(proc, h.pid));
  }
  walkResult w;
  size_t sentHolders = 0;
  long sentHidden = 0;
  auto flush = [&] {
    const holderSearch& s = w.s;
    for (; sentHolders < s.holders.size(); ++sentHolders) {
      const holder& h = s.holders[sentHolders];
      sendRecord(out, {wireRecord::holderSeen, static_cast<uint8_t>(h.kind), 0, {}, h.pid});
      if (h.pid > 0) sendRecord(out, {wireRecord::nameOf, 0, 0, {}, h.pid}, nameAt(proc, h.pid));
    }
    for (; sentHidden < s.hidden; ++sentHidden) {
      sendRecord(out, {wireRecord::hiddenSeen, 0, 0, {}, sentHidden == 0 ? s.firstHidden : -1});
      if (sentHidden == 0) {
        sendRecord(out, {wireRecord::nameOf, 0, 0, {}, s.firstHidden}, nameAt(proc, s.firstHidden));
      }
    }
  };
  walkProcfs(proc, file, mnt, q, parent, end, w, flush);
  flush();
  if (w.s.timedOut) sendRecord(out, {wireRecord::timedOut, 0, 0, {}, 0});
  if (w.ofdInTable) sendRecord(out, {wireRecord::ofdInTable, 0, 0, {}, 0});
  sendRecord(out, {wireRecord::done, 0, 0, {}, 0});
  ::_exit(0);
}

// How long the caller waits past the deadline for the helper to read the
// lock table and finish, before it gives up on it.
constexpr std::chrono::milliseconds kGrace{500};

// Reads the helper's records into `w` until it is done or `end` + grace
// has passed; false if it ended without finishing.
bool collect(int in, clock::time_point end, walkResult& w) {
  std::string buf;
  const clock::time_point stop = end + kGrace;
  for (;;) {
    // Every whole record in the buffer.
    size_t at = 0;
    while (buf.size() - at >= sizeof(wireRecord)) {
      wireRecord r;
      std::memcpy(&r, buf.data() + at, sizeof r);
      if (buf.size() - at < sizeof r + r.nameLen) break;
      const std::string_view name(buf.data() + at + sizeof r, r.nameLen);
      at += sizeof r + r.nameLen;
      switch (r.type) {
        case wireRecord::holderSeen:
          if (r.kind <= static_cast<uint8_t>(holdKind::reader))
            addOnce(w.s.holders, {static_cast<holdKind>(r.kind), static_cast<long>(r.pid)});
          break;
        case wireRecord::hiddenSeen:
          if (w.s.hidden++ == 0) w.s.firstHidden = static_cast<long>(r.pid);
          break;
        case wireRecord::nameOf: w.s.names[static_cast<long>(r.pid)] = std::string(name); break;
        case wireRecord::timedOut: w.s.timedOut = true; break;
        case wireRecord::ofdInTable: w.ofdInTable = true; break;
        case wireRecord::done: return true;
      }
    }
    buf.erase(0, at);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stop - now()).count();
    if (left <= 0) {
      w.s.timedOut = true;
      return true;
    }
    struct pollfd p {
      in, POLLIN, 0
    };
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) continue;  // the time is re-checked above
    char chunk[4096];
    const ssize_t got = ::read(in, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf.append(chunk, static_cast<size_t>(got));
  }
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

// The walk, bounded in time by a helper process where one can be started;
// it also reads the names of the `known` holders.
Error walkBounded(int proc, const struct stat& file, std::optional<uint64_t> mnt,
                  const holderQuery& q, clock::time_point end, const std::vector<holder>& known,
                  walkResult& w) {
  const long self = ::getpid();
  int p[2];
  pid_t pid = -1;
  if (::pipe2(p, O_CLOEXEC) == 0) {
    pid = ::fork();
    if (pid == 0) helperMain(proc, p[1], self, file, mnt, q, end, known);
    ::close(p[1]);
    if (pid < 0) ::close(p[0]);
  }
  if (pid < 0) {
    // No helper to be had (no descriptor or process left): the walk runs
    // here, still checking its deadline between processes.
    walkProcfs(proc, file, mnt, q, self, end, w, [] {});
    std::vector<long> pids{w.s.firstHidden};
    for (const holder& h : known) pids.push_back(h.pid);
    for (const holder& h : w.s.holders) pids.push_back(h.pid);
    for (long pid : pids) {
      if (pid > 0) w.s.names.emplace(pid, nameAt(proc, pid));
    }
    return {};
  }
  UniqueFd in{p[0]};
  const bool finished = collect(in.get(), end, w);
  in.reset();
  stopHelper(pid);
  if (finished) return {};
  return Error::New(
      "the search of /proc ended early: its helper process stopped before it was done");
}

}  // namespace

holderSearch searchHolders(int fd, const holderQuery& q) {
  holderSearch res;
  struct stat file {};
  if (::fstat(fd, &file) != 0) return res;
  const long self = ::getpid();
  const clock::time_point end = now() + q.deadline;
  std::vector<holder>& out = res.holders;
  auto add = [&](holdKind k, long pid) {
    if (pid != self) addOnce(out, {k, pid});
  };

  // F_OFD_GETLK passes over the locks of fd's own open file description and
  // F_GETLK over this process's POSIX locks, so only a POSIX holder that
  // F_GETLK names, or any lock F_OFD_GETLK reports, belongs to another.
  bool ofdByFcntl = false;
  if (auto fl = testLock(fd, F_OFD_GETLK)) {
    if (fl->l_pid > 0) {
      add(holdKind::posixLock, fl->l_pid);
    } else {
      ofdByFcntl = true;
    }
  }
  if (auto fl = testLock(fd, F_GETLK); fl && fl->l_pid > 0) add(holdKind::posixLock, fl->l_pid);

  bool ofdInTable = false;
  UniqueFd proc{::open(q.procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct statfs fs {};
  res.procfs = proc && ::fstatfs(proc.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  if (res.procfs) {
    // The mount id of this process's own descriptor; its device is looked
    // up by the walk.
    const std::optional<std::string> mine = readAll(proc.get(), fmt::format("self/fdinfo/{}", fd));
    const std::optional<uint64_t> mnt = mine ? FdinfoField(*mine, "mnt_id:") : std::nullopt;
    walkResult w;
    res.err = walkBounded(proc.get(), file, mnt, q, end, out, w);
    for (const holder& h : w.s.holders) add(h.kind, h.pid);
    res.hidden = w.s.hidden;
    res.firstHidden = w.s.firstHidden;
    res.timedOut = w.s.timedOut;
    res.names = std::move(w.s.names);
    ofdInTable = w.ofdInTable;
  }
  // The table names every open-file-description lock that fcntl can see;
  // without it, fcntl's says only that one exists.
  if (ofdByFcntl && !ofdInTable) add(holdKind::ofdLock, -1);

  std::sort(out.begin(), out.end(), [](const holder& a, const holder& b) {
    return std::tie(a.kind, a.pid) < std::tie(b.kind, b.pid);
  });
  return res;
}

}  // namespace platform
