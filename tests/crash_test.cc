// Crash points: the real binary is killed at each file-system call of a
// repair in turn, before and after performing it, and what it leaves behind
// must be a state from which nothing is lost and a second run finishes the
// repair.
//
// A killed process loses nothing that it has written: the kernel keeps
// unflushed data in the page cache. So these runs show the crash safety of
// the order of the calls as the program sees them; that the backup and its
// directory entry are flushed before the cut, which is what makes that
// order hold across a power loss as well, is shown by the durability-order
// test of the repair.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/spawn.h"
#include "wal/encoder.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace {

using wal::testing::Bytes;
using wal::testing::Cut;
using wal::testing::Exists;
using wal::testing::ReadFile;
using wal::testing::TempDir;
using wal::testing::WriteFile;

const std::string kTool = VORLREPAIR_BIN;
// The preload library, or "" where it is not built.
const char* const kCrashShim = VORL_CRASH_SHIM;
const std::string kSeg = "0000000000000000-0000000000000000.wal";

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

TEST(CrashPoints, EveryKillLeavesARecoverableState) {
  if (kCrashShim[0] == '\0') GTEST_SKIP() << "the preload shim is not built with the sanitizers";
  const TornSegment seg;
  const Bytes cut = Cut(seg.bytes, seg.n);
  struct Variant {
    const char* what;
    std::vector<std::string> env;
    bool partialBackup;  // some kill must leave a backup that holds a leading part only
  };
  const std::vector<Variant> variants = {
      {"copy in one call", {}, false},
      {"copy in 16 KiB pieces", {"VORL_CRASH_COPY_MAX=16384"}, true},
      {"copy through read and write", {"VORL_CRASH_NO_COPY=1"}, true},
  };
  int killPoints = 0;
  for (const auto& v : variants) {
    for (const char* when : {"before", "after"}) {
      SCOPED_TRACE(std::string(v.what) + ", killed " + when);
      bool completed = false, sawCut = false, sawPartial = false;
      int kills = 0;
      for (int k = 1; k < 1000 && !completed; ++k) {
        TempDir dir;
        const std::string path = dir / kSeg, backup = path + ".broken";
        WriteFile(path, seg.bytes);
        std::vector<std::string> env = {
            std::string("LD_PRELOAD=") + kCrashShim, "VORL_CRASH_DIR=" + dir.path(),
            "VORL_CRASH_AT=" + std::to_string(k), std::string("VORL_CRASH_WHEN=") + when};
        env.insert(env.end(), v.env.begin(), v.env.end());
        auto r = vorltest::Child(kTool, {dir.path()}, env).Wait();
        SCOPED_TRACE(r.err);
        if (r.status == 0) {
          completed = true;
        } else {
          ASSERT_EQ(r.status, 128 + SIGKILL);
          ++kills;
          // Either untouched or cut exactly at the frame boundary, and
          // never cut without a complete backup.
          const Bytes now = ReadFile(path);
          ASSERT_TRUE(now == seg.bytes || now == cut) << "segment holds " << now.size() << " bytes";
          if (now != seg.bytes) {
            sawCut = true;
            ASSERT_TRUE(Exists(backup));
            ASSERT_EQ(ReadFile(backup), seg.bytes);
          } else if (Exists(backup)) {
            const Bytes b = ReadFile(backup);
            ASSERT_EQ(b, Cut(seg.bytes, b.size()));
            if (!b.empty() && b.size() < seg.bytes.size()) sawPartial = true;
          }
          // A second run finishes the job, also over a partial backup.
          auto again = vorltest::Child(kTool, {dir.path()}).Wait();
          ASSERT_EQ(again.status, 0) << again.err;
        }
        EXPECT_EQ(ReadFile(path), cut);
        EXPECT_EQ(ReadFile(backup), seg.bytes);
      }
      EXPECT_TRUE(completed);
      EXPECT_GT(kills, 20);
      EXPECT_TRUE(sawCut);
      if (v.partialBackup) {
        EXPECT_TRUE(sawPartial);
      }
      killPoints += kills;
    }
  }
  RecordProperty("kill_points", killPoints);
  std::printf("[ crash    ] %d kill points\n", killPoints);
}

}  // namespace
