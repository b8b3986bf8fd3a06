// The real file system, on POSIX and Linux system calls.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <random>
#include <vector>

#include "platform/fs.h"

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

class PosixFile final : public File {
 public:
  // `tempEntry`: the name under which a file that is to be linked later
  // was created where the file system cannot create unnamed files; it is
  // removed again when the file is closed before it got its real name.
  PosixFile(int fd, std::string name, int dirfd = -1, std::string tempEntry = {})
      : fd_(fd), name_(std::move(name)), dirfd_(dirfd), tempEntry_(std::move(tempEntry)) {}
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile() override { (void)Close(); }

  const std::string& name() const override { return name_; }
  int fd() const { return fd_; }
  const std::string& tempEntry() const { return tempEntry_; }
  void named() { tempEntry_.clear(); }

  Result<size_t> Read(std::span<std::byte> dst) override {
    if (fd_ < 0) return Fail(Closed("read"));
    ssize_t n = Retry([&] { return ::read(fd_, dst.data(), dst.size()); });
    if (n < 0) return Fail(Error::FromErrno("read " + name_, errno));
    return static_cast<size_t>(n);
  }

  Result<size_t> Write(std::span<const std::byte> src) override {
    if (fd_ < 0) return Fail(Closed("write"));
    ssize_t n = Retry([&] { return ::write(fd_, src.data(), src.size()); });
    if (n < 0) return Fail(Error::FromErrno("write " + name_, errno));
    return static_cast<size_t>(n);
  }

  Error SeekStart(int64_t offset) override {
    if (fd_ < 0) return Closed("seek");
    if (::lseek(fd_, offset, SEEK_SET) < 0) return Error::FromErrno("seek " + name_, errno);
    return {};
  }

  Error Truncate(int64_t size) override {
    if (fd_ < 0) return Closed("truncate");
    if (Retry([&] { return ::ftruncate(fd_, size); }) < 0)
      return Error::FromErrno("truncate " + name_, errno);
    return {};
  }

  Error Sync() override {
    if (fd_ < 0) return Closed("sync");
    if (Retry([&] { return ::fsync(fd_); }) < 0) return Error::FromErrno("sync " + name_, errno);
    return {};
  }

  Result<FileInfo> Stat() override {
    if (fd_ < 0) return Fail(Closed("stat"));
    struct stat st {};
    if (::fstat(fd_, &st) < 0) return Fail(Error::FromErrno("stat " + name_, errno));
    return FromStat(st);
  }

  Result<FileFlags> Flags() override {
    if (fd_ < 0) return Fail(Closed("flags"));
    return FlagsOf(fd_, name_);
  }

  Error Chmod(uint32_t mode) override {
    if (fd_ < 0) return Closed("chmod");
    if (Retry([&] { return ::fchmod(fd_, mode & 07777); }) < 0)
      return Error::FromErrno("chmod " + name_, errno);
    return {};
  }

  Error Chown(uint32_t uid, uint32_t gid) override {
    if (fd_ < 0) return Closed("chown");
    if (Retry([&] { return ::fchown(fd_, uid, gid); }) < 0)
      return Error::FromErrno("chown " + name_, errno);
    return {};
  }

  Error TryLockExclusive() override {
    if (fd_ < 0) return Closed("lock");
    if (Retry([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) < 0) {
      if (errno == EWOULDBLOCK) return ErrWouldBlock;
      return Error::FromErrno("lock " + name_, errno);
    }
    // Locks of the fcntl kind are independent of flock: a store that uses
    // them is kept out only by one of their own.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (Retry([&] { return ::fcntl(fd_, F_OFD_SETLK, &fl); }) < 0) {
      if (errno == EAGAIN || errno == EACCES) return ErrWouldBlock;
      return Error::FromErrno("lock " + name_, errno);
    }
    return {};
  }

  Result<std::vector<holder>> Holders(lockTable table) override {
    if (fd_ < 0) return Fail(Closed("holders"));
    return findHolders(fd_, table);
  }

  Result<std::unique_ptr<Mapping>> Map(int64_t size) override {
    if (fd_ < 0) return Fail(Closed("map"));
    if (size <= 0) return Fail(ErrMapUnsupported);
    return Mapping::Map(fd_, static_cast<size_t>(size), name_);
  }
  void AdviseSequential() override {
    if (fd_ >= 0) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  Result<int64_t> CopyTo(File& dst, int64_t limit) override;

  Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (!tempEntry_.empty()) (void)::unlinkat(dirfd_, tempEntry_.c_str(), 0);
    // A close interrupted by a signal has still released the descriptor on
    // Linux; retrying could close a descriptor opened meanwhile.
    if (::close(fd) < 0) return Error::FromErrno("close " + name_, errno);
    return {};
  }

 private:
  Error Closed(std::string_view op) const {
    return Error::FromErrno(fmt::format("{} {}", op, name_), EBADF);
  }

  int fd_;
  std::string name_;
  int dirfd_;  // borrowed from the Dir that created a temporary entry
  std::string tempEntry_;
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
Result<int64_t> PosixFile::CopyTo(File& dst, int64_t limit) {
  auto* pdst = dynamic_cast<PosixFile*>(&dst);
  if (pdst == nullptr || fd_ < 0 || pdst->fd_ < 0) return File::CopyTo(dst, limit);
  int64_t total = 0;
  constexpr int64_t kPiece = int64_t{8} << 20;
  while (total < limit) {
    const auto want = static_cast<size_t>(std::min(kPiece, limit - total));
    ssize_t n = Retry([&] { return ::copy_file_range(fd_, nullptr, pdst->fd_, nullptr, want, 0); });
    if (n < 0) {
      if (total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                         errno == EOPNOTSUPP || errno == EPERM)) {
        return File::CopyTo(dst, limit);
      }
      return Fail(Error::FromErrno("copy " + name_ + " to " + dst.name(), errno));
    }
    if (n == 0) break;
    total += n;
    (void)::sync_file_range(pdst->fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return total;
}

// Opens with O_NONBLOCK so that a FIFO or device planted at the name cannot
// block the open, then refuses anything but a regular file.
Result<std::unique_ptr<File>> OpenRegularAt(int dirfd, const std::string& entry,
                                            const std::string& display, int flags) {
  int fd = Retry([&] {
    return ::openat(dirfd, entry.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  });
  if (fd < 0) return Fail(Error::FromErrno("open " + display, errno));
  auto file = std::make_unique<PosixFile>(fd, display);
  struct stat st {};
  if (::fstat(fd, &st) < 0) return Fail(Error::FromErrno("stat " + display, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegularFile);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
    return Fail(Error::FromErrno("fcntl " + display, errno));
  return std::unique_ptr<File>(std::move(file));
}

bool ValidEntry(const std::string& entry) {
  return !entry.empty() && entry != "." && entry != ".." && entry.find('/') == std::string::npos;
}

Error BadEntry(const std::string& entry) { return Error::FromErrno("entry " + entry, EINVAL); }

class PosixDir final : public Dir {
 public:
  PosixDir(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  PosixDir(const PosixDir&) = delete;
  PosixDir& operator=(const PosixDir&) = delete;
  ~PosixDir() override { (void)Close(); }

  const std::string& name() const override { return name_; }

  Result<std::vector<std::string>> ReadNames() override {
    // A second descriptor of the same directory, so that reading it to its
    // end leaves this handle as it was.
    int fd = Retry([&] { return ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return Fail(Error::FromErrno("open " + name_, errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno("readdirent " + name_, e));
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        int e = errno;
        ::closedir(dir);
        if (e != 0) return Fail(Error::FromErrno("readdirent " + name_, e));
        return names;
      }
      std::string_view n(ent->d_name);
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
  }

  Result<std::unique_ptr<File>> OpenReadWrite(const std::string& entry,
                                              const std::string& display) override {
    if (!ValidEntry(entry)) return Fail(BadEntry(entry));
    return OpenRegularAt(fd_, entry, display, O_RDWR);
  }

  Result<std::unique_ptr<File>> OpenReadOnly(const std::string& entry,
                                             const std::string& display) override {
    if (!ValidEntry(entry)) return Fail(BadEntry(entry));
    return OpenRegularAt(fd_, entry, display, O_RDONLY);
  }

  Result<std::unique_ptr<File>> CreateUnnamed(uint32_t mode, const std::string& display) override {
    int fd = Retry([&] { return ::openat(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    std::string temp;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // No unnamed files here: a fresh hidden name, never an existing file.
      std::random_device rd;
      for (int tries = 0; tries < 16 && fd < 0; ++tries) {
        temp = fmt::format(".vorlrepair-{:08x}.tmp", rd());
        fd = Retry([&] {
          return ::openat(fd_, temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                          0600);
        });
        if (fd < 0 && errno != EEXIST) break;
      }
    }
    if (fd < 0) return Fail(Error::FromErrno("create " + display, errno));
    auto file = std::make_unique<PosixFile>(fd, display, fd_, temp);
    if (auto err = file->Chmod(mode)) return Fail(err);
    return std::unique_ptr<File>(std::move(file));
  }

  Error Link(File& unnamed, const std::string& entry) override {
    if (!ValidEntry(entry)) return BadEntry(entry);
    auto* f = dynamic_cast<PosixFile*>(&unnamed);
    if (f == nullptr || f->fd() < 0) return Error::FromErrno("link " + unnamed.name(), EBADF);
    int r;
    if (!f->tempEntry().empty()) {
      r = Retry([&] {
        return ::renameat2(fd_, f->tempEntry().c_str(), fd_, entry.c_str(), RENAME_NOREPLACE);
      });
      if (r < 0 && errno == EINVAL) {
        r = Retry([&] { return ::linkat(fd_, f->tempEntry().c_str(), fd_, entry.c_str(), 0); });
        if (r == 0) (void)::unlinkat(fd_, f->tempEntry().c_str(), 0);
      }
    } else {
      // AT_EMPTY_PATH needs a capability that an ordinary user lacks; the
      // descriptor's /proc link does the same for anyone.
      r = Retry([&] { return ::linkat(f->fd(), "", fd_, entry.c_str(), AT_EMPTY_PATH); });
      if (r < 0 && (errno == ENOENT || errno == EPERM)) {
        const std::string proc = fmt::format("/proc/self/fd/{}", f->fd());
        r = Retry([&] {
          return ::linkat(AT_FDCWD, proc.c_str(), fd_, entry.c_str(), AT_SYMLINK_FOLLOW);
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
    int r =
        Retry([&] { return ::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE); });
    if (r < 0 && errno == EINVAL) {
      // Without RENAME_NOREPLACE: a second name, then the first removed.
      // Never a moment without either.
      r = Retry([&] { return ::linkat(fd_, from.c_str(), fd_, to.c_str(), 0); });
      if (r == 0) r = Retry([&] { return ::unlinkat(fd_, from.c_str(), 0); });
    }
    if (r < 0) {
      if (errno == EEXIST) return ErrExists;
      return Error::FromErrno("rename " + from + " to " + to + " in " + name_, errno);
    }
    return {};
  }

  Result<std::optional<FileInfo>> StatEntry(const std::string& entry) override {
    if (!ValidEntry(entry)) return Fail(BadEntry(entry));
    struct stat st {};
    if (::fstatat(fd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
      if (errno == ENOENT) return std::optional<FileInfo>{};
      return Fail(Error::FromErrno("stat " + entry + " in " + name_, errno));
    }
    return std::optional<FileInfo>{FromStat(st)};
  }

  Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) < 0) return Fail(Error::FromErrno("stat " + name_, errno));
    return FromStat(st);
  }

  Result<FileFlags> EntryFlags(const std::string& entry) override {
    if (entry != "." && !ValidEntry(entry)) return Fail(BadEntry(entry));
    // O_PATH descriptors cannot ask for flags; a plain read-only open that
    // follows nothing and cannot block can.
    int fd = Retry([&] {
      return ::openat(fd_, entry.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    });
    if (fd < 0) return Fail(Error::FromErrno("open " + entry + " in " + name_, errno));
    auto flags = FlagsOf(fd, entry);
    ::close(fd);
    return flags;
  }

  Error CheckAccess(const std::string& entry, int how) override {
    if (entry != "." && !ValidEntry(entry)) return BadEntry(entry);
    if (::faccessat(fd_, entry.c_str(), how, AT_EACCESS | AT_SYMLINK_NOFOLLOW) < 0) {
      return Error::FromErrno("access " + (entry == "." ? name_ : name_ + "/" + entry), errno);
    }
    return {};
  }

  Result<uint64_t> FreeBytes() override {
    struct statvfs vfs {};
    if (Retry([&] { return ::fstatvfs(fd_, &vfs); }) < 0)
      return Fail(Error::FromErrno("statfs " + name_, errno));
    // Blocks kept for the superuser are free only to it.
    const uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    return blocks * vfs.f_frsize;
  }

  Error Sync() override {
    if (Retry([&] { return ::fsync(fd_); }) < 0) return Error::FromErrno("sync " + name_, errno);
    return {};
  }

  Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) < 0) return Error::FromErrno("close " + name_, errno);
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

class PosixFileSystemImpl final : public FileSystem {
 public:
  Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) override {
    // O_DIRECTORY: a FIFO, device or file named as the directory fails here
    // instead of blocking or being read as one.
    int fd = Retry(
        [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
    return std::unique_ptr<Dir>(std::make_unique<PosixDir>(fd, path));
  }

  Result<std::unique_ptr<File>> OpenReadOnly(const std::string& path) override {
    return OpenRegularAt(AT_FDCWD, path, path, O_RDONLY);
  }
};

}  // namespace

Result<int64_t> File::Size() {
  auto st = Stat();
  if (!st) return Fail(st.error());
  return st->size;
}

Result<int64_t> File::CopyTo(File& dst, int64_t limit) {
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
  }
  return total;
}

FileSystem& PosixFileSystem() {
  static auto* fs = new PosixFileSystemImpl();  // never destroyed
  return *fs;
}

}  // namespace platform
