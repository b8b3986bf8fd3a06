// A test-only LD_PRELOAD library that stops the program at a chosen
// file-system call, to show what a crash at that point leaves on disk.
//
// It wraps the C library calls that the repair makes and counts those that
// concern one directory: opens of paths inside it, calls relative to a
// descriptor of it (openat, linkat, renameat2, unlinkat, fstatat,
// faccessat) and every call on a descriptor such an open returned. When
// the count reaches the chosen call, the process sends itself a signal,
// before or after performing the call. Nothing else about the calls
// changes, except on request the way the kernel may split or refuse one.
//
//   VORL_CRASH_DIR         the directory whose calls are counted (required)
//   VORL_CRASH_AT          the 1-based number of the call to stop at; unset
//                          or 0 counts without stopping
//   VORL_CRASH_WHEN        "before" (default) or "after" performing that call
//   VORL_CRASH_SIGNAL      "KILL" (default), "STOP", or "INT" or "TERM", which
//                          the program may handle
//   VORL_CRASH_COPY_MAX    copy_file_range copies at most this many bytes per
//                          call, as the kernel is free to
//   VORL_CRASH_NO_COPY     copy_file_range fails with EXDEV, as across file
//                          systems, so the program falls back to read/write
//   VORL_CRASH_NO_TMPFILE  an open with O_TMPFILE fails with EOPNOTSUPP, as
//                          on file systems without unnamed files
//   VORL_CRASH_NO_NOREPLACE  renameat2 with RENAME_NOREPLACE fails with
//                          EINVAL, as on file systems that lack it
//
// Before the signal it writes one line to standard error:
//   "crash_shim: <before|after> call <k>: <op> <path>"
// so a test can tell which call it stopped at. A descriptor opened with
// O_TMPFILE is named "<dir>/(unnamed)" until a linkat gives it a name.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>  // renameat2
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
  bool noTmpfile = false;
  bool noNoReplace = false;
};

Config cfg;
long calls = 0;
// The path each counted descriptor was opened by; empty when not counted.
char paths[kMaxFd][kMaxPath];

void Configure() {
  if (cfg.ready) return;
  cfg.ready = true;
  if (const char* d = getenv("VORL_CRASH_DIR"); d != nullptr && strlen(d) < kMaxPath / 2) {
    strcpy(cfg.dir, d);
    cfg.dirLen = strlen(d);
  }
  if (const char* a = getenv("VORL_CRASH_AT")) cfg.at = atol(a);
  if (const char* w = getenv("VORL_CRASH_WHEN")) cfg.after = strcmp(w, "after") == 0;
  if (const char* s = getenv("VORL_CRASH_SIGNAL")) {
    cfg.sig = strcmp(s, "STOP") == 0   ? SIGSTOP
              : strcmp(s, "INT") == 0  ? SIGINT
              : strcmp(s, "TERM") == 0 ? SIGTERM
                                       : SIGKILL;
  }
  if (const char* c = getenv("VORL_CRASH_COPY_MAX")) cfg.copyMax = atol(c);
  cfg.noCopy = getenv("VORL_CRASH_NO_COPY") != nullptr;
  cfg.noTmpfile = getenv("VORL_CRASH_NO_TMPFILE") != nullptr;
  cfg.noNoReplace = getenv("VORL_CRASH_NO_NOREPLACE") != nullptr;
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

// The path that `path` relative to `dirfd` names, into `out`; true when
// it is counted: an absolute path inside the directory, or any path
// relative to a counted descriptor.
bool Resolve(int dirfd, const char* path, char* out) {
  Configure();
  out[0] = '\0';
  if (path == nullptr) return false;
  if (path[0] == '/' || dirfd == AT_FDCWD) {
    snprintf(out, kMaxPath, "%s", path);
    return InDir(path);
  }
  if (!Counted(dirfd)) return false;
  if (path[0] == '\0' || strcmp(path, ".") == 0) {
    snprintf(out, kMaxPath, "%s", paths[dirfd]);
  } else {
    snprintf(out, kMaxPath, "%s/%s", paths[dirfd], path);
  }
  return true;
}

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
    const size_t n = strnlen(path, kMaxPath - 1);
    memcpy(paths[fd], path, n);
    paths[fd][n] = '\0';
  } else {
    paths[fd][0] = '\0';
  }
}

// Runs a counted call: the signal before or after it, errno kept.
template <typename Call>
auto Step(bool counted, const char* op, const char* path, Call call) {
  if (!counted) return call();
  bool late = Enter(op, path);
  auto r = call();
  int e = errno;
  Leave(late, op, path);
  errno = e;
  return r;
}

// Wraps a call on a descriptor: counted only when the descriptor is.
template <typename Call>
auto OnFd(const char* op, int fd, Call call) {
  Configure();
  char path[kMaxPath] = {};
  const bool counted = Counted(fd);
  if (counted) strcpy(path, paths[fd]);
  return Step(counted, op, path, call);
}

// Wraps a call on a path relative to a directory descriptor.
template <typename Call>
auto AtPath(const char* op, int dirfd, const char* rel, Call call) {
  char path[kMaxPath];
  const bool counted = Resolve(dirfd, rel, path);
  return Step(counted, op, path, call);
}

int OpenCommon(const char* op, int dirfd, const char* rel, int flags, mode_t mode) {
  static auto realOpenat = Real<int (*)(int, const char*, int, ...)>("openat");
  char path[kMaxPath];
  const bool counted = Resolve(dirfd, rel, path);
  const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  char opName[64];
  snprintf(opName, sizeof opName, "%s%s", op, tmpfile ? " O_TMPFILE" : "");
  int fd = Step(counted, opName, path, [&] {
    if (tmpfile && cfg.noTmpfile) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return realOpenat(dirfd, rel, flags, mode);
  });
  int e = errno;
  if (counted && tmpfile) {
    char unnamed[kMaxPath + 16];
    snprintf(unnamed, sizeof unnamed, "%s/(unnamed)", path);
    Track(fd, unnamed, true);
  } else {
    Track(fd, path, counted);
  }
  errno = e;
  return fd;
}

const char* FcntlName(int cmd) {
  switch (cmd) {
    case F_GETFL: return "fcntl F_GETFL";
    case F_SETFL: return "fcntl F_SETFL";
    case F_GETLK: return "fcntl F_GETLK";
    case F_SETLK: return "fcntl F_SETLK";
    case F_OFD_GETLK: return "fcntl F_OFD_GETLK";
    case F_OFD_SETLK: return "fcntl F_OFD_SETLK";
    default: return "fcntl";
  }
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

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  static auto real = Real<int (*)(int, const char*, int, const char*, int)>("linkat");
  char from[kMaxPath], to[kMaxPath];
  bool counted = Resolve(newdirfd, newpath, to);
  counted = Resolve(olddirfd, oldpath, from) || counted;
  // The descriptor that gets a name: by AT_EMPTY_PATH, or by its /proc link.
  int named = -1;
  if ((flags & AT_EMPTY_PATH) != 0 && oldpath[0] == '\0') {
    named = olddirfd;
  } else if (strncmp(oldpath, "/proc/self/fd/", 14) == 0) {
    named = atoi(oldpath + 14);
  }
  counted = counted || Counted(named);
  int r = Step(counted, "linkat", to,
               [&] { return real(olddirfd, oldpath, newdirfd, newpath, flags); });
  int e = errno;
  if (r == 0 && Counted(named)) Track(named, to, true);
  errno = e;
  return r;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned flags) {
  static auto real = Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  char from[kMaxPath], to[kMaxPath];
  bool counted = Resolve(olddirfd, oldpath, from);
  counted = Resolve(newdirfd, newpath, to) || counted;
  char op[kMaxPath + 32];
  snprintf(op, sizeof op, "renameat2%s %s to", (flags & RENAME_NOREPLACE) != 0 ? " NOREPLACE" : "",
           from);
  return Step(counted, op, to, [&] {
    if (cfg.noNoReplace && (flags & RENAME_NOREPLACE) != 0) {
      errno = EINVAL;
      return -1;
    }
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
  });
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = Real<int (*)(int, const char*, int)>("unlinkat");
  return AtPath("unlinkat", dirfd, path, [&] { return real(dirfd, path, flags); });
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  static auto real = Real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return AtPath("fstatat", dirfd, path, [&] { return real(dirfd, path, st, flags); });
}

int faccessat(int dirfd, const char* path, int mode, int flags) {
  static auto real = Real<int (*)(int, const char*, int, int)>("faccessat");
  return AtPath("faccessat", dirfd, path, [&] { return real(dirfd, path, mode, flags); });
}

ssize_t read(int fd, void* buf, size_t n) {
  static auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
  return OnFd("read", fd, [&] { return real(fd, buf, n); });
}

// A mapping of a counted descriptor is where its reading begins.
void* mmap(void* addr, size_t n, int prot, int flags, int fd, off_t off) {
  static auto real = Real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  return OnFd("mmap", fd, [&] { return real(addr, n, prot, flags, fd, off); });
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

int sync_file_range(int fd, off64_t off, off64_t n, unsigned flags) {
  static auto real = Real<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
  return OnFd("sync_file_range", fd, [&] { return real(fd, off, n, flags); });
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

int fstatvfs(int fd, struct statvfs* st) {
  static auto real = Real<int (*)(int, struct statvfs*)>("fstatvfs");
  return OnFd("fstatvfs", fd, [&] { return real(fd, st); });
}

int fchmod(int fd, mode_t mode) {
  static auto real = Real<int (*)(int, mode_t)>("fchmod");
  return OnFd("fchmod", fd, [&] { return real(fd, mode); });
}

int fchown(int fd, uid_t uid, gid_t gid) {
  static auto real = Real<int (*)(int, uid_t, gid_t)>("fchown");
  return OnFd("fchown", fd, [&] { return real(fd, uid, gid); });
}

int fcntl(int fd, int cmd, ...) {
  static auto real = Real<int (*)(int, int, ...)>("fcntl");
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return OnFd(FcntlName(cmd), fd, [&] { return real(fd, cmd, arg); });
}

int ioctl(int fd, unsigned long req, ...) {
  static auto real = Real<int (*)(int, unsigned long, ...)>("ioctl");
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return OnFd(req == FS_IOC_GETFLAGS ? "ioctl FS_IOC_GETFLAGS" : "ioctl", fd,
              [&] { return real(fd, req, arg); });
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
