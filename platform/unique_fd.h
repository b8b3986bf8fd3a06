// A file descriptor owned by one object: closed when it goes, handed on
// only by moving. Every descriptor that platform/ opens lives in one, and
// every directory stream in a UniqueDir.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead. A close
  // interrupted by a signal has still released the descriptor on Linux;
  // it is never retried, which could close one opened meanwhile.
  void reset(int fd = -1) {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }
  // Closes it and reports the result; 0 or the errno of close.
  int close() {
    if (fd_ < 0) return 0;
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) < 0 ? errno : 0;
  }

 private:
  int fd_ = -1;
};

// A directory stream owned by one object; it owns its descriptor, and
// closes both when it goes.
class UniqueDir {
 public:
  UniqueDir() = default;
  UniqueDir(UniqueDir&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
  UniqueDir& operator=(UniqueDir&& o) noexcept {
    if (this != &o) {
      reset();
      dir_ = std::exchange(o.dir_, nullptr);
    }
    return *this;
  }
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  ~UniqueDir() { reset(); }

  // A stream of the directory open as `fd`, which it takes over; an empty
  // one (errno set, `fd` closed) if there can be none. Given no descriptor
  // it leaves errno as the failed open set it.
  static UniqueDir Of(UniqueFd fd) {
    UniqueDir out;
    if (!fd) return out;
    out.dir_ = ::fdopendir(fd.get());
    if (out.dir_ == nullptr) {
      const int e = errno;
      fd.reset();
      errno = e;
    } else {
      (void)fd.release();  // the stream owns it now
    }
    return out;
  }

  DIR* get() const { return dir_; }
  explicit operator bool() const { return dir_ != nullptr; }
  // The descriptor the stream reads, still owned by it.
  int fd() const { return ::dirfd(dir_); }

  void reset() {
    if (dir_ != nullptr) (void)::closedir(std::exchange(dir_, nullptr));
  }

 private:
  DIR* dir_ = nullptr;
};

}  // namespace platform
