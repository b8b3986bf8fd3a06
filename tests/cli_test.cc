// End-to-end tests of the vorlrepair binary: exit status, standard error and
// the files, byte for byte.
#include <fmt/format.h>
#include <fmt/ranges.h>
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

// -h, --help and --version are options only as the one argument; any
// other single argument, however it looks, is the directory.
TEST(Cli, HelpVersionAndPathsThatLookLikeOptions) {
  TempDir dir;
  const Bytes torn = Cat({FrameA(), Hex("01")});
  WriteFile(dir / kSeg, torn);
  const auto help = vorltest::Run(kTool, {"--help"});
  EXPECT_TRUE(help.out.starts_with("Usage: vorlrepair DIR\n")) << help.out;
  for (const char* part :
       {"\nExit status:\n", "  0  ", "  1  not repaired", "vorlwal check DIR", "vorlrepair(1)"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, exactly
    std::string err;  // standard error: exactly, or its start when it ends in "("
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, help.out, ""},
      {{"--help"}, 0, help.out, ""},
      {{"--version"}, 0, "vorlrepair " VORLREPAIR_VERSION "\n", ""},
      {{"--help", dir.path()}, 1, "", kUsage},
      {{"--version", "--help"}, 1, "", kUsage},
      {{""}, 1, "", "ERROR wal: could not repair  ("},
      {{"-V"}, 1, "", "ERROR wal: could not repair -V ("},
      {{"-help"}, 1, "", "ERROR wal: could not repair -help ("},
      {{"--help=yes"}, 1, "", "ERROR wal: could not repair --help=yes ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    auto r = vorltest::Run(kTool, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err.ends_with("(")) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_EQ(ReadFile(dir / kSeg), torn);
  EXPECT_FALSE(Exists(dir / (kSeg + ".broken")));
  // Help that cannot be written is a failure, not a success.
  auto full = vorltest::Run(kTool, {"--help"}, {.stdout_file = "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "vorlrepair: error writing standard output: No space left on device\n");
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

// The length of the last frame of a segment of complete frames.
size_t LastFrameLength(const Bytes& seg) {
  size_t off = 0, last = 0;
  while (off + 8 <= seg.size()) {
    uint64_t len = 0;
    for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(seg[off + i]);
    last = 8 + len;
    off += last;
  }
  EXPECT_EQ(off, seg.size());
  return last;
}

TEST(Cli, WalgenRefusesBadUsageAndCutsOutsideTheLastFrame) {
  // The last frames of the segments that the cases below ask for.
  TempDir probe;
  ASSERT_EQ(vorltest::Run(kGen, {"--records", "3", probe.path()}).status, 0);
  const size_t data = LastFrameLength(ReadFile(probe / kSeg));
  ASSERT_EQ(vorltest::Run(kGen, {"--segments", "2", "--records", "0", probe.path()}).status, 0);
  const size_t check = LastFrameLength(ReadFile(probe / "0000000000000001-0000000000000000.wal"));
  const std::string hint = "\nTry 'walgen --help' for more information.\n";
  auto inside = [](const std::string& k, size_t n) {
    return fmt::format(
        "walgen: --torn {}: the last frame of the last segment is {} bytes, so the cut lies "
        "inside it only for --torn 1 to {}\n",
        k, n, n - 1);
  };
  struct Case {
    std::vector<std::string> args;  // the directory is appended unless `noDir`
    int status;
    std::string err;  // standard error, exactly
    bool noDir = false;
  };
  const std::string d = std::to_string(data), c = std::to_string(check);
  const std::vector<Case> cases = {
      {{}, 64, "walgen: DIR is required" + hint, true},
      {{"--bogus"}, 64, "walgen: The following argument was not expected: --bogus" + hint},
      {{"--records", "ten"},
       64,
       "walgen: --records: \"ten\" is not a whole number of at least 0" + hint},
      {{"--torn", "-1"}, 64, "walgen: --torn: \"-1\" is not a whole number of at least 0" + hint},
      {{"--segments", "0"},
       64,
       "walgen: --segments: \"0\" is not a whole number of at least 1" + hint},
      {{"--records", "3", "--torn", "5000"}, 64, inside("5000", data)},
      {{"--records", "3", "--torn", d}, 64, inside(d, data)},
      {{"--records", "0", "--torn", "1"},
       64,
       "walgen: --torn 1: the last segment has no frame to cut into\n"},
      {{"--segments", "2", "--records", "0", "--torn", c}, 64, inside(c, check)},
      {{"--records", "3", "--torn", std::to_string(data - 1)}, 0, ""},
      {{"--segments", "2", "--records", "0", "--torn", std::to_string(check - 1)}, 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(k.args, " ")));
    TempDir dir;
    std::vector<std::string> args = k.args;
    if (!k.noDir) args.push_back(dir.path());
    auto r = vorltest::Run(kGen, args);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.err, k.err);
    if (k.status != 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(Exists(dir / kSeg)) << "a refused run wrote a segment";
      continue;
    }
    // The cut leaves one byte of the last frame, which vorlrepair removes.
    auto fix = vorltest::Run(kTool, {dir.path()});
    EXPECT_EQ(fix.status, 0) << fix.err;
    std::string last = r.out;  // the path of the last segment, on walgen's last line
    last.pop_back();
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(ReadFile(last + ".broken").size() - ReadFile(last).size(), 1u);
  }
}

}  // namespace
