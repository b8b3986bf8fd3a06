#include "platform/proc_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"

namespace platform {

namespace {

// The directory `path` relative to `at`, for listing; errno tells why not.
UniqueDir openDir(int at, const std::string& path) {
  return UniqueDir::Of(UniqueFd{::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)});
}

// The numbered entries of a directory stream (pids, thread ids,
// descriptors), with the stream's descriptor.
template <class F>
void eachNumbered(const UniqueDir& d, F&& f) {
  while (const dirent* e = ::readdir(d.get())) {
    if (const std::optional<long> n = ProcNumber(e->d_name)) f(*n, e->d_name);
  }
}

bool denied(const Error& e) { return e.sys_errno() == EACCES || e.sys_errno() == EPERM; }

}  // namespace

std::vector<long> ProcfsSource::Pids() {
  std::vector<long> out;
  const UniqueDir d = openDir(proc_, ".");
  if (d) eachNumbered(d, [&](long pid, const char*) { out.push_back(pid); });
  return out;
}

Result<std::vector<long>> ProcfsSource::Tasks(long pid) {
  const std::string path = fmt::format("{}/task", pid);
  const UniqueDir d = openDir(proc_, path);
  if (!d) return Fail(Error::FromErrno("open " + path, errno));
  std::vector<long> out;
  eachNumbered(d, [&](long tid, const char*) { out.push_back(tid); });
  return out;
}

bool ProcfsSource::SharesFiles(long pid, long tid) {
  return ::syscall(SYS_kcmp, pid, tid, KCMP_FILES, 0, 0) == 0;
}

Result<std::vector<FdEntry>> ProcfsSource::Fds(long pid, long tid) {
  const std::string path = fmt::format("{}/task/{}/fd", pid, tid);
  const UniqueDir d = openDir(proc_, path);
  if (!d) return Fail(Error::FromErrno("open " + path, errno));
  std::vector<FdEntry> out;
  eachNumbered(d, [&](long fd, const char* name) {
    // The link's text, never what it leads to: sockets, pipes and the
    // like have no path.
    char target[16];
    const ssize_t n = ::readlinkat(d.fd(), name, target, sizeof target);
    out.push_back({fd, n > 0 && target[0] == '/'});
  });
  return out;
}

std::optional<std::string> ProcfsSource::Read(const std::string& path) {
  UniqueFd f{::openat(proc_, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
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

ProcWalk::ProcWalk(ProcSource& src, WalkSink& sink, const WalkTarget& file, long self,
                   std::function<bool()> expired)
    : src_(src),
      sink_(sink),
      file_(file),
      self_(self),
      expired_(std::move(expired)),
      dev_(file.dev) {}

void ProcWalk::Name(long pid) {
  if (pid <= 0 || !named_.insert(pid).second) return;
  const std::optional<std::string> comm = src_.Read(fmt::format("{}/comm", pid));
  sink_.Named(pid, ProcessName(pid, comm ? std::optional<std::string_view>(*comm) : std::nullopt));
}

void ProcWalk::found(holdKind k, long pid) {
  if (pid == self_) return;
  const holder h{k, pid};
  if (std::find(found_.begin(), found_.end(), h) != found_.end()) return;
  found_.push_back(h);
  if (k == holdKind::writer) writerSeen_ = true;
  sink_.Found(h);
  Name(pid);
}

void ProcWalk::hidden(long pid) {
  sink_.Hidden(pid);
  if (hidden_++ == 0) Name(pid);  // the first is named in messages
}

// Calls f(pid) for each process listed, until the deadline.
template <class F>
void ProcWalk::eachProcess(F&& f) {
  for (const long pid : src_.Pids()) {
    if (expired_()) {
      if (!timedOut_) sink_.TimedOut();
      timedOut_ = true;
      return;
    }
    f(pid);
  }
}

void ProcWalk::Descriptors(bool readers) {
  if (file_.mnt) {
    if (auto mi = src_.Read("self/mountinfo")) dev_ = MountDevice(*mi, *file_.mnt).value_or(dev_);
  }
  eachProcess([&](long pid) { process(pid, readers); });
}

void ProcWalk::process(long pid, bool readers) {
  mountinfo_.reset();
  // Each thread's table: a thread that unshared its descriptors has its
  // own, and the main thread's is gone once it has exited.
  const Result<std::vector<long>> tasks = src_.Tasks(pid);
  bool readAny = false, hiddenHere = false;
  if (tasks) {
    for (const long tid : *tasks) {
      // Threads that share the main thread's table need no second look.
      if (tid != pid && src_.SharesFiles(pid, tid)) continue;
      if (const Error err = table(pid, tid, readers); !err) {
        readAny = true;
      } else if (denied(err)) {
        hiddenHere = true;
      }
    }
  } else if (denied(tasks.error())) {
    hiddenHere = true;
  }
  // A process that ended meanwhile is passed over.
  if (!readAny && hiddenHere) hidden(pid);
}

// The descriptors of one thread.
Error ProcWalk::table(long pid, long tid, bool readers) {
  const Result<std::vector<FdEntry>> fds = src_.Fds(pid, tid);
  if (!fds) return fds.error();
  const std::string task = fmt::format("{}/task/{}", pid, tid);
  for (const FdEntry& e : *fds) {
    if (!e.file) continue;  // only files can be ours
    std::optional<std::string> info = src_.Read(fmt::format("{}/fdinfo/{}", task, e.fd));
    if (!info || FdinfoField(*info, "ino:") != file_.ino) continue;
    if (!mountinfo_) mountinfo_ = src_.Read(task + "/mountinfo").value_or("");
    const std::optional<int> mode = matchDescriptor(*info, *mountinfo_, dev_, file_.ino);
    if (!mode) continue;
    if (*mode != O_RDONLY) {
      found(holdKind::writer, pid);
    } else if (readers) {
      found(holdKind::reader, pid);
    }
    text_.push_back(std::move(*info));
    for (const LockLine& l :
         FdinfoLocks(text_.back(), ::major(file_.dev), ::minor(file_.dev), file_.ino)) {
      seen_.push_back({l, pid});
    }
  }
  return {};
}

void ProcWalk::Mappings() {
  eachProcess([&](long pid) {
    if (pid == self_) return;
    const std::optional<std::string> maps = src_.Read(fmt::format("{}/maps", pid));
    if (maps && MapsShareForWriting(*maps, file_.dev, file_.ino)) found(holdKind::mapping, pid);
  });
}

void ProcWalk::Locks(bool table) {
  for (const seenLock& l : seen_) found(l.lock.kind, l.pid);
  const std::optional<std::string> locks = table ? src_.Read("locks") : std::nullopt;
  if (!locks) return;
  // The table lists the locks of processes whose descriptors are hidden
  // from this one too; a lock seen through a descriptor is already named.
  for (const LockLine& l : LocksOn(*locks, ::major(file_.dev), ::minor(file_.dev), file_.ino)) {
    if (l.kind == holdKind::ofdLock && !ofdInTable_) {
      ofdInTable_ = true;
      sink_.OfdLockInTable();
    }
    const bool named = std::any_of(seen_.begin(), seen_.end(),
                                   [&](const seenLock& s) { return s.lock.SameLock(l); });
    if (!named) found(l.kind, l.pid);
  }
}

}  // namespace platform
