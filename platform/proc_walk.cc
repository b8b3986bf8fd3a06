#include "platform/proc_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace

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

using clock = std::chrono::steady_clock;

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

}  // namespace platform
