#include "platform/proc_walk.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/holders.h"

namespace platform {

void PrintTo(const holder& h, std::ostream* os) {
  *os << "{" << holdKindName(h.kind) << ", " << h.pid << "}";
}

namespace {

using hk = holdKind;

// A procfs in memory. What is not in it has ended (ENOENT); every question
// asked of it is noted, in order.
class FakeProc final : public ProcSource {
 public:
  std::vector<long> pids;
  std::map<long, Result<std::vector<long>>> tasks;
  std::set<std::pair<long, long>> sharing;  // (pid, tid) sharing the main thread's table
  std::map<std::pair<long, long>, Result<std::vector<FdEntry>>> fds;
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;

  std::vector<long> Pids() override {
    asked.emplace_back("pids");
    return pids;
  }
  Result<std::vector<long>> Tasks(long pid) override {
    asked.push_back(fmt::format("tasks {}", pid));
    auto it = tasks.find(pid);
    return it == tasks.end() ? Fail(Error::FromErrno("tasks", ENOENT)) : it->second;
  }
  bool SharesFiles(long pid, long tid) override { return sharing.contains({pid, tid}); }
  Result<std::vector<FdEntry>> Fds(long pid, long tid) override {
    asked.push_back(fmt::format("fds {}/{}", pid, tid));
    auto it = fds.find({pid, tid});
    return it == fds.end() ? Fail(Error::FromErrno("fds", ENOENT)) : it->second;
  }
  std::optional<std::string> Read(const std::string& path) override {
    asked.push_back("read " + path);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  bool Asked(const std::string& q) const {
    return std::find(asked.begin(), asked.end(), q) != asked.end();
  }
  // A process whose only thread has the descriptors `fds`, each with its
  // fdinfo, and the mountinfo `mounts`.
  void Process(long pid, const std::string& comm,
               const std::vector<std::pair<FdEntry, std::string>>& table,
               const std::string& mounts) {
    pids.push_back(pid);
    tasks[pid] = std::vector<long>{pid};
    Thread(pid, pid, table, mounts);
    files[fmt::format("{}/comm", pid)] = comm + "\n";
  }
  void Thread(long pid, long tid, const std::vector<std::pair<FdEntry, std::string>>& table,
              const std::string& mounts) {
    std::vector<FdEntry> list;
    for (const auto& [e, info] : table) {
      list.push_back(e);
      files[fmt::format("{}/task/{}/fdinfo/{}", pid, tid, e.fd)] = info;
    }
    fds[{pid, tid}] = list;
    files[fmt::format("{}/task/{}/mountinfo", pid, tid)] = mounts;
  }
};

// Everything a walk tells, in order.
class Recorded final : public WalkSink {
 public:
  std::vector<holder> found;
  std::vector<long> hidden;
  std::map<long, std::string> names;
  std::map<long, int> timesNamed;
  int timedOut = 0, ofdInTable = 0;

  void Found(const holder& h) override { found.push_back(h); }
  void Hidden(long pid) override { hidden.push_back(pid); }
  void Named(long pid, const std::string& name) override {
    names[pid] = name;
    ++timesNamed[pid];
  }
  void TimedOut() override { ++timedOut; }
  void OfdLockInTable() override { ++ofdInTable; }
};

// The file looked for: inode 1234 on fe:01 (254:1 in mountinfo), through
// this process's mount 21. This process is pid 100.
constexpr long kSelf = 100;
const WalkTarget kFile{::makedev(0xfe, 0x01), 1234, 21};
const std::string kMounts =
    "21 1 254:1 / / rw - ext4 /dev/vda1 rw\n22 21 0:42 / /x rw - tmpfs x rw\n";

std::string Fdinfo(const char* flags, int mnt, uint64_t ino, const std::string& locks = "") {
  return fmt::format("pos:\t0\nflags:\t{}\nmnt_id:\t{}\nino:\t{}\n{}", flags, mnt, ino, locks);
}

// A host with one of each thing the walk must tell apart.
FakeProc Host() {
  FakeProc p;
  p.files["self/mountinfo"] = kMounts;
  // This process: its own writer is nobody else's.
  p.Process(kSelf, "vorlrepair", {{{3, true}, Fdinfo("02", 21, 1234)}}, kMounts);
  // A writer holding an open file description lock through its descriptor
  // (the table lists it with pid -1).
  p.Process(
      200, "writer",
      {{{0, false}, "pos:\t0\nflags:\t02\n"},
       {{4, true},
        Fdinfo("0100002", 21, 1234, "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:01:1234 0 EOF\n")}},
      kMounts);
  p.Process(300, "reader", {{{5, true}, Fdinfo("0100000", 21, 1234)}}, kMounts);
  // Another user's process: nothing of it can be read but its flock in
  // the table.
  p.pids.push_back(400);
  p.tasks[400] = Fail(Error::FromErrno("tasks", EACCES));
  p.files["400/comm"] = "secret\n";
  // Ended after it was listed, and after its threads were.
  p.pids.push_back(450);
  p.pids.push_back(500);
  p.tasks[500] = std::vector<long>{500};
  // Its main thread shares nothing of the file; thread 601 shares the main
  // table and is not read again; thread 602 unshared its table and writes
  // the file, in a mount namespace that numbers the mount 42.
  p.Process(600, "threads", {{{1, true}, Fdinfo("02", 22, 99)}}, kMounts);
  p.tasks[600] = std::vector<long>{600, 601, 602};
  p.sharing.insert({600, 601});
  p.Thread(600, 602, {{{7, true}, Fdinfo("01", 42, 1234)}},
           "42 1 254:1 / / rw - ext4 /dev/vda1 rw\n");
  // A socket, whose fdinfo is never read; a descriptor opened with O_PATH;
  // and the same inode number on another mount.
  p.Process(800, "socket", {{{8, false}, Fdinfo("02", 21, 1234)}}, kMounts);
  p.Process(900, "opath", {{{9, true}, Fdinfo("010000000", 21, 1234)}}, kMounts);
  p.Process(950, "elsewhere", {{{3, true}, Fdinfo("02", 21, 1234)}},
            "21 1 0:42 / / rw - fuse.x x rw\n");
  // Threads listed, but not its descriptors.
  p.pids.push_back(960);
  p.tasks[960] = std::vector<long>{960};
  p.fds[{960, 960}] = Fail(Error::FromErrno("fds", EPERM));
  // A main thread whose table cannot be read beside a thread's that can:
  // the process was seen.
  p.pids.push_back(970);
  p.tasks[970] = std::vector<long>{970, 971};
  p.fds[{970, 970}] = Fail(Error::FromErrno("fds", EACCES));
  p.Thread(970, 971, {}, kMounts);
  p.files["locks"] =
      "1: OFDLCK ADVISORY  WRITE -1 fe:01:1234 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 400 fe:01:1234 0 EOF\n"
      "3: POSIX  ADVISORY  WRITE 100 fe:01:1234 0 EOF\n"
      "4: POSIX  ADVISORY  WRITE 1234 fe:01:4321 0 EOF\n";
  return p;
}

TEST(ProcWalk, TellsEachUseOnceAndPassesOverWhatItCannotSee) {
  for (const bool readers : {true, false}) {
    SCOPED_TRACE(readers ? "readers too" : "writers only");
    FakeProc src = Host();
    Recorded out;
    ProcWalk w(src, out, kFile, kSelf, [] { return false; });
    w.Descriptors(readers);
    std::vector<holder> want = {{hk::writer, 200}};
    if (readers) want.push_back({hk::reader, 300});
    want.push_back({hk::writer, 600});
    EXPECT_EQ(out.found, want);
    EXPECT_TRUE(w.WriterSeen());
    EXPECT_EQ(out.hidden, (std::vector<long>{400, 960}));
    EXPECT_EQ(out.names[400], "pid 400 (secret)");  // the first hidden, for messages
    EXPECT_EQ(out.names.count(960), 0u);

    w.Locks(true);
    want.push_back({hk::ofdLock, 200});  // the table's pid -1 lock is 200's
    want.push_back({hk::flock, 400});
    EXPECT_EQ(out.found, want);
    EXPECT_EQ(out.ofdInTable, 1);
    EXPECT_EQ(out.timedOut, 0);

    std::map<long, std::string> names = {
        {200, "pid 200 (writer)"}, {600, "pid 600 (threads)"}, {400, "pid 400 (secret)"}};
    if (readers) names[300] = "pid 300 (reader)";
    EXPECT_EQ(out.names, names);  // the first hidden process, not the others
    for (const auto& [pid, n] : out.timesNamed) EXPECT_EQ(n, 1) << pid;

    EXPECT_FALSE(src.Asked("fds 600/601"));
    EXPECT_TRUE(src.Asked("fds 600/602"));
    EXPECT_FALSE(src.Asked("read 800/task/800/fdinfo/8"));
    EXPECT_FALSE(src.Asked("read 100/maps"));
  }
}

// The lock table is read only when asked for; the locks seen through
// descriptors are told either way.
TEST(ProcWalk, LocksWithoutTheTable) {
  FakeProc src = Host();
  Recorded out;
  ProcWalk w(src, out, kFile, kSelf, [] { return false; });
  w.Descriptors(false);
  w.Locks(false);
  EXPECT_EQ(out.found,
            (std::vector<holder>{{hk::writer, 200}, {hk::writer, 600}, {hk::ofdLock, 200}}));
  EXPECT_EQ(out.ofdInTable, 0);
  EXPECT_FALSE(src.Asked("read locks"));
}

// A shared writable mapping writes the file with no descriptor open; the
// mappings are read only where the query asks and no writer was seen.
TEST(ProcWalk, MappingsOnlyForAWriterTheDescriptorsDidNotShow) {
  const std::string mapping = "7f00-7f10 rw-s 00000000 fe:01 1234 /d/seg.wal\n";
  struct Case {
    const char* what;
    bool writer;    // a process with the file open for writing too
    bool mappings;  // the query's
    std::vector<holder> want;
  };
  const Case cases[] = {
      {"no writer", false, true, {{hk::mapping, 700}}},
      {"not asked for", false, false, {}},
      {"a writer seen", true, true, {{hk::writer, 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProc src;
    src.files["self/mountinfo"] = kMounts;
    src.Process(kSelf, "vorlrepair", {}, kMounts);
    src.files["100/maps"] = mapping;  // this process's own mapping
    src.Process(700, "mapper", {}, kMounts);
    src.files["700/maps"] = mapping;
    if (c.writer) src.Process(200, "writer", {{{4, true}, Fdinfo("02", 21, 1234)}}, kMounts);
    Recorded out;
    ProcWalk w(src, out, kFile, kSelf, [] { return false; });
    holderQuery q;
    q.mappings = c.mappings;
    WalkFor(w, q);
    EXPECT_EQ(out.found, c.want);
    EXPECT_EQ(src.Asked("read 700/maps"), c.mappings && !c.writer);
    EXPECT_FALSE(src.Asked("read 100/maps"));
  }
}

// The deadline is looked at before each process: the processes after it
// are not read, the mappings are not read at all, and the lock table still
// is (the caller's grace is for it).
TEST(ProcWalk, StopsAtTheDeadline) {
  FakeProc src = Host();
  Recorded out;
  int looks = 0;
  ProcWalk w(src, out, kFile, kSelf, [&] { return ++looks > 3; });  // pids 100, 200, 300
  WalkFor(w, holderQuery{});
  EXPECT_TRUE(w.TimedOut());
  EXPECT_EQ(out.timedOut, 1);
  EXPECT_EQ(out.found,
            (std::vector<holder>{{hk::writer, 200}, {hk::ofdLock, 200}, {hk::flock, 400}}));
  EXPECT_FALSE(src.Asked("tasks 400"));
  EXPECT_TRUE(src.Asked("read locks"));
  EXPECT_TRUE(std::none_of(src.asked.begin(), src.asked.end(),
                           [](const std::string& q) { return q.ends_with("/maps"); }));
}

// Holders found another way are named through the same source, once each;
// nobody is named for an unknown pid. Without the mountinfo of this
// process, the file's own device is looked for.
TEST(ProcWalk, NamesAndTheDeviceLookedFor) {
  FakeProc src;
  src.files["200/comm"] = "writer\n";
  src.Process(300, "w", {{{4, true}, Fdinfo("02", 9, 1234)}}, "9 1 254:1 / / rw - ext4 x rw\n");
  Recorded out;
  ProcWalk w(src, out, kFile, kSelf, [] { return false; });
  w.Name(200);
  w.Name(200);
  w.Name(-1);
  w.Name(777);  // ended: its pid alone
  w.Descriptors(false);
  EXPECT_EQ(out.names, (std::map<long, std::string>{
                           {200, "pid 200 (writer)"}, {300, "pid 300 (w)"}, {777, "pid 777"}}));
  EXPECT_EQ(out.timesNamed[200], 1);
  EXPECT_EQ(out.found, (std::vector<holder>{{hk::writer, 300}}));

  // A file whose st_dev is not its mount's device (as on btrfs): another
  // process's mountinfo names the mount's, which this process's gives.
  const WalkTarget sub{::makedev(0, 50), 1234, 21};
  src.files["self/mountinfo"] = kMounts;
  Recorded viaMount;
  ProcWalk again(src, viaMount, sub, kSelf, [] { return false; });
  again.Descriptors(false);
  EXPECT_EQ(viaMount.found, (std::vector<holder>{{hk::writer, 300}}));
}

}  // namespace
}  // namespace platform
