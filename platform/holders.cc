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

#include "platform/bounded_run.h"
#include "platform/proc_parse.h"
#include "platform/proc_walk.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

void addOnce(std::vector<holder>& out, holder h) {
  if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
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
