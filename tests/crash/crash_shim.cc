// A test-only LD_PRELOAD library that stops the program at a chosen
// file-system call, to show what a crash at that point leaves on disk.
//
// It wraps the C library calls that the repair makes and counts those that
// concern one directory: opens of paths inside it and every call on a
// descriptor such an open returned. When the count reaches the chosen call,
// the process sends itself a signal, before or after performing the call.
// Nothing else about the calls changes, except on request the way the
// kernel may split or refuse a copy.
//
//   VORL_CRASH_DIR       the directory whose calls are counted (required)
//   VORL_CRASH_AT        the 1-based number of the call to stop at; unset or
//                        0 counts without stopping
//   VORL_CRASH_WHEN      "before" (default) or "after" performing that call
//   VORL_CRASH_SIGNAL    "KILL" (default) or "STOP"
//   VORL_CRASH_COPY_MAX  copy_file_range copies at most this many bytes per
//                        call, as the kernel is free to
//   VORL_CRASH_NO_COPY   copy_file_range fails with EXDEV, as across file
//                        systems, so the program falls back to read/write
//
// Before the signal it writes one line to standard error:
//   "crash_shim: <before|after> call <k>: <op> <path>"
// so a test can tell which call it stopped at.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFd = 1024;
constexpr size_t kMaxPath = 512;

struct Config {
  bool ready = false;
  char dir[kMaxPath] = {};
  size_t dirLen = 0;
  long at = 0;
  bool after = false;
  int sig = SIGKILL;
  long copyMax = 0;
  bool noCopy = false;
};

Config cfg;
long calls = 0;
// The path each counted descriptor was opened by; empty when not counted.
char paths[kMaxFd][kMaxPath];

void Configure() {
  if (cfg.ready) return;
  cfg.ready = true;
  if (const char* d = getenv("VORL_CRASH_DIR"); d != nullptr && strlen(d) < kMaxPath) {
    strcpy(cfg.dir, d);
    cfg.dirLen = strlen(d);
  }
  if (const char* a = getenv("VORL_CRASH_AT")) cfg.at = atol(a);
  if (const char* w = getenv("VORL_CRASH_WHEN")) cfg.after = strcmp(w, "after") == 0;
  if (const char* s = getenv("VORL_CRASH_SIGNAL"))
    cfg.sig = strcmp(s, "STOP") == 0 ? SIGSTOP : SIGKILL;
  if (const char* c = getenv("VORL_CRASH_COPY_MAX")) cfg.copyMax = atol(c);
  cfg.noCopy = getenv("VORL_CRASH_NO_COPY") != nullptr;
}

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool InDir(const char* path) {
  Configure();
  if (cfg.dirLen == 0 || path == nullptr) return false;
  return strncmp(path, cfg.dir, cfg.dirLen) == 0 &&
         (path[cfg.dirLen] == '\0' || path[cfg.dirLen] == '/');
}

bool Counted(int fd) { return fd >= 0 && fd < kMaxFd && paths[fd][0] != '\0'; }

void Say(const char* when, long k, const char* op, const char* path) {
  static auto realWrite = Real<ssize_t (*)(int, const void*, size_t)>("write");
  char line[kMaxPath + 128];
  int n = snprintf(line, sizeof line, "crash_shim: %s call %ld: %s %s\n", when, k, op, path);
  if (n > 0)
    (void)realWrite(
        2, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// Counts one call. Signals at once when it is the chosen call and the
// signal comes before it; returns true when it must come after it.
bool Enter(const char* op, const char* path) {
  ++calls;
  if (cfg.at == 0 || calls != cfg.at) return false;
  if (cfg.after) return true;
  Say("before", calls, op, path);
  raise(cfg.sig);
  return false;
}

void Leave(bool signal, const char* op, const char* path) {
  if (!signal) return;
  Say("after", calls, op, path);
  raise(cfg.sig);
}

void Track(int fd, const char* path, bool counted) {
  if (fd < 0 || fd >= kMaxFd) return;
  if (counted) {
    strncpy(paths[fd], path, kMaxPath - 1);
    paths[fd][kMaxPath - 1] = '\0';
  } else {
    paths[fd][0] = '\0';
  }
}

// Wraps a call on a descriptor: counted only when the descriptor is.
template <typename Call>
auto OnFd(const char* op, int fd, Call call) {
  Configure();
  if (!Counted(fd)) return call();
  char path[kMaxPath];
  strcpy(path, paths[fd]);
  bool late = Enter(op, path);
  auto r = call();
  int e = errno;
  Leave(late, op, path);
  errno = e;
  return r;
}

int OpenCommon(const char* op, int dirfd, const char* path, int flags, mode_t mode) {
  static auto realOpenat = Real<int (*)(int, const char*, int, ...)>("openat");
  bool counted = InDir(path);
  bool late = counted && Enter(op, path);
  int fd = realOpenat(dirfd, path, flags, mode);
  int e = errno;
  Track(fd, path, counted);
  if (counted) Leave(late, op, path);
  errno = e;
  return fd;
}

}  // namespace

// The wrappers replace the C library's functions under their names; their
// parameters are named here, not as in its headers.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return OpenCommon("open", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return OpenCommon("openat", dirfd, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t n) {
  static auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
  return OnFd("read", fd, [&] { return real(fd, buf, n); });
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
  return OnFd("write", fd, [&] { return real(fd, buf, n); });
}

off_t lseek(int fd, off_t off, int whence) {
  static auto real = Real<off_t (*)(int, off_t, int)>("lseek");
  return OnFd("lseek", fd, [&] { return real(fd, off, whence); });
}

ssize_t copy_file_range(int in, loff_t* inOff, int out, loff_t* outOff, size_t n, unsigned flags) {
  static auto real =
      Real<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned)>("copy_file_range");
  return OnFd("copy_file_range", in, [&]() -> ssize_t {
    if (cfg.noCopy) {
      errno = EXDEV;
      return -1;
    }
    if (cfg.copyMax > 0 && n > static_cast<size_t>(cfg.copyMax))
      n = static_cast<size_t>(cfg.copyMax);
    return real(in, inOff, out, outOff, n, flags);
  });
}

int ftruncate(int fd, off_t size) {
  static auto real = Real<int (*)(int, off_t)>("ftruncate");
  return OnFd("ftruncate", fd, [&] { return real(fd, size); });
}

int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  return OnFd("fsync", fd, [&] { return real(fd); });
}

int fdatasync(int fd) {
  static auto real = Real<int (*)(int)>("fdatasync");
  return OnFd("fdatasync", fd, [&] { return real(fd); });
}

int flock(int fd, int op) {
  static auto real = Real<int (*)(int, int)>("flock");
  return OnFd("flock", fd, [&] { return real(fd, op); });
}

int fstat(int fd, struct stat* st) {
  static auto real = Real<int (*)(int, struct stat*)>("fstat");
  return OnFd("fstat", fd, [&] { return real(fd, st); });
}

int fcntl(int fd, int cmd, ...) {
  static auto real = Real<int (*)(int, int, ...)>("fcntl");
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return OnFd("fcntl", fd, [&] { return real(fd, cmd, arg); });
}

int posix_fadvise(int fd, off_t off, off_t len, int advice) {
  static auto real = Real<int (*)(int, off_t, off_t, int)>("posix_fadvise");
  return OnFd("posix_fadvise", fd, [&] { return real(fd, off, len, advice); });
}

struct dirent* readdir(DIR* dir) {
  static auto real = Real<struct dirent* (*)(DIR*)>("readdir");
  return OnFd("readdir", dirfd(dir), [&] { return real(dir); });
}

int closedir(DIR* dir) {
  static auto real = Real<int (*)(DIR*)>("closedir");
  int fd = dirfd(dir);
  int r = OnFd("closedir", fd, [&] { return real(dir); });
  Track(fd, "", false);
  return r;
}

int close(int fd) {
  static auto real = Real<int (*)(int)>("close");
  int r = OnFd("close", fd, [&] { return real(fd); });
  Track(fd, "", false);
  return r;
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
