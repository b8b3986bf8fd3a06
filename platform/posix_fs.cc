// The real file system, on POSIX system calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs.h"

namespace platform {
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

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile() override { (void)Close(); }

  const std::string& name() const override { return name_; }
  int fd() const { return fd_; }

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

  Error DataSync() override {
    if (fd_ < 0) return Closed("sync");
    if (Retry([&] { return ::fdatasync(fd_); }) < 0)
      return Error::FromErrno("sync " + name_, errno);
    return {};
  }

  Result<int64_t> Size() override {
    if (fd_ < 0) return Fail(Closed("stat"));
    struct stat st {};
    if (::fstat(fd_, &st) < 0) return Fail(Error::FromErrno("stat " + name_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  Error TryLockExclusive() override {
    if (fd_ < 0) return Closed("lock");
    if (Retry([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) < 0) {
      if (errno == EWOULDBLOCK) return ErrWouldBlock;
      return Error::FromErrno("lock " + name_, errno);
    }
    return {};
  }

  void AdviseSequential() override {
    if (fd_ >= 0) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  Result<int64_t> CopyTo(File& dst) override;

  Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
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
Result<int64_t> PosixFile::CopyTo(File& dst) {
  auto* pdst = dynamic_cast<PosixFile*>(&dst);
  if (pdst == nullptr || fd_ < 0 || pdst->fd_ < 0) return File::CopyTo(dst);
  int64_t total = 0;
  constexpr size_t kPiece = size_t{8} << 20;
  for (;;) {
    ssize_t n =
        Retry([&] { return ::copy_file_range(fd_, nullptr, pdst->fd_, nullptr, kPiece, 0); });
    if (n < 0) {
      if (total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                         errno == EOPNOTSUPP || errno == EPERM)) {
        return File::CopyTo(dst);
      }
      return Fail(Error::FromErrno("copy " + name_ + " to " + dst.name(), errno));
    }
    if (n == 0) return total;
    total += n;
    (void)::sync_file_range(pdst->fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

// Opens with O_NONBLOCK so that a FIFO or device planted at the path cannot
// block the open, then refuses anything but a regular file.
Result<std::unique_ptr<File>> OpenRegular(const std::string& path, int flags, mode_t mode) {
  int fd = Retry(
      [&] { return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode); });
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  auto file = std::make_unique<PosixFile>(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) < 0) return Fail(Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegularFile);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
    return Fail(Error::FromErrno("fcntl " + path, errno));
  return std::unique_ptr<File>(std::move(file));
}

class PosixFileSystemImpl final : public FileSystem {
 public:
  Result<std::vector<std::string>> ReadDirNames(const std::string& dirpath) override {
    int fd = Retry([&] { return ::open(dirpath.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return Fail(Error::FromErrno("open " + dirpath, errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno("readdirent " + dirpath, e));
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        int e = errno;
        ::closedir(dir);
        if (e != 0) return Fail(Error::FromErrno("readdirent " + dirpath, e));
        return names;
      }
      std::string_view n(ent->d_name);
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
  }

  Result<std::unique_ptr<File>> OpenReadWrite(const std::string& path) override {
    return OpenRegular(path, O_RDWR, 0);
  }

  Result<std::unique_ptr<File>> OpenReadOnly(const std::string& path) override {
    return OpenRegular(path, O_RDONLY, 0);
  }

  // Truncates only after the regular-file check, so nothing but a regular
  // file is ever emptied, and never one that another name also reaches.
  Result<std::unique_ptr<File>> Create(const std::string& path) override {
    auto f = OpenRegular(path, O_RDWR | O_CREAT, 0666);
    if (!f) return f;
    struct stat st {};
    if (::fstat(static_cast<PosixFile&>(**f).fd(), &st) < 0)
      return Fail(Error::FromErrno("stat " + path, errno));
    if (st.st_nlink > 1) return Fail(ErrHasOtherNames);
    if (auto err = (*f)->Truncate(0)) return Fail(err);
    return f;
  }

  Error SyncDir(const std::string& dirpath) override {
    int fd = Retry([&] { return ::open(dirpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return Error::FromErrno("open " + dirpath, errno);
    Error err;
    if (Retry([&] { return ::fsync(fd); }) < 0) err = Error::FromErrno("sync " + dirpath, errno);
    ::close(fd);
    return err;
  }
};

}  // namespace

Result<int64_t> File::CopyTo(File& dst) {
  std::vector<std::byte> buf(size_t{1} << 16);
  int64_t total = 0;
  for (;;) {
    auto n = Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    auto w = dst.Write(std::span<const std::byte>(buf.data(), *n));
    if (!w) return Fail(w.error());
    if (*w != *n) return Fail(ErrShortWrite);
    total += static_cast<int64_t>(*n);
  }
}

FileSystem& PosixFileSystem() {
  static auto* fs = new PosixFileSystemImpl();  // never destroyed
  return *fs;
}

}  // namespace platform
