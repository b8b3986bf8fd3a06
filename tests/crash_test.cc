// Crash points: the real binary is killed at each file-system call of a
// repair in turn, before and after performing it, and what it leaves behind
// must be a state from which nothing is lost and a second run finishes the
// repair: the segment untouched or cut exactly to its complete frames, a
// complete copy of it under the backup's name whenever it was cut, an
// earlier backup still there under one name or another, and never a
// partial copy under a backup's name.
//
// A killed process loses nothing that it has written: the kernel keeps
// unflushed data in the page cache. So these runs show the crash safety of
// the order of the calls as the program sees them; that the backup and its
// directory entry are flushed before the cut, which is what makes that
// order hold across a power loss as well, is shown by the durability-order
// test of the repair.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>

#include "tests/common.h"
#include "tests/spawn.h"
#include "wal/encoder.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace {

using namespace vorltest::e2e;

// The preload library, or "" where it is not built.
const char* const kCrashShim = VORL_CRASH_SHIM;

// Ten complete records of 16 KiB (so that a copy through a 64 KiB buffer
// takes several writes), then a frame torn in its body.
struct TornSegment {
  Bytes bytes;
  size_t n = 0;  // end of the last complete frame
  TornSegment() {
    wal::init();
    wal::encoder enc;
    Bytes payload(16 << 10);
    for (size_t i = 0; i < 11; ++i) {
      for (size_t j = 0; j < payload.size(); ++j)
        payload[j] = static_cast<std::byte>(i * 31 + j * 7);
      if (i == 10) n = bytes.size();
      enc.appendRecord(bytes, 1, payload);
    }
    bytes.resize(n + 8 + 100);
  }
};

// The entries of `dir` other than `keep`, with their bytes.
std::map<std::string, Bytes> Others(const std::string& dir, const std::string& keep) {
  std::map<std::string, Bytes> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name != keep) out[name] = ReadFile(e.path());
  }
  return out;
}

// The operation of the call the shim stopped at, from its line.
std::string StoppedAt(const std::string& err) {
  const auto at = err.find("crash_shim: ");
  if (at == std::string::npos) return "";
  const auto colon = err.find(": ", err.find(" call ", at) + 6);
  const auto end = err.find('\n', colon);
  const std::string call = err.substr(colon + 2, end - colon - 2);
  // "<op> <path>"; ops of several words end before the directory's path.
  return call.substr(0, call.find(" /"));
}

TEST(CrashPoints, EveryKillLeavesARecoverableState) {
  if (kCrashShim[0] == '\0') GTEST_SKIP() << "the preload shim is not built with the sanitizers";
  const TornSegment seg;
  const Bytes cut = Cut(seg.bytes, seg.n);
  const Bytes earlierBytes(777, std::byte{0xee});
  struct Variant {
    const char* what;
    std::vector<std::string> env;
    bool earlier;  // an earlier backup is at <seg>.broken before the repair
    // Calls that some kill point must stop at, to show the walk reaches them.
    std::vector<std::string> steps;
  };
  const std::vector<std::string> common = {"open",    "readdir",
                                           "fstat",   "fcntl F_OFD_SETLK",
                                           "flock",   "ioctl FS_IOC_GETFLAGS",
                                           "fstatat", "fstatvfs",
                                           "fchmod",  "fchown",
                                           "fsync",   "ftruncate",
                                           "close"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), common.begin(), common.end());
    return more;
  };
  const std::vector<Variant> variants = {
      {"copy in one call",
       {},
       true,
       with({"openat O_TMPFILE", "copy_file_range", "renameat2 NOREPLACE", "linkat"})},
      {"copy in 16 KiB pieces, no earlier backup",
       {"VORL_CRASH_COPY_MAX=16384"},
       false,
       with({"openat O_TMPFILE", "copy_file_range", "linkat"})},
      {"copy through read and write",
       {"VORL_CRASH_NO_COPY=1"},
       true,
       with({"openat O_TMPFILE", "write", "renameat2 NOREPLACE", "linkat"})},
      {"no unnamed files: a temporary name renamed into place",
       {"VORL_CRASH_NO_TMPFILE=1", "VORL_CRASH_COPY_MAX=16384"},
       true,
       with({"openat O_TMPFILE", "openat", "copy_file_range", "renameat2 NOREPLACE"})},
      {"no RENAME_NOREPLACE: a second name, then the first removed",
       {"VORL_CRASH_NO_NOREPLACE=1"},
       true,
       with({"renameat2 NOREPLACE", "linkat", "unlinkat"})},
  };
  const std::string kBackup = kSeg + ".broken";
  // What may be in the directory besides the segment: backups that hold
  // the segment's original bytes or the earlier backup, and (without
  // unnamed files) a hidden temporary copy that holds a leading part.
  auto checkOthers = [&](const std::string& dir, bool earlier, bool final) {
    bool earlierSeen = false;
    for (const auto& [name, bytes] : Others(dir, kSeg)) {
      SCOPED_TRACE(name);
      if (name == kBackup || name.starts_with(kBackup + ".")) {
        if (name != kBackup) {
          const std::string n = name.substr(kBackup.size() + 1);
          EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos);
        }
        if (bytes == earlierBytes) {
          earlierSeen = true;
        } else {
          EXPECT_TRUE(bytes == seg.bytes) << "a backup of " << bytes.size() << " bytes";
        }
      } else {
        EXPECT_TRUE(name.starts_with(".vorlrepair-") && name.ends_with(".tmp"));
        EXPECT_EQ(bytes, Cut(seg.bytes, bytes.size()));
      }
    }
    if (earlier) {
      EXPECT_TRUE(earlierSeen) << "the earlier backup was lost";
    }
    if (final) {
      EXPECT_EQ(ReadFile(dir + "/" + kSeg), cut);
      EXPECT_EQ(ReadFile(dir + "/" + kBackup), seg.bytes);
    }
  };
  int killPoints = 0;
  for (const auto& v : variants) {
    std::set<std::string> stoppedAt;
    for (const char* when : {"before", "after"}) {
      SCOPED_TRACE(std::string(v.what) + ", killed " + when);
      bool completed = false, sawCut = false;
      int kills = 0;
      for (int k = 1; k < 1000 && !completed; ++k) {
        TempDir dir;
        const std::string path = dir / kSeg, backup = dir / kBackup;
        WriteFile(path, seg.bytes);
        if (v.earlier) WriteFile(backup, earlierBytes);
        std::vector<std::string> env = {
            std::string("LD_PRELOAD=") + kCrashShim, "VORL_CRASH_DIR=" + dir.path(),
            "VORL_CRASH_AT=" + std::to_string(k), std::string("VORL_CRASH_WHEN=") + when};
        env.insert(env.end(), v.env.begin(), v.env.end());
        auto r = vorltest::Child(kRepair, {dir.path()}, env).Wait();
        SCOPED_TRACE(r.err);
        if (r.status == 0) {
          completed = true;
          EXPECT_EQ(r.err.find("crash_shim: "), std::string::npos);
          checkOthers(dir.path(), v.earlier, true);
          continue;
        }
        ASSERT_EQ(r.status, 128 + SIGKILL);
        ++kills;
        stoppedAt.insert(StoppedAt(r.err));
        // Either untouched or cut exactly at the frame boundary, and never
        // cut without a complete backup under its name.
        const Bytes now = ReadFile(path);
        ASSERT_TRUE(now == seg.bytes || now == cut) << "segment holds " << now.size() << " bytes";
        if (now != seg.bytes) {
          sawCut = true;
          ASSERT_TRUE(Exists(backup));
          ASSERT_EQ(ReadFile(backup), seg.bytes);
        }
        checkOthers(dir.path(), v.earlier, false);
        // A second run finishes the job and loses nothing.
        auto again = vorltest::Child(kRepair, {dir.path()}).Wait();
        ASSERT_EQ(again.status, 0) << again.err;
        checkOthers(dir.path(), v.earlier, true);
      }
      EXPECT_TRUE(completed);
      EXPECT_GT(kills, 20);
      EXPECT_TRUE(sawCut);
      killPoints += kills;
    }
    SCOPED_TRACE(v.what);
    for (const auto& step : v.steps) {
      EXPECT_TRUE(stoppedAt.contains(step)) << "no kill point at " << step;
    }
  }
  RecordProperty("kill_points", killPoints);
  std::printf("[ crash    ] %d kill points\n", killPoints);
}

// Stopped by SIGINT or SIGTERM (Ctrl-C, a service manager's stop) at each
// call, where unnamed files cannot be made: the hidden name of the partial
// copy is removed before the process ends, and what is left is what a kill
// at that point leaves, without the hidden file.
TEST(CrashPoints, InterruptedRunsLeaveNoHiddenFile) {
  if (kCrashShim[0] == '\0') GTEST_SKIP() << "the preload shim is not built with the sanitizers";
  const TornSegment seg;
  const Bytes cut = Cut(seg.bytes, seg.n);
  const std::string kBackup = kSeg + ".broken";
  const struct {
    const char* name;
    int sig;
  } signals[] = {{"INT", SIGINT}, {"TERM", SIGTERM}};
  for (const auto& s : signals) {
    SCOPED_TRACE(s.name);
    bool completed = false, sawHidden = false;
    int stops = 0;
    for (int k = 1; k < 1000 && !completed; ++k) {
      TempDir dir;
      const std::string path = dir / kSeg, backup = dir / kBackup;
      WriteFile(path, seg.bytes);
      const std::vector<std::string> env = {std::string("LD_PRELOAD=") + kCrashShim,
                                            "VORL_CRASH_DIR=" + dir.path(),
                                            "VORL_CRASH_AT=" + std::to_string(k),
                                            "VORL_CRASH_WHEN=after",
                                            std::string("VORL_CRASH_SIGNAL=") + s.name,
                                            "VORL_CRASH_NO_TMPFILE=1",
                                            "VORL_CRASH_COPY_MAX=16384"};
      auto r = vorltest::Child(kRepair, {dir.path()}, env).Wait();
      SCOPED_TRACE(r.err);
      if (r.status == 0) {
        completed = true;
        continue;
      }
      ASSERT_EQ(r.status, 128 + s.sig);
      ++stops;
      // The hidden name existed at this point when the call made it or
      // wrote to it.
      const std::string at = StoppedAt(r.err);
      sawHidden = sawHidden || r.err.find("/.vorlrepair-") != std::string::npos;
      for (const auto& [name, bytes] : Others(dir.path(), kSeg)) {
        EXPECT_EQ(name, kBackup) << "left behind after " << at;
        EXPECT_EQ(bytes, seg.bytes);
      }
      const Bytes now = ReadFile(path);
      ASSERT_TRUE(now == seg.bytes || now == cut) << "segment holds " << now.size() << " bytes";
      if (now == cut) {
        ASSERT_EQ(ReadFile(backup), seg.bytes);
      }
      auto again = vorltest::Child(kRepair, {dir.path()}).Wait();
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(ReadFile(path), cut);
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(sawHidden) << "no stop while the hidden copy existed";
    EXPECT_GT(stops, 20);
  }
}

// The undo killed at each of its calls: the segment is always the cut
// segment or a longer prefix of the backup, never anything else, the
// backup is untouched, and a second undo completes it. The torn frame is
// long, so that its bytes go back in several writes.
TEST(CrashPoints, EveryKillOfAnUndoLeavesAPrefixTheNextUndoCompletes) {
  if (kCrashShim[0] == '\0') GTEST_SKIP() << "the preload shim is not built with the sanitizers";
  wal::init();
  wal::encoder enc;
  Bytes torn;
  enc.appendRecord(torn, 1, Bytes(100, std::byte{7}));
  const size_t n = torn.size();
  // A frame that announces 2 MiB, torn after 1.5 MiB of its body.
  Bytes header(8);
  header[2] = std::byte{0x20};
  torn.insert(torn.end(), header.begin(), header.end());
  for (size_t i = 0; i < (size_t{3} << 19); ++i) torn.push_back(static_cast<std::byte>(i * 13));
  const std::string kBackup = kSeg + ".broken";
  int kills = 0;
  for (const char* when : {"before", "after"}) {
    SCOPED_TRACE(std::string("killed ") + when);
    bool completed = false, sawPart = false;
    for (int k = 1; k < 1000 && !completed; ++k) {
      TempDir dir;
      const std::string path = dir / kSeg, backup = dir / kBackup;
      WriteFile(path, Cut(torn, n));
      WriteFile(backup, torn);
      const std::vector<std::string> env = {
          std::string("LD_PRELOAD=") + kCrashShim, "VORL_CRASH_DIR=" + dir.path(),
          "VORL_CRASH_AT=" + std::to_string(k), std::string("VORL_CRASH_WHEN=") + when};
      auto r = vorltest::Child(kRepair, {"--undo", dir.path()}, env).Wait();
      SCOPED_TRACE(r.err);
      if (r.status == 0) {
        completed = true;
        EXPECT_EQ(ReadFile(path), torn);
        continue;
      }
      ASSERT_EQ(r.status, 128 + SIGKILL);
      ++kills;
      const Bytes now = ReadFile(path);
      ASSERT_GE(now.size(), n);
      ASSERT_LE(now.size(), torn.size());
      ASSERT_EQ(now, Cut(torn, now.size()));
      sawPart = sawPart || (now.size() > n && now.size() < torn.size());
      EXPECT_EQ(ReadFile(backup), torn);
      EXPECT_EQ(Others(dir.path(), kSeg).size(), 1u);
      auto again = vorltest::Child(kRepair, {"--undo", dir.path()}).Wait();
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(ReadFile(path), torn);
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(sawPart) << "no kill point between two writes";
  }
  EXPECT_GT(kills, 20);
  std::printf("[ crash    ] %d kill points\n", kills);
}

// The same walk with the backup in another directory: at every kill point
// the segment is untouched, or cut with a complete backup in that
// directory; nothing but the backup names ever appears there.
TEST(CrashPoints, BackupDirectoryElsewhere) {
  if (kCrashShim[0] == '\0') GTEST_SKIP() << "the preload shim is not built with the sanitizers";
  const TornSegment seg;
  const Bytes cut = Cut(seg.bytes, seg.n);
  const std::string kBackup = kSeg + ".broken";
  const Bytes earlierBytes(777, std::byte{0xee});
  int killPoints = 0;
  for (const char* when : {"before", "after"}) {
    SCOPED_TRACE(std::string("killed ") + when);
    bool completed = false, sawCut = false;
    for (int k = 1; k < 1000 && !completed; ++k) {
      TempDir root;
      const std::string wal = root / "wal", bak = root / "bak";
      const std::string walSeg = root / ("wal/" + kSeg), bakBackup = root / ("bak/" + kBackup);
      std::filesystem::create_directory(wal);
      std::filesystem::create_directory(bak);
      WriteFile(walSeg, seg.bytes);
      WriteFile(bakBackup, earlierBytes);
      // Every call in either directory is a kill point.
      const std::vector<std::string> env = {
          std::string("LD_PRELOAD=") + kCrashShim, "VORL_CRASH_DIR=" + root.path(),
          "VORL_CRASH_AT=" + std::to_string(k), std::string("VORL_CRASH_WHEN=") + when};
      auto r = vorltest::Child(kRepair, {"--backup-dir", bak, wal}, env).Wait();
      SCOPED_TRACE(r.err);
      auto check = [&](bool final) {
        EXPECT_TRUE(Others(wal, kSeg).empty());
        bool earlierSeen = false;
        for (const auto& [name, bytes] : Others(bak, "")) {
          SCOPED_TRACE(name);
          ASSERT_TRUE(name.starts_with(kBackup));
          if (name != kBackup) {
            EXPECT_EQ(name.find_first_not_of("0123456789", kBackup.size() + 1), std::string::npos);
            EXPECT_EQ(name[kBackup.size()], '.');
          }
          if (bytes == earlierBytes) {
            earlierSeen = true;
          } else {
            EXPECT_TRUE(bytes == seg.bytes) << "a backup of " << bytes.size() << " bytes";
          }
        }
        EXPECT_TRUE(earlierSeen) << "the earlier backup was lost";
        if (final) {
          EXPECT_EQ(ReadFile(walSeg), cut);
          EXPECT_EQ(ReadFile(bakBackup), seg.bytes);
        }
      };
      if (r.status == 0) {
        completed = true;
        check(true);
        continue;
      }
      ASSERT_EQ(r.status, 128 + SIGKILL);
      ++killPoints;
      const Bytes now = ReadFile(walSeg);
      ASSERT_TRUE(now == seg.bytes || now == cut) << "segment holds " << now.size() << " bytes";
      if (now != seg.bytes) {
        sawCut = true;
        ASSERT_EQ(ReadFile(bakBackup), seg.bytes);
      }
      check(false);
      auto again = vorltest::Child(kRepair, {"--backup-dir", bak, wal}).Wait();
      ASSERT_EQ(again.status, 0) << again.err;
      check(true);
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(sawCut);
  }
  EXPECT_GT(killPoints, 40);
  std::printf("[ crash    ] %d kill points\n", killPoints);
}

}  // namespace
