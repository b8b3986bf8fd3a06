#include "platform/holders.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/bounded_run.h"
#include "platform/proc_parse.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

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

void WalkFor(ProcWalk& w, const holderQuery& q) {
  w.Descriptors(q.readers);
  // Shared writable mappings of the file write it with no descriptor left
  // open. Reading a process's mappings waits for its address-space lock,
  // which a process stuck in a page fault on a dead mount may hold; so
  // this pass is made only for a writer that the descriptors did not show.
  if (q.mappings && !w.WriterSeen() && !w.TimedOut()) w.Mappings();
  // Reading the lock table takes long even when it is empty; a caller
  // that takes the locks itself learns of a conflicting one that way.
  w.Locks(q.table == lockTable::read);
}

namespace {

using clock = std::chrono::steady_clock;

// What a walk found, gathered; `self` is left out.
class gathered final : public WalkSink {
 public:
  void Found(const holder& h) override { addOnce(s.holders, h); }
  void Hidden(long pid) override {
    if (s.hidden++ == 0) s.firstHidden = pid;
  }
  void Named(long pid, const std::string& name) override { s.names[pid] = name; }
  void TimedOut() override { s.timedOut = true; }
  void OfdLockInTable() override { ofdInTable = true; }

  holderSearch s;
  bool ofdInTable = false;  // the lock table lists an open-file-description lock
};

// What the walk's helper process sends, one record per finding.
struct wireRecord {
  enum : uint8_t { found, hidden, named, timedOut, ofdInTable } type;
  uint8_t kind;
  uint8_t nameLen;  // the bytes of `name` used
  uint8_t pad[5];
  int64_t pid;
  char name[112];  // "pid N (comm)"; a command name has fewer than 64 bytes
};
static_assert(sizeof(wireRecord) == 128);

// The helper's sink: each finding goes to the caller at once.
template <class Send>
class wireSink final : public WalkSink {
 public:
  explicit wireSink(Send& send) : send_(send) {}
  void Found(const holder& h) override {
    send_(record(wireRecord::found, static_cast<uint8_t>(h.kind), h.pid));
  }
  void Hidden(long pid) override { send_(record(wireRecord::hidden, 0, pid)); }
  void Named(long pid, const std::string& name) override {
    wireRecord r = record(wireRecord::named, 0, pid);
    r.nameLen = static_cast<uint8_t>(std::min(name.size(), sizeof r.name));
    std::copy_n(name.begin(), r.nameLen, r.name);
    send_(r);
  }
  void TimedOut() override { send_(record(wireRecord::timedOut, 0, 0)); }
  void OfdLockInTable() override { send_(record(wireRecord::ofdInTable, 0, 0)); }

 private:
  static wireRecord record(decltype(wireRecord::type) type, uint8_t kind, long pid) {
    wireRecord r{};
    r.type = type;
    r.kind = kind;
    r.pid = pid;
    return r;
  }
  Send& send_;
};

// A record from the helper, told to `to`.
void replay(const wireRecord& r, WalkSink& to) {
  const auto pid = static_cast<long>(r.pid);
  switch (r.type) {
    case wireRecord::found:
      if (r.kind <= static_cast<uint8_t>(holdKind::reader)) {
        to.Found({static_cast<holdKind>(r.kind), pid});
      }
      break;
    case wireRecord::hidden: to.Hidden(pid); break;
    case wireRecord::named:
      to.Named(pid, std::string(r.name, std::min<size_t>(r.nameLen, sizeof r.name)));
      break;
    case wireRecord::timedOut: to.TimedOut(); break;
    case wireRecord::ofdInTable: to.OfdLockInTable(); break;
  }
}

// The walk of the procfs open as `proc`, bounded in time by a helper
// process where one can be started; it also names the `known` holders.
Error walkBounded(int proc, const WalkTarget& file, const holderQuery& q, clock::time_point end,
                  const std::vector<holder>& known, gathered& out) {
  const long self = ::getpid();
  auto walk = [&](WalkSink& sink) {
    ProcfsSource src(proc);
    ProcWalk w(src, sink, file, self, [end] { return clock::now() >= end; });
    for (const holder& h : known) w.Name(h.pid);
    WalkFor(w, q);
  };
  BoundedRun how;
  how.deadline = end;
  // Past the deadline the helper still reads the lock table and finishes;
  // half a second is what the caller waits for that before it gives up.
  how.grace = std::chrono::milliseconds(500);
  how.name = "proc-search";
  how.keep = {proc};
  const RunEnd e = RunBounded<wireRecord>(
      how,
      [&](auto& send) {
        wireSink sink(send);
        walk(sink);
      },
      [&](const wireRecord& r) { replay(r, out); });
  switch (e) {
    case RunEnd::finished: return {};
    case RunEnd::timedOut: out.TimedOut(); return {};
    case RunEnd::notStarted:
      // No helper to be had (no descriptor or process left): the walk runs
      // here, still checking its deadline between processes.
      walk(out);
      return {};
    case RunEnd::brokeOff: break;
  }
  return Error::New(
      "the search of /proc ended early: its helper process stopped before it was done");
}

}  // namespace

holderSearch searchHolders(int fd, const holderQuery& q) {
  holderSearch res;
  struct stat file {};
  if (::fstat(fd, &file) != 0) return res;
  const long self = ::getpid();
  const clock::time_point end = clock::now() + q.deadline;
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
    const std::optional<std::string> mine =
        ProcfsSource(proc.get()).Read(fmt::format("self/fdinfo/{}", fd));
    const WalkTarget target{static_cast<uint64_t>(file.st_dev), static_cast<uint64_t>(file.st_ino),
                            mine ? FdinfoField(*mine, "mnt_id:") : std::nullopt};
    gathered w;
    res.err = walkBounded(proc.get(), target, q, end, out, w);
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
