#include "platform/holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>

namespace platform {

std::string_view holdKindName(holdKind k) {
  switch (k) {
    case holdKind::flock: return "flock";
    case holdKind::posixLock: return "POSIX lock";
    case holdKind::ofdLock: return "open file description lock";
    case holdKind::writer: return "open for writing";
  }
  return "unknown";
}

namespace {

// One lock of the table: "1: POSIX  ADVISORY  WRITE 1234 fd:01:56789 0 EOF".
struct lockLine {
  holdKind kind;
  long pid;  // the pid column, -1 when the kernel does not say
  unsigned major, minor;
  uint64_t ino;
  // With the kind and the pid column these tell one lock from another.
  std::string_view access, start, end;

  bool sameLock(const lockLine& o) const {
    return std::tie(kind, pid, access, start, end) ==
           std::tie(o.kind, o.pid, o.access, o.start, o.end);
  }
  bool on(unsigned ma, unsigned mi, uint64_t in) const {
    return major == ma && minor == mi && ino == in;
  }
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next word of `s`, which is advanced past it.
std::string_view nextWord(std::string_view& s) {
  size_t b = 0;
  while (b < s.size() && isBlank(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !isBlank(s[e])) ++e;
  std::string_view w = s.substr(b, e - b);
  s.remove_prefix(e);
  return w;
}

// The whole of `w` as a number; no sign unless T is signed.
template <class T>
bool wholeNumber(std::string_view w, int base, T& out) {
  if (w.empty() || w.front() == '+') return false;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out, base);
  return ec == std::errc() && end == w.data() + w.size();
}

std::optional<lockLine> parseLockLine(std::string_view line) {
  if (line.find("->") != std::string_view::npos) return std::nullopt;  // a waiter
  std::string_view rest = line;
  std::string_view id = nextWord(rest);
  uint64_t n = 0;
  if (id.size() < 2 || id.back() != ':' || !wholeNumber(id.substr(0, id.size() - 1), 10, n)) {
    return std::nullopt;
  }
  lockLine l{};
  std::string_view kind = nextWord(rest);
  if (kind == "FLOCK") {
    l.kind = holdKind::flock;
  } else if (kind == "POSIX") {
    l.kind = holdKind::posixLock;
  } else if (kind == "OFDLCK") {
    l.kind = holdKind::ofdLock;
  } else {
    return std::nullopt;  // a lease, a delegation, a transient ACCESS entry
  }
  nextWord(rest);  // ADVISORY or MANDATORY
  l.access = nextWord(rest);
  std::string_view pid = nextWord(rest);
  std::string_view dev = nextWord(rest);
  l.start = nextWord(rest);
  l.end = nextWord(rest);
  if (l.access.empty() || l.end.empty() || !nextWord(rest).empty()) return std::nullopt;
  if (!wholeNumber(pid, 10, l.pid)) return std::nullopt;
  if (l.pid <= 0) l.pid = -1;
  // "%02x:%02x:%lu"
  const size_t c1 = dev.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : dev.find(':', c1 + 1);
  if (c2 == std::string_view::npos || !wholeNumber(dev.substr(0, c1), 16, l.major) ||
      !wholeNumber(dev.substr(c1 + 1, c2 - c1 - 1), 16, l.minor) ||
      !wholeNumber(dev.substr(c2 + 1), 10, l.ino)) {
    return std::nullopt;
  }
  return l;
}

template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void addOnce(std::vector<holder>& out, holder h) {
  if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
}

struct fdCloser {
  explicit fdCloser(int f) : fd(f) {}
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int fd;
};

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirPtr = std::unique_ptr<DIR, dirCloser>;

// The directory `path` relative to `at`, for listing.
dirPtr openDir(int at, const char* path) {
  const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return dirPtr(d);
}

// The whole of a procfs file; nothing if it cannot be read (its process
// may have ended).
std::optional<std::string> readAll(int at, const std::string& path) {
  fdCloser f{::openat(at, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool isPid(const char* name, long& pid) { return wholeNumber(std::string_view(name), 10, pid); }

// A lock seen in the fdinfo of a descriptor of process `pid`.
struct seenLock {
  lockLine lock;
  long pid;
};

// Scans every process's descriptors for the file: writers go to `out`, the
// locks held through them to `seen`. `text` keeps the fdinfo texts that the
// views in `seen` point into.
// The value of the fdinfo field `key` ("mnt_id:", "ino:"), if present.
std::optional<uint64_t> fdinfoField(std::string_view info, std::string_view key) {
  std::optional<uint64_t> v;
  forEachLine(info, [&](std::string_view line) {
    std::string_view rest = line;
    uint64_t n = 0;
    if (nextWord(rest) == key && wholeNumber(nextWord(rest), 10, n)) v = n;
  });
  return v;
}

void scanDescriptors(int proc, const struct stat& file, long self, std::optional<uint64_t> mnt,
                     std::vector<holder>& out, std::vector<seenLock>& seen,
                     std::deque<std::string>& text) {
  dirPtr procDir = openDir(proc, ".");
  if (!procDir) return;
  const unsigned ma = ::major(file.st_dev), mi = ::minor(file.st_dev);
  const auto ino = static_cast<uint64_t>(file.st_ino);
  while (const dirent* p = ::readdir(procDir.get())) {
    long pid = 0;
    if (!isPid(p->d_name, pid)) continue;
    const std::string base = p->d_name;
    dirPtr fds = openDir(proc, (base + "/fd").c_str());
    if (!fds) continue;  // ended, or not ours to see
    while (const dirent* d = ::readdir(fds.get())) {
      long n = 0;
      if (!isPid(d->d_name, n)) continue;
      // Sockets, pipes and the like have no path; only files can be ours.
      char target[16];
      const ssize_t tn = ::readlinkat(::dirfd(fds.get()), d->d_name, target, sizeof target);
      if (tn <= 0 || target[0] != '/') continue;
      std::optional<std::string> info = readAll(proc, base + "/fdinfo/" + d->d_name);
      if (!info) continue;
      // The inode and mount that fdinfo gives tell the file without asking
      // its file system, which on a network mount whose server is gone may
      // never answer. Only where they cannot decide is the descriptor's
      // link followed (which opens nothing).
      const std::optional<uint64_t> fino = fdinfoField(*info, "ino:");
      if (fino && *fino != static_cast<uint64_t>(file.st_ino)) continue;
      if (!fino || !mnt || fdinfoField(*info, "mnt_id:") != mnt) {
        struct stat st {};
        if (::fstatat(::dirfd(fds.get()), d->d_name, &st, 0) != 0) continue;
        if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
      }
      text.push_back(std::move(*info));
      forEachLine(text.back(), [&](std::string_view line) {
        std::string_view rest = line;
        const std::string_view key = nextWord(rest);
        if (key == "flags:") {
          unsigned flags = 0;
          if (pid != self && wholeNumber(nextWord(rest), 8, flags) &&
              (flags & O_ACCMODE) != O_RDONLY) {
            addOnce(out, {holdKind::writer, pid});
          }
        } else if (key == "lock:") {
          if (auto l = parseLockLine(rest); l && l->on(ma, mi, ino)) seen.push_back({*l, pid});
        }
      });
    }
  }
}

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

std::vector<holder> parseLockTable(std::string_view table, unsigned major, unsigned minor,
                                   uint64_t ino) {
  std::vector<holder> out;
  forEachLine(table, [&](std::string_view line) {
    if (auto l = parseLockLine(line); l && l->on(major, minor, ino)) {
      addOnce(out, {l->kind, l->pid});
    }
  });
  return out;
}

std::vector<holder> findHolders(int fd, lockTable table) { return findHolders(fd, "/proc", table); }

std::vector<holder> findHolders(int fd, const std::string& procRoot, lockTable table) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return {};
  const long self = ::getpid();
  std::vector<holder> out;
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
  fdCloser proc{::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct statfs fs {};
  if (proc.fd >= 0 && ::fstatfs(proc.fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
    std::vector<seenLock> seen;
    std::deque<std::string> text;
    const std::optional<std::string> mine = readAll(proc.fd, "self/fdinfo/" + std::to_string(fd));
    const std::optional<uint64_t> mnt = mine ? fdinfoField(*mine, "mnt_id:") : std::nullopt;
    scanDescriptors(proc.fd, file, self, mnt, out, seen, text);
    for (const seenLock& s : seen) add(s.lock.kind, s.pid);

    // The table lists the locks of processes whose descriptors are hidden
    // from this one too; a lock seen through a descriptor is already named.
    const std::optional<std::string> locks =
        table == lockTable::read ? readAll(proc.fd, "locks") : std::nullopt;
    const unsigned ma = ::major(file.st_dev), mi = ::minor(file.st_dev);
    const auto ino = static_cast<uint64_t>(file.st_ino);
    forEachLine(locks ? *locks : std::string_view(), [&](std::string_view line) {
      auto l = parseLockLine(line);
      if (!l || !l->on(ma, mi, ino)) return;
      if (l->kind == holdKind::ofdLock) ofdInTable = true;
      const bool named = std::any_of(seen.begin(), seen.end(),
                                     [&](const seenLock& s) { return s.lock.sameLock(*l); });
      if (!named) add(l->kind, l->pid);
    });
  }
  // The table names every open-file-description lock that fcntl can see;
  // without it, fcntl's says only that one exists.
  if (ofdByFcntl && !ofdInTable) add(holdKind::ofdLock, -1);

  std::sort(out.begin(), out.end(), [](const holder& a, const holder& b) {
    return std::tie(a.kind, a.pid) < std::tie(b.kind, b.pid);
  });
  return out;
}

}  // namespace platform
