// End-to-end tests of the vorlrepair binary: exit status, standard error and
// the files, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/run_tool.h"
#include "wal/encoder.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace {

using wal::testing::Bytes;
using wal::testing::Cat;
using wal::testing::Cut;
using wal::testing::Exists;
using wal::testing::FrameA;
using wal::testing::FrameB;
using wal::testing::Hex;
using wal::testing::ReadFile;
using wal::testing::TempDir;
using wal::testing::WriteFile;

const std::string kTool = VORLREPAIR_BIN;
const std::string kGen = WALGEN_BIN;
const std::string kSeg = "0000000000000000-0000000000000000.wal";
const std::string kUsage = "You must provide a single directory to repair\n";

TEST(Cli, WrongArgumentCountPrintsUsage) {
  TempDir dir;
  const Bytes torn = Cat({FrameA(), Hex("01")});
  WriteFile(dir / kSeg, torn);
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {dir.path(), dir.path()}}) {
    auto r = vorltest::Run(kTool, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadFile(dir / kSeg), torn);
  EXPECT_FALSE(Exists(dir / (kSeg + ".broken")));
}

TEST(Cli, ArgumentIsAPathEvenWhenItLooksLikeAnOption) {
  for (const std::string arg : {"", "-h", "--help"}) {
    auto r = vorltest::Run(kTool, {arg});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_EQ(r.err.find("You must provide"), std::string::npos) << arg;
    EXPECT_TRUE(r.err.starts_with("ERROR wal: could not repair " + arg + " (")) << r.err;
  }
}

TEST(Cli, OutcomesAndExitStatus) {
  struct Case {
    const char* what;
    Bytes seg;
    int status;
    long cut;
    std::string err;  // standard error, with %s for the segment path
  };
  const std::vector<Case> cases = {
      {"clean", Cat({FrameA(), FrameB()}), 0, -1, ""},
      {"torn", Cat({FrameA(), Cut(FrameB(), 10)}), 0, 19,
       "NOTICE wal: repairing %s\nNOTICE wal: repaired %s: kept 19 of 29 bytes, backup in "
       "%s.broken\n"},
      {"checksum mismatch", Cat({FrameB(), Hex("01")}), 1, -1,
       "ERROR wal: could not repair error (walpb: crc mismatch)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string seg = dir / kSeg;
    WriteFile(seg, c.seg);
    auto r = vorltest::Run(kTool, {dir.path()});
    EXPECT_EQ(r.status, c.status);
    std::string want = c.err;
    for (size_t p; (p = want.find("%s")) != std::string::npos;) want.replace(p, 2, seg);
    EXPECT_EQ(r.err, want);
    if (c.cut >= 0) {
      EXPECT_EQ(ReadFile(seg), Cut(c.seg, static_cast<size_t>(c.cut)));
      EXPECT_EQ(ReadFile(seg + ".broken"), c.seg);
    } else {
      EXPECT_EQ(ReadFile(seg), c.seg);
      EXPECT_FALSE(Exists(seg + ".broken"));
    }
  }
}

TEST(Cli, NotADirectoryChangesNothing) {
  TempDir dir;
  WriteFile(dir / "plain", Hex("01 02"));
  auto r = vorltest::Run(kTool, {dir / "plain"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(dir / "plain"), Hex("01 02"));
  r = vorltest::Run(kTool, {dir / "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

TEST(Cli, GeneratedSegmentsRepairAndSecondRunIsClean) {
  TempDir dir;
  auto g = vorltest::Run(kGen, {"--segments", "3", "--records", "500", "--payload", "100", "--torn",
                                "37", dir.path()});
  ASSERT_EQ(g.status, 0) << g.err;
  const std::string last = dir / "0000000000000002-00000000000003e8.wal";
  const Bytes before = ReadFile(last);
  auto r = vorltest::Run(kTool, {dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(last + ".broken"), before);
  const Bytes after = ReadFile(last);
  // The segment was cut at the start of its torn last frame.
  EXPECT_EQ(after, Cut(before, after.size()));
  // What was cut is the last frame less the 37 bytes that --torn removed.
  uint64_t len = 0;
  for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(before[after.size() + i]);
  EXPECT_EQ(before.size() - after.size(), 8 + len - 37);
  auto again = vorltest::Run(kTool, {dir.path()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err,
            "WARNING wal: ignored file 0000000000000002-00000000000003e8.wal.broken in wal\n");
  EXPECT_EQ(ReadFile(last), after);
}

TEST(Cli, CorruptGeneratedSegmentIsRefused) {
  TempDir dir;
  ASSERT_EQ(vorltest::Run(kGen, {"--records", "50", "--corrupt", "--torn", "3", dir.path()}).status,
            0);
  const Bytes before = ReadFile(dir / kSeg);
  auto r = vorltest::Run(kTool, {dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR wal: could not repair error (walpb: crc mismatch)\n");
  EXPECT_EQ(ReadFile(dir / kSeg), before);
}

#if defined(__SANITIZE_ADDRESS__)
#define VORL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORL_ASAN 1
#endif
#endif

TEST(Cli, MemoryStaysBoundedUnderAnAddressSpaceLimit) {
#ifdef VORL_ASAN
  GTEST_SKIP() << "the sanitizer runtime reserves more address space than the limit";
#else
  const long kLimit = 256L << 20;
  {
    // A torn frame that announces 2^62 bytes.
    TempDir dir;
    const Bytes seg = Cat({FrameA(), Hex("00 00 00 00 00 00 00 40 08 01 10")});
    WriteFile(dir / kSeg, seg);
    auto r = vorltest::Run(kTool, {dir.path()}, {.address_space_limit = kLimit});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / kSeg), FrameA());
  }
  {
    // A segment larger than the limit.
    TempDir dir;
    ASSERT_EQ(vorltest::Run(kGen, {"--size", std::to_string(300L << 20), "--payload", "65536",
                                   "--torn", "5", dir.path()})
                  .status,
              0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / kSeg).c_str(), &st), 0);
    auto r = vorltest::Run(kTool, {dir.path()}, {.address_space_limit = kLimit});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat bst {};
    ASSERT_EQ(::stat((dir / (kSeg + ".broken")).c_str(), &bst), 0);
    EXPECT_EQ(bst.st_size, st.st_size);
  }
#endif
}

TEST(Cli, FileSizeLimitDuringTheCopyLeavesTheSegment) {
  TempDir dir;
  ASSERT_EQ(
      vorltest::Run(kGen, {"--records", "2000", "--payload", "100", "--torn", "9", dir.path()})
          .status,
      0);
  const Bytes before = ReadFile(dir / kSeg);
  auto r = vorltest::Run(kTool, {dir.path()}, {.file_size_limit = 4096});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed to copy file"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dir / kSeg), before);
}

}  // namespace
