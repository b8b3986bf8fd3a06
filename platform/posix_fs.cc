// The real file system, on POSIX and Linux system calls.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>  // renameat2
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "platform/descriptor.h"
#include "platform/fs.h"
#include "platform/progress.h"
#include "platform/unique_fd.h"

namespace platform {

bool FileInfo::isRegular() const { return S_ISREG(mode); }
bool FileInfo::isDirectory() const { return S_ISDIR(mode); }
bool FileInfo::isSymlink() const { return S_ISLNK(mode); }

namespace {

// Retries a system call interrupted by a signal.
template <typename F>
auto Retry(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

FileInfo FromStat(const struct stat& st) {
  FileInfo i;
  i.dev = st.st_dev;
  i.ino = st.st_ino;
  i.size = st.st_size;
  i.mode = st.st_mode;
  i.uid = st.st_uid;
  i.gid = st.st_gid;
  i.nlink = st.st_nlink;
  i.ctimeSec = st.st_ctim.tv_sec;
  i.ctimeNsec = st.st_ctim.tv_nsec;
  return i;
}

Result<FileFlags> FlagsOf(int fd, const std::string& name) {
  int attr = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &attr) < 0) {
    // File systems without inode flags have none of these set.
    if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL) return FileFlags{};
    return Fail(Error::FromErrno("flags " + name, errno));
  }
  return FileFlags{(attr & FS_APPEND_FL) != 0, (attr & FS_IMMUTABLE_FL) != 0};
}

// The kernel's own count of the cached pages of a range, without mapping
// it (Linux 6.5). Declared here for C libraries that predate it.
constexpr long kCachestat = 451;
struct cachestatRange {
  uint64_t off;
  uint64_t len;
};
struct cachestatCounts {
  uint64_t cache;
  uint64_t dirty;
  uint64_t writeback;
  uint64_t evicted;
  uint64_t recentlyEvicted;
};

}  // namespace

Result<int64_t> CachedBytesByMincore(int fd, int64_t size, const std::string& name) {
  if (size <= 0) return int64_t{0};
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // A window at a time, so that the answer's vector stays small; the
  // mapping is never touched, so no page comes in for the question.
  constexpr size_t kWindow = size_t{64} << 20;
  std::vector<unsigned char> in(kWindow / page);
  int64_t cached = 0;
  for (int64_t at = 0; at < size; at += static_cast<int64_t>(kWindow)) {
    const size_t len = static_cast<size_t>(std::min<int64_t>(size - at, kWindow));
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, at);
    if (p == MAP_FAILED) return Fail(Error::FromErrno("map " + name, errno));
    const int r = ::mincore(p, len, in.data());
    const int e = errno;
    ::munmap(p, len);
    if (r != 0) return Fail(Error::FromErrno("mincore " + name, e));
    const size_t pages = (len + page - 1) / page;
    for (size_t i = 0; i < pages; ++i) {
      if ((in[i] & 1) != 0) cached += static_cast<int64_t>(std::min(page, len - i * page));
    }
  }
  return cached;
}

Result<int64_t> CachedBytesOf(int fd, int64_t size, const std::string& name) {
  if (size <= 0) return int64_t{0};
  cachestatRange range{0, static_cast<uint64_t>(size)};
  cachestatCounts counts{};
  if (::syscall(kCachestat, fd, &range, &counts, 0) == 0) {
    const auto page = static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
    return std::min(size, static_cast<int64_t>(counts.cache) * page);
  }
  // Missing before Linux 6.5; a seccomp filter that does not know the call
  // answers EPERM.
  if (errno != ENOSYS && errno != EPERM) return Fail(Error::FromErrno("cachestat " + name, errno));
  return CachedBytesByMincore(fd, size, name);
}

namespace {

// Leases announce a break to their holder with a signal, SIGIO unless told
// otherwise, whose default action ends the process. A signal ignored by
// default is sent instead: the holder asks the kernel (F_GETLEASE) when it
// matters.
constexpr int kLeaseSignal = SIGURG;

// The hidden names of files made where unnamed files cannot be, until
// they get their real name or are closed: a SIGINT, SIGTERM or SIGHUP
// (Ctrl-C, a service manager's stop) removes them before the process ends
// as the signal says. Only SIGKILL or a crash can leave one behind. The
// table is fixed and touched by the handler through atomics alone.
struct tempName {
  std::atomic<int> dirfd{-1};  // -1: free; -2: being filled in
  char entry[64] = {};
};
constexpr size_t kTempNames = 8;
tempName tempNames[kTempNames];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeTempNames(int sig) {
  for (auto& t : tempNames) {
    const int fd = t.dirfd.load();
    if (fd >= 0) (void)::unlinkat(fd, t.entry, 0);
  }
  ::signal(sig, SIG_DFL);
  (void)::raise(sig);
}

void installTempCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kCleanupSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0) continue;
      // A signal ignored (nohup) or handled by the program is left so.
      if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) continue;
      struct sigaction sa {};
      sa.sa_handler = removeTempNames;
      sigfillset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      (void)::sigaction(sig, &sa, nullptr);
    }
  });
}

// A slot for `entry` in directory `dirfd`; nullptr when all are taken (the
// name is then removed on close as always, only not on a signal).
tempName* rememberTempName(int dirfd, const std::string& entry) {
  if (entry.size() >= sizeof tempName::entry) return nullptr;
  installTempCleanup();
  for (auto& t : tempNames) {
    int expected = -1;
    if (!t.dirfd.compare_exchange_strong(expected, -2)) continue;
    std::memcpy(t.entry, entry.c_str(), entry.size() + 1);
    t.dirfd.store(dirfd);
    return &t;
  }
  return nullptr;
}

void forgetTempName(tempName*& t) {
  if (t == nullptr) return;
  t->dirfd.store(-1);
  t = nullptr;
}

// What a read-only and a writable file share: the descriptor and reads.
template <class Base>
class PosixFileBase : public Base {
 public:
  PosixFileBase(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  PosixFileBase(const PosixFileBase&) = delete;
  PosixFileBase& operator=(const PosixFileBase&) = delete;

  const std::string& name() const override { return name_; }
  int fd() const override { return fd_.get(); }

  Result<size_t> Read(std::span<std::byte> dst) override {
    if (!fd_) return Fail(Closed("read"));
    ssize_t n = Retry([&] { return ::read(fd_.get(), dst.data(), dst.size()); });
    if (n < 0) return Fail(Error::FromErrno("read " + name_, errno));
    return static_cast<size_t>(n);
  }

  Error SeekStart(int64_t offset) override {
    if (!fd_) return Closed("seek");
    if (::lseek(fd_.get(), offset, SEEK_SET) < 0) return Error::FromErrno("seek " + name_, errno);
    return {};
  }

  Result<FileInfo> Stat() override {
    if (!fd_) return Fail(Closed("stat"));
    struct stat st {};
    if (::fstat(fd_.get(), &st) < 0) return Fail(Error::FromErrno("stat " + name_, errno));
    return FromStat(st);
  }

  Result<FileFlags> Flags() override {
    if (!fd_) return Fail(Closed("flags"));
    return FlagsOf(fd_.get(), name_);
  }

  Result<std::optional<std::string>> AccessAcl() override {
    if (!fd_) return Fail(Closed("getxattr"));
    for (;;) {
      const ssize_t n = ::fgetxattr(fd_.get(), kAclAccess, nullptr, 0);
      if (n < 0) {
        if (errno == ENODATA || errno == EOPNOTSUPP) return std::optional<std::string>{};
        return Fail(Error::FromErrno("read the ACL of " + name_, errno));
      }
      std::string acl(static_cast<size_t>(n), '\0');
      const ssize_t got = ::fgetxattr(fd_.get(), kAclAccess, acl.data(), acl.size());
      if (got < 0 && errno == ERANGE) continue;  // it grew meanwhile
      if (got < 0) return Fail(Error::FromErrno("read the ACL of " + name_, errno));
      acl.resize(static_cast<size_t>(got));
      return std::optional<std::string>{std::move(acl)};
    }
  }

  Result<bool> ProbeLease(leaseKind kind) override {
    if (!fd_) return Fail(Closed("lease"));
    if (Error err = TakeLease(kind == leaseKind::read ? F_RDLCK : F_WRLCK)) {
      if (err == ErrWouldBlock) return false;
      return Fail(err);
    }
    (void)::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
    return true;
  }

  Result<size_t> ReadAt(std::span<std::byte> dst, int64_t offset) override {
    if (!fd_) return Fail(Closed("read"));
    size_t got = 0;
    while (got < dst.size()) {
      const ssize_t n = Retry([&] {
        return ::pread(fd_.get(), dst.data() + got, dst.size() - got,
                       static_cast<off_t>(offset + static_cast<int64_t>(got)));
      });
      if (n < 0) return Fail(Error::FromErrno("read " + name_, errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

  Result<int64_t> CachedBytes(int64_t size) override {
    if (!fd_) return Fail(Closed("cachestat"));
    return CachedBytesOf(fd_.get(), size, name_);
  }

  Result<std::unique_ptr<Mapping>> Map(int64_t size) override {
    if (!fd_) return Fail(Closed("map"));
    if (size <= 0) return Fail(ErrMapUnsupported);
    return Mapping::Map(fd_.get(), static_cast<size_t>(size), name_);
  }

  void AdviseSequential() override {
    if (fd_) (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  Result<int64_t> CopyTo(WriteFile& dst, int64_t limit) override;

 protected:
  // ErrWouldBlock when another open file description stands in the way.
  Error TakeLease(int type) {
    if (::fcntl(fd_.get(), F_SETSIG, kLeaseSignal) < 0)
      return Error::FromErrno("lease " + name_, errno);
    if (::fcntl(fd_.get(), F_SETLEASE, type) < 0) {
      if (errno == EAGAIN || errno == EBUSY) return ErrWouldBlock;
      return Error::FromErrno("lease " + name_, errno);
    }
    return {};
  }

  Error Closed(std::string_view op) const {
    return Error::FromErrno(fmt::format("{} {}", op, name_), EBADF);
  }

  static constexpr const char* kAclAccess = "system.posix_acl_access";

  UniqueFd fd_;
  std::string name_;
};

class PosixReadFile final : public PosixFileBase<ReadFile> {
 public:
  using PosixFileBase::PosixFileBase;
  ~PosixReadFile() override { (void)Close(); }

  Error Close() override {
    if (const int e = fd_.close()) return Error::FromErrno("close " + name_, e);
    return {};
  }
};

class PosixWriteFile final : public PosixFileBase<WriteFile> {
 public:
  // `tempEntry`: the name under which a file that is to be linked later
  // was created where the file system cannot create unnamed files; it is
  // removed again through `dir`, the file's own descriptor of the
  // directory, when the file is closed before it got its real name.
  PosixWriteFile(UniqueFd fd, std::string name, UniqueFd dir = {}, std::string tempEntry = {})
      : PosixFileBase(std::move(fd), std::move(name)),
        dir_(std::move(dir)),
        tempEntry_(std::move(tempEntry)) {
    if (!tempEntry_.empty()) temp_ = rememberTempName(dir_.get(), tempEntry_);
  }
  ~PosixWriteFile() override { (void)Close(); }

  const std::string& tempEntry() const { return tempEntry_; }
  void named() {
    forgetTempName(temp_);
    tempEntry_.clear();
    dir_.reset();
  }

  Result<size_t> Write(std::span<const std::byte> src) override {
    if (!fd_) return Fail(Closed("write"));
    ssize_t n = Retry([&] { return ::write(fd_.get(), src.data(), src.size()); });
    if (n < 0) return Fail(Error::FromErrno("write " + name_, errno));
    return static_cast<size_t>(n);
  }

  Error Truncate(int64_t size) override {
    if (!fd_) return Closed("truncate");
    if (Retry([&] { return ::ftruncate(fd_.get(), size); }) < 0)
      return Error::FromErrno("truncate " + name_, errno);
    return {};
  }

  Error TruncateIfUnchanged(int64_t size, const FileInfo& as) override {
    if (!fd_) return Closed("truncate");
    if (Error err = CheckUnchanged(as)) return err;
    return Truncate(size);
  }

  Error CheckUnchanged(const FileInfo& as) override {
    if (!fd_) return Closed("stat");
    if (leased_ && ::fcntl(fd_.get(), F_GETLEASE) != F_WRLCK) return ErrLeaseBroken;
    struct stat st {};
    if (::fstat(fd_.get(), &st) < 0) return Error::FromErrno("stat " + name_, errno);
    if (!FromStat(st).sameState(as)) return ErrFileChanged;
    return {};
  }

  Error Sync() override {
    if (!fd_) return Closed("sync");
    if (Retry([&] { return ::fsync(fd_.get()); }) < 0)
      return Error::FromErrno("sync " + name_, errno);
    return {};
  }

  Error Chmod(uint32_t mode) override {
    if (!fd_) return Closed("chmod");
    if (Retry([&] { return ::fchmod(fd_.get(), mode & 07777); }) < 0)
      return Error::FromErrno("chmod " + name_, errno);
    return {};
  }

  Error Chown(uint32_t uid, uint32_t gid) override {
    if (!fd_) return Closed("chown");
    if (Retry([&] { return ::fchown(fd_.get(), uid, gid); }) < 0)
      return Error::FromErrno("chown " + name_, errno);
    return {};
  }

  Error SetAccessAcl(const std::optional<std::string>& acl) override {
    if (!fd_) return Closed("setxattr");
    if (!acl) {
      if (::fremovexattr(fd_.get(), kAclAccess) < 0 && errno != ENODATA && errno != EOPNOTSUPP)
        return Error::FromErrno("remove the ACL of " + name_, errno);
      return {};
    }
    if (::fsetxattr(fd_.get(), kAclAccess, acl->data(), acl->size(), 0) < 0)
      return Error::FromErrno("set the ACL of " + name_, errno);
    return {};
  }

  Error TryLockExclusive() override {
    if (!fd_) return Closed("lock");
    if (Retry([&] { return ::flock(fd_.get(), LOCK_EX | LOCK_NB); }) < 0) {
      if (errno == EWOULDBLOCK) return ErrWouldBlock;
      return Error::FromErrno("lock " + name_, errno);
    }
    // Locks of the fcntl kind are independent of flock: a store that uses
    // them is kept out only by one of their own.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (Retry([&] { return ::fcntl(fd_.get(), F_OFD_SETLK, &fl); }) < 0) {
      if (errno == EAGAIN || errno == EACCES) return ErrWouldBlock;
      return Error::FromErrno("lock " + name_, errno);
    }
    return {};
  }

  Error HoldWriteLease() override {
    if (!fd_) return Closed("lease");
    if (Error err = TakeLease(F_WRLCK)) return err;
    leased_ = true;
    return {};
  }

  Error ReleaseLease() override {
    if (!fd_ || !leased_) return {};
    leased_ = false;
    if (::fcntl(fd_.get(), F_SETLEASE, F_UNLCK) < 0)
      return Error::FromErrno("release the lease on " + name_, errno);
    return {};
  }

  Error Close() override {
    if (!fd_) return {};
    if (!tempEntry_.empty()) (void)::unlinkat(dir_.get(), tempEntry_.c_str(), 0);
    forgetTempName(temp_);
    dir_.reset();
    leased_ = false;
    if (const int e = fd_.close()) return Error::FromErrno("close " + name_, e);
    return {};
  }

 private:
  UniqueFd dir_;
  std::string tempEntry_;
  tempName* temp_ = nullptr;  // the name's slot for the signal handler
  bool leased_ = false;
};

// The kernel copies file to file without passing the bytes through user
// space. Falls back to the read/write loop where it cannot (other file
// systems, old kernels, or a destination that is not a real file).
//
// The copy goes in pieces, and after each the writeback of what has been
// copied so far is started, so that the disk writes while the next piece is
// copied and a flush that follows has little left to wait for. Starting
// writeback is only a hint: its failure is not the copy's, and a flush
// still reports every write error.
template <class Base>
Result<int64_t> PosixFileBase<Base>::CopyTo(WriteFile& dst, int64_t limit) {
  // Only into a real file: a wrapper's writes must go through the wrapper.
  auto* pdst = dynamic_cast<PosixWriteFile*>(&dst);
  progress::working(name_);
  if (pdst == nullptr || !fd_ || FileDescriptor::Of(*pdst) < 0) return ReadFile::CopyTo(dst, limit);
  int64_t total = 0;
  constexpr int64_t kPiece = int64_t{8} << 20;
  while (total < limit) {
    const auto want = static_cast<size_t>(std::min(kPiece, limit - total));
    ssize_t n = Retry([&] {
      return ::copy_file_range(fd_.get(), nullptr, FileDescriptor::Of(*pdst), nullptr, want, 0);
    });
    if (n < 0) {
      if (total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                         errno == EOPNOTSUPP || errno == EPERM)) {
        return ReadFile::CopyTo(dst, limit);
      }
      return Fail(Error::FromErrno("copy " + name_ + " to " + dst.name(), errno));
    }
    if (n == 0) break;
    total += n;
    progress::done(n);
    (void)::sync_file_range(FileDescriptor::Of(*pdst), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return total;
}

// Opens with O_NONBLOCK so that a FIFO or device planted at the name cannot
// block the open, then refuses anything but a regular file. The open also
// does not wait for another process's lease to be given up: it fails with
// EWOULDBLOCK (and the lease holder is told).
Result<UniqueFd> OpenRegularAt(int dirfd, const std::string& entry, const std::string& display,
                               int flags) {
  UniqueFd fd{Retry([&] {
    return ::openat(dirfd, entry.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  })};
  if (!fd) return Fail(Error::FromErrno("open " + display, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return Fail(Error::FromErrno("stat " + display, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegularFile);
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) < 0)
    return Fail(Error::FromErrno("fcntl " + display, errno));
  return fd;
}

Result<std::unique_ptr<ReadFile>> OpenReadOnlyAt(int dirfd, const std::string& entry,
                                                 const std::string& display) {
  auto fd = OpenRegularAt(dirfd, entry, display, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<ReadFile>(std::make_unique<PosixReadFile>(std::move(*fd), display));
}

bool ValidEntry(const std::string& entry) {
  return !entry.empty() && entry != "." && entry != ".." && entry.find('/') == std::string::npos;
}

Error BadEntry(const std::string& entry) { return Error::FromErrno("entry " + entry, EINVAL); }

class PosixDir final : public Dir {
 public:
  PosixDir(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  PosixDir(const PosixDir&) = delete;
  PosixDir& operator=(const PosixDir&) = delete;
  ~PosixDir() override { (void)Close(); }

  const std::string& name() const override { return name_; }

  Result<std::vector<std::string>> ReadNames() override {
    // A second descriptor of the same directory, so that reading it to its
    // end leaves this handle as it was.
    UniqueFd fd{
        Retry([&] { return ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); })};
    if (!fd) return Fail(Error::FromErrno("open " + name_, errno));
    const UniqueDir dir = UniqueDir::Of(std::move(fd));
    if (!dir) return Fail(Error::FromErrno("readdirent " + name_, errno));
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const struct dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (const int e = errno; e != 0) return Fail(Error::FromErrno("readdirent " + name_, e));
        return names;
      }
      std::string_view n(ent->d_name);
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
  }

  Result<std::unique_ptr<WriteFile>> OpenReadWrite(const std::string& entry,
                                                   const std::string& display) override {
    if (!ValidEntry(entry)) return Fail(BadEntry(entry));
    auto fd = OpenRegularAt(fd_.get(), entry, display, O_RDWR);
    if (!fd) return Fail(fd.error());
    return std::unique_ptr<WriteFile>(std::make_unique<PosixWriteFile>(std::move(*fd), display));
  }

  Result<std::unique_ptr<ReadFile>> OpenReadOnly(const std::string& entry,
                                                 const std::string& display) override {
    if (!ValidEntry(entry)) return Fail(BadEntry(entry));
    return OpenReadOnlyAt(fd_.get(), entry, display);
  }

  Result<std::unique_ptr<WriteFile>> CreateUnnamed(uint32_t mode,
                                                   const std::string& display) override {
    UniqueFd fd{
        Retry([&] { return ::openat(fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); })};
    std::string temp;
    UniqueFd dir;
    if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // No unnamed files here: a fresh hidden name, never an existing file.
      // The file removes that name itself if it is closed unnamed, so it
      // keeps its own descriptor of the directory.
      dir.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
      if (!dir) return Fail(Error::FromErrno("create " + display, errno));
      std::random_device rd;
      // The name is made and given to the signal handler with the signals
      // held back, so that none lands in between.
      installTempCleanup();
      sigset_t held, before;
      sigemptyset(&held);
      for (int sig : kCleanupSignals) sigaddset(&held, sig);
      (void)::pthread_sigmask(SIG_BLOCK, &held, &before);
      for (int tries = 0; tries < 16 && !fd; ++tries) {
        temp = fmt::format(".vorlrepair-{:08x}.tmp", rd());
        fd.reset(Retry([&] {
          return ::openat(fd_.get(), temp.c_str(),
                          O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (!fd && errno != EEXIST) break;
      }
      const int e = errno;
      std::unique_ptr<PosixWriteFile> file;
      if (fd) file = std::make_unique<PosixWriteFile>(std::move(fd), display, std::move(dir), temp);
      (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
      if (!file) return Fail(Error::FromErrno("create " + display, e));
      if (auto err = file->Chmod(mode)) return Fail(err);
      return std::unique_ptr<WriteFile>(std::move(file));
    }
    if (!fd) return Fail(Error::FromErrno("create " + display, errno));
    dir.reset();
    auto file = std::make_unique<PosixWriteFile>(std::move(fd), display, std::move(dir), temp);
    if (auto err = file->Chmod(mode)) return Fail(err);
    return std::unique_ptr<WriteFile>(std::move(file));
  }

  Error Link(WriteFile& unnamed, const std::string& entry) override {
    if (!ValidEntry(entry)) return BadEntry(entry);
    auto* f = dynamic_cast<PosixWriteFile*>(&unnamed);
    if (f == nullptr || FileDescriptor::Of(*f) < 0)
      return Error::FromErrno("link " + unnamed.name(), EBADF);
    int r;
    if (!f->tempEntry().empty()) {
      r = Retry([&] {
        return ::renameat2(fd_.get(), f->tempEntry().c_str(), fd_.get(), entry.c_str(),
                           RENAME_NOREPLACE);
      });
      if (r < 0 && errno == EINVAL) {
        r = Retry([&] {
          return ::linkat(fd_.get(), f->tempEntry().c_str(), fd_.get(), entry.c_str(), 0);
        });
        if (r == 0) (void)::unlinkat(fd_.get(), f->tempEntry().c_str(), 0);
      }
    } else {
      // AT_EMPTY_PATH needs a capability that an ordinary user lacks; the
      // descriptor's /proc link does the same for anyone.
      r = Retry([&] {
        return ::linkat(FileDescriptor::Of(*f), "", fd_.get(), entry.c_str(), AT_EMPTY_PATH);
      });
      if (r < 0 && (errno == ENOENT || errno == EPERM)) {
        const std::string proc = fmt::format("/proc/self/fd/{}", FileDescriptor::Of(*f));
        r = Retry([&] {
          return ::linkat(AT_FDCWD, proc.c_str(), fd_.get(), entry.c_str(), AT_SYMLINK_FOLLOW);
        });
      }
    }
    if (r < 0) {
      if (errno == EEXIST) return ErrExists;
      return Error::FromErrno("link " + unnamed.name(), errno);
    }
    f->named();
    return {};
  }

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    if (!ValidEntry(from)) return BadEntry(from);
    if (!ValidEntry(to)) return BadEntry(to);
    int r = Retry([&] {
      return ::renameat2(fd_.get(), from.c_str(), fd_.get(), to.c_str(), RENAME_NOREPLACE);
    });
    if (r < 0 && errno == EINVAL) {
      // Without RENAME_NOREPLACE: a second name, then the first removed.
      // Never a moment without either.
      r = Retry([&] { return ::linkat(fd_.get(), from.c_str(), fd_.get(), to.c_str(), 0); });
      if (r == 0) r = Retry([&] { return ::unlinkat(fd_.get(), from.c_str(), 0); });
    }
    if (r < 0) {
      if (errno == EEXIST) return ErrExists;
      return Error::FromErrno("rename " + from + " to " + to + " in " + name_, errno);
    }
    return {};
  }

  Error Unlink(const std::string& entry) override {
    if (!ValidEntry(entry)) return BadEntry(entry);
    if (Retry([&] { return ::unlinkat(fd_.get(), entry.c_str(), 0); }) < 0) {
      return Error::FromErrno("remove " + entry + " in " + name_, errno);
    }
    return {};
  }

  Error RenameReplace(const std::string& from, const std::string& to) override {
    if (!ValidEntry(from)) return BadEntry(from);
    if (!ValidEntry(to)) return BadEntry(to);
    if (Retry([&] { return ::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()); }) < 0) {
      return Error::FromErrno("rename " + from + " to " + to + " in " + name_, errno);
    }
    return {};
  }

  Result<std::optional<FileInfo>> StatEntry(const std::string& entry) override {
    if (!ValidEntry(entry)) return Fail(BadEntry(entry));
    struct stat st {};
    if (::fstatat(fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
      if (errno == ENOENT) return std::optional<FileInfo>{};
      return Fail(Error::FromErrno("stat " + entry + " in " + name_, errno));
    }
    return std::optional<FileInfo>{FromStat(st)};
  }

  Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) < 0) return Fail(Error::FromErrno("stat " + name_, errno));
    return FromStat(st);
  }

  Result<FileFlags> EntryFlags(const std::string& entry) override {
    if (entry != "." && !ValidEntry(entry)) return Fail(BadEntry(entry));
    // O_PATH descriptors cannot ask for flags; a plain read-only open that
    // follows nothing and cannot block can.
    UniqueFd fd{Retry([&] {
      return ::openat(fd_.get(), entry.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    })};
    if (!fd) return Fail(Error::FromErrno("open " + entry + " in " + name_, errno));
    return FlagsOf(fd.get(), entry);
  }

  Error CheckAccess(const std::string& entry, int how) override {
    if (entry != "." && !ValidEntry(entry)) return BadEntry(entry);
    if (::faccessat(fd_.get(), entry.c_str(), how, AT_EACCESS | AT_SYMLINK_NOFOLLOW) < 0) {
      return Error::FromErrno("access " + (entry == "." ? name_ : name_ + "/" + entry), errno);
    }
    return {};
  }

  Result<uint64_t> FreeBytes() override {
    struct statvfs vfs {};
    if (Retry([&] { return ::fstatvfs(fd_.get(), &vfs); }) < 0)
      return Fail(Error::FromErrno("statfs " + name_, errno));
    // Blocks kept for the superuser are free only to it.
    const uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    return blocks * vfs.f_frsize;
  }

  Result<std::optional<uint64_t>> FreeInodes() override {
    struct statvfs vfs {};
    if (Retry([&] { return ::fstatvfs(fd_.get(), &vfs); }) < 0)
      return Fail(Error::FromErrno("statfs " + name_, errno));
    // File systems that make inodes as they go report none at all.
    if (vfs.f_files == 0) return std::optional<uint64_t>{};
    return std::optional<uint64_t>{::geteuid() == 0 ? vfs.f_ffree : vfs.f_favail};
  }

  Error Sync() override {
    if (Retry([&] { return ::fsync(fd_.get()); }) < 0)
      return Error::FromErrno("sync " + name_, errno);
    return {};
  }

  Error Close() override {
    if (const int e = fd_.close()) return Error::FromErrno("close " + name_, e);
    return {};
  }

 private:
  UniqueFd fd_;
  std::string name_;
};

// The whole of a small kernel file, or nullopt with errno set.
std::optional<std::string> ReadSmall(const std::string& path) {
  UniqueFd fd{Retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); })};
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = Retry([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether the effective capabilities hold CAP_LEASE.
bool HasCapLease() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  return (data[CAP_LEASE / 32].effective & (1U << (CAP_LEASE % 32))) != 0;
}

// A mount table's octal escapes (\040 for a blank) undone.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t b = 0;;) {
    const size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string_view::npos ? e : e - b));
    if (e == std::string_view::npos) return out;
    b = e + 1;
  }
}

// An overlay's real files of the one open as `fd`: the file's path below
// the mount, looked for in the upper directory and then in the lower ones
// that the mount table names. The first lower file found is the one the
// overlay shows until the file is copied up; only it is taken.
void OverlayLayers(int fd, useScope& out) {
  const auto fdinfo = ReadSmall(fmt::format("/proc/self/fdinfo/{}", fd));
  const auto mounts = ReadSmall("/proc/self/mountinfo");
  char link[PATH_MAX + 1];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link, PATH_MAX);
  if (!fdinfo || !mounts || n <= 0) {
    out.unreached.emplace_back("the overlay's upper and lower files (/proc/self does not tell)");
    return;
  }
  const std::string path(link, static_cast<size_t>(n));
  std::string mntId;
  for (auto line : Split(*fdinfo, '\n')) {
    if (line.starts_with("mnt_id:")) {
      line.remove_prefix(7);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      mntId = std::string(line);
    }
  }
  for (auto line : Split(*mounts, '\n')) {
    const auto fields = Split(line, ' ');
    if (fields.size() < 10 || fields[0] != mntId) continue;
    const std::string root = Unescape(fields[3]), point = Unescape(fields[4]);
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) break;
    std::string rel;
    if (point == "/") {
      rel = path;
    } else if (path.starts_with(point + "/")) {
      rel = path.substr(point.size());
    } else {
      break;
    }
    if (root != "/") rel.insert(0, root);
    std::string upper;
    std::vector<std::string> lowers;
    for (auto opt : Split(fields[dash + 3], ',')) {
      if (opt.starts_with("upperdir=")) upper = Unescape(opt.substr(9));
      if (opt.starts_with("lowerdir=")) {
        for (auto l : Split(opt.substr(9), ':')) {
          if (!l.empty()) lowers.push_back(Unescape(l));
        }
      }
      if (opt.starts_with("lowerdir+=")) lowers.push_back(Unescape(opt.substr(10)));
    }
    auto take = [&](const std::string& dir) {
      const std::string real = dir + rel;
      auto f = OpenReadOnlyAt(AT_FDCWD, real, real);
      if (f) {
        out.layers.push_back(std::move(*f));
        return true;
      }
      if (f.error().sys_errno() != ENOENT) {
        out.unreached.push_back(fmt::format("{} ({})", real, f.error()));
      }
      return false;
    };
    if (!upper.empty()) take(upper);
    for (const auto& l : lowers) {
      if (take(l)) break;
    }
    return;
  }
  out.unreached.emplace_back(fmt::format(
      "the overlay's upper and lower files of {} (the mount table does not tell)", path));
}

class PosixFileSystemImpl final : public FileSystem {
 public:
  Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) override {
    // O_DIRECTORY: a FIFO, device or file named as the directory fails here
    // instead of blocking or being read as one.
    UniqueFd fd{Retry(
        [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK); })};
    if (!fd) return Fail(Error::FromErrno("open " + path, errno));
    return std::unique_ptr<Dir>(std::make_unique<PosixDir>(std::move(fd), path));
  }

  Result<std::unique_ptr<ReadFile>> OpenReadOnly(const std::string& path) override {
    return OpenReadOnlyAt(AT_FDCWD, path, path);
  }

  Result<holderSearch> FindHolders(const ReadFile& f, const holderQuery& q) override {
    if (FileDescriptor::Of(f) < 0) return Fail(Error::FromErrno("holders " + f.name(), EBADF));
    holderSearch s = searchHolders(FileDescriptor::Of(f), q);
    if (s.err) return Fail(s.err);
    return s;
  }

  Result<std::vector<long>> LeaseHolders(const FileInfo& file,
                                         const std::string& display) override {
    const auto table = ReadSmall("/proc/locks");
    if (!table) {
      return Fail(Error::FromErrno("read /proc/locks for the leases on " + display, errno));
    }
    return parseLeaseTable(*table, ::major(file.dev), ::minor(file.dev), file.ino);
  }

  Result<useScope> Scope(const ReadFile& f) override {
    struct statfs sfs {};
    struct stat st {};
    if (FileDescriptor::Of(f) < 0) return Fail(Error::FromErrno("statfs " + f.name(), EBADF));
    if (::fstatfs(FileDescriptor::Of(f), &sfs) < 0)
      return Fail(Error::FromErrno("statfs " + f.name(), errno));
    if (::fstat(FileDescriptor::Of(f), &st) < 0)
      return Fail(Error::FromErrno("stat " + f.name(), errno));
    useScope out;
    using k = useScope::kind;
    switch (static_cast<uint64_t>(sfs.f_type)) {
      case 0x794c7630: out.fsKind = k::overlay, out.fsName = "overlay"; break;
      case 0x65735546: out.fsKind = k::fuse, out.fsName = "fuse"; break;
      case 0x6969: out.fsKind = k::network, out.fsName = "nfs"; break;
      case 0x517b:
      case 0xfe534d42:
      case 0xff534d42: out.fsKind = k::network, out.fsName = "smb"; break;
      case 0x01021997: out.fsKind = k::network, out.fsName = "9p"; break;
      case 0x00c36400: out.fsKind = k::network, out.fsName = "ceph"; break;
      case 0x5346414f:
      case 0x6b414653: out.fsKind = k::network, out.fsName = "afs"; break;
      case 0x7461636f: out.fsKind = k::network, out.fsName = "ocfs2"; break;
      case 0x01161970: out.fsKind = k::network, out.fsName = "gfs2"; break;
      default: break;
    }
    // The kernel answers F_SETLEASE only the file's owner (by fsuid, which
    // these tools never change) or a holder of CAP_LEASE, where leases are
    // enabled; a network file system keeps its leases to itself or has none.
    const auto enabled = ReadSmall("/proc/sys/fs/leases-enable");
    if ((enabled && enabled->starts_with("0")) || out.fsKind == k::network) {
      out.noLeaseAnswer = EINVAL;
    } else if (st.st_uid != ::geteuid() && !HasCapLease()) {
      out.noLeaseAnswer = EACCES;
    }
    if (out.fsKind == k::overlay) OverlayLayers(FileDescriptor::Of(f), out);
    return out;
  }
};

}  // namespace

Result<std::unique_ptr<ReadOnlyDir>> FileSystem::OpenReadOnlyDir(const std::string& path) {
  auto d = OpenDir(path);
  if (!d) return Fail(d.error());
  return std::unique_ptr<ReadOnlyDir>(std::move(*d));
}

Result<int64_t> ReadFile::Size() {
  auto st = Stat();
  if (!st) return Fail(st.error());
  return st->size;
}

Result<size_t> ReadFile::ReadAt(std::span<std::byte> dst, int64_t offset) {
  if (Error err = SeekStart(offset)) return Fail(err);
  size_t got = 0;
  while (got < dst.size()) {
    auto n = Read(dst.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<int64_t> ReadFile::CopyTo(WriteFile& dst, int64_t limit) {
  progress::working(name());
  std::vector<std::byte> buf(size_t{1} << 16);
  int64_t total = 0;
  while (total < limit) {
    const auto want =
        static_cast<size_t>(std::min<int64_t>(limit - total, static_cast<int64_t>(buf.size())));
    auto n = Read(std::span<std::byte>(buf.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    auto w = dst.Write(std::span<const std::byte>(buf.data(), *n));
    if (!w) return Fail(w.error());
    if (*w != *n) return Fail(ErrShortWrite);
    total += static_cast<int64_t>(*n);
    progress::done(static_cast<int64_t>(*n));
  }
  return total;
}

FileSystem& PosixFileSystem() {
  static auto* fs = new PosixFileSystemImpl();  // never destroyed
  return *fs;
}

}  // namespace platform
