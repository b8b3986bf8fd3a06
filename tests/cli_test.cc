// End-to-end tests of the vorlrepair binary: exit status, standard error and
// the files, byte for byte.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>  // renameat2
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/common.h"
#include "tests/run_tool.h"
#include "wal/encoder.h"
#include "wal/testing/sanitizers.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace {

using namespace vorltest::e2e;

const std::string kUsage = "You must provide a single directory to repair\n";

std::string TryHelp(const std::string& what) {
  return "vorlrepair: " + what + ". Try 'vorlrepair --help'.\n";
}

// The command line: options up to "--", every other word a directory, and
// no usage error or dry run touches a file.
TEST(Cli, UsageTable) {
  TempDir dir;
  const std::string seg = dir / kSeg;
  const Bytes torn = Cat({FrameA(), Hex("01")});
  WriteFile(seg, torn);
  const auto help = vorltest::Run(kRepair, {"--help"});
  EXPECT_TRUE(
      help.out.starts_with("Usage: vorlrepair [-n | --dry-run] [--json] [--backup-dir DIR] "
                           "[--] WALDIR\n"))
      << help.out;
  for (const char* part : {"\nExit status:\n", "  0  ", "  1  not repaired", "vorlwal check WALDIR",
                           "--undo", "vorlrepair(1)"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const std::string& d = dir.path();
  const std::string wouldCut =
      fmt::format("NOTICE wal: would cut {} to 19 of 20 bytes, backup in {}.broken\n", seg, seg);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, exactly
    std::string err;  // standard error: exactly, or its start when it ends in "("
  };
  const std::vector<Case> cases = {
      {{}, 1, "", kUsage + TryHelp("no directory given")},
      {{d, d}, 1, "", kUsage + TryHelp("more than one directory given")},
      {{"--"}, 1, "", kUsage + TryHelp("no directory given")},
      {{"-n", "--json"}, 1, "", kUsage + TryHelp("no directory given")},
      {{"-h"}, 0, help.out, ""},
      {{"--help"}, 0, help.out, ""},
      {{"--help", d}, 0, help.out, ""},
      {{"--version"},
       0,
       "vorlrepair " VORLREPAIR_VERSION "\nLicensed under the Apache License, Version 2.0.\n",
       ""},
      {{"-V"},
       1,
       "",
       kUsage +
           TryHelp(
               "unknown option \"-V\" (a directory of that name is given as ./-V or after --)")},
      {{"-V", d},
       1,
       "",
       kUsage +
           TryHelp(
               "unknown option \"-V\" (a directory of that name is given as ./-V or after --)")},
      {{d, "--help=yes"},
       1,
       "",
       kUsage + TryHelp("unknown option \"--help=yes\" (a directory of that name is given as "
                        "./--help=yes or after --)")},
      {{"-\x1b[2J"},
       1,
       "",
       kUsage +
           TryHelp("unknown option \"-\\x1b[2J\" (a directory of that name is given as ./-\\x1b[2J "
                   "or after --)")},
      {{"--backup-dir"}, 1, "", kUsage + TryHelp("--backup-dir needs a directory")},
      {{"--backup-dir=", d},
       1,
       "",
       kUsage + TryHelp("--backup-dir needs a directory, not the empty string")},
      {{"--backup-dir", d, "--backup-dir=x", d},
       1,
       "",
       kUsage + TryHelp("--backup-dir is given twice")},
      {{"--undo", "-n", d}, 1, "", kUsage + TryHelp("--undo and --dry-run cannot be combined")},
      // Directories whose names look like options.
      {{"--", "-V"}, 1, "", "ERROR wal: could not repair -V (open -V: No such file or directory)"},
      {{"--", "--"}, 1, "", "ERROR wal: could not repair -- (open --: No such file or directory)"},
      {{"./-V"}, 1, "", "ERROR wal: could not repair ./-V (open ./-V: No such file or directory)"},
      {{"-"}, 1, "", "ERROR wal: could not repair - (open -: No such file or directory)"},
      {{""}, 1, "", "ERROR wal: could not repair  ("},
      {{"--", ""}, 1, "", "ERROR wal: could not repair  ("},
      // A dry run says what the repair would, in its lines, with check's status.
      {{"-n", d}, 1, "", wouldCut},
      {{"--dry-run", "--", d}, 1, "", wouldCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = vorltest::Run(kRepair, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err.ends_with("(") || c.err.ends_with(")")) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_EQ(ReadFile(seg), torn);
  EXPECT_FALSE(Exists(seg + ".broken"));
  // Help that cannot be written is a failure, not a success.
  auto full = vorltest::Run(kRepair, {"--help"}, {.stdout_file = "/dev/full"});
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
      {"clean", Cat({FrameA(), FrameB()}), 0, -1,
       "NOTICE wal: nothing to repair in %s: 2 records, 38 bytes, ending after a complete "
       "frame\n"},
      {"torn", Cat({FrameA(), Cut(FrameB(), 10)}), 0, 19,
       "NOTICE wal: repairing %s\nNOTICE wal: repaired %s: kept 19 of 29 bytes, backup in "
       "%s.broken\n"},
      {"checksum mismatch", Cat({FrameB(), Hex("01")}), 1, -1,
       "ERROR wal: could not repair error (walpb: crc mismatch) in %s at offset 0\nERROR wal: %s "
       "is damaged: this is not a torn tail, and nothing was changed; restore this node from a "
       "replica or a snapshot\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string seg = dir / kSeg;
    WriteFile(seg, c.seg);
    auto r = vorltest::Run(kRepair, {dir.path()});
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
  auto r = vorltest::Run(kRepair, {dir / "plain"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(dir / "plain"), Hex("01 02"));
  r = vorltest::Run(kRepair, {dir / "missing"});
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
  auto r = vorltest::Run(kRepair, {dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(last + ".broken"), before);
  const Bytes after = ReadFile(last);
  // The segment was cut at the start of its torn last frame.
  EXPECT_EQ(after, Cut(before, after.size()));
  // What was cut is the last frame less the 37 bytes that --torn removed.
  uint64_t len = 0;
  for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(before[after.size() + i]);
  EXPECT_EQ(before.size() - after.size(), 8 + len - 37);
  size_t frames = 0;
  for (size_t at = 0; at < after.size(); ++frames) {
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(after[at + i]);
    at += 8 + n;
  }
  auto again = vorltest::Run(kRepair, {dir.path()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err,
            fmt::format("WARNING wal: ignored file 0000000000000002-00000000000003e8.wal.broken in "
                        "wal\nNOTICE wal: nothing to repair in {}: {} records, {} bytes, ending "
                        "after a complete frame\n",
                        last, frames, after.size()));
  EXPECT_EQ(ReadFile(last), after);
}

TEST(Cli, CorruptGeneratedSegmentIsRefused) {
  TempDir dir;
  ASSERT_EQ(vorltest::Run(kGen, {"--records", "50", "--corrupt", "--torn", "3", dir.path()}).status,
            0);
  const Bytes before = ReadFile(dir / kSeg);
  auto r = vorltest::Run(kRepair, {dir.path()});
  EXPECT_EQ(r.status, 1);
  const std::string seg = dir / kSeg;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("ERROR wal: could not repair error \\(walpb: crc mismatch\\) in " + seg +
                        " at offset [1-9][0-9]*\nERROR wal: " + seg +
                        " is damaged: this is not a torn tail, and nothing was changed; restore "
                        "this node from a replica or a snapshot\n")))
      << r.err;
  EXPECT_EQ(ReadFile(dir / kSeg), before);
}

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
    auto r = vorltest::Run(kRepair, {dir.path()}, {.address_space_limit = kLimit});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / kSeg), FrameA());
  }
  {
    // The same frame with 40 MiB of its body there, under a limit that
    // leaves no room to read it whole: the mapped scan needs no copy of
    // the body, so it is cut as the torn frame it is, within the limit.
    const long kSmall = 64L << 20;
    TempDir dir;
    const Bytes seg = Cat({FrameA(), Hex("00 00 00 00 00 00 00 40"), Bytes(40L << 20)});
    WriteFile(dir / kSeg, seg);
    auto r = vorltest::Run(kRepair, {dir.path()}, {.address_space_limit = kSmall});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / kSeg), FrameA());
    EXPECT_TRUE(ReadFile(dir / (kSeg + ".broken")) == seg);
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
    auto r = vorltest::Run(kRepair, {dir.path()}, {.address_space_limit = kLimit});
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
  auto r = vorltest::Run(kRepair, {dir.path()}, {.file_size_limit = 4096});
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
  ASSERT_EQ(
      vorltest::Run(kGen, {"--force", "--segments", "2", "--records", "0", probe.path()}).status,
      0);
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
    auto fix = vorltest::Run(kRepair, {dir.path()});
    EXPECT_EQ(fix.status, 0) << fix.err;
    std::string last = r.out;  // the path of the last segment, on walgen's last line
    last.pop_back();
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(ReadFile(last + ".broken").size() - ReadFile(last).size(), 1u);
  }
}

// walgen writes only into an empty directory: anything there, a segment
// above all, is refused and left byte for byte, unless --force is given.
TEST(Cli, WalgenNeverWritesOverWhatIsThere) {
  const Bytes before = Cat({FrameA(), FrameB()});
  struct Case {
    std::string name;  // what is in the directory beforehand
    bool dir;          // a subdirectory instead of a file
  };
  const std::vector<Case> cases = {
      {kSeg, false},        {"0000000000000005-0000000000000009.wal", false},
      {"notes.txt", false}, {"sub", true},
      {"bad\nname", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string there = dir / k.name;
    if (k.dir) {
      std::filesystem::create_directory(there);
    } else {
      WriteFile(there, before);
    }
    auto r = vorltest::Run(kGen, {"--records", "3", dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("walgen: {} is not empty (it holds {}): walgen writes only into "
                                 "an empty directory, so that no log is written over; give "
                                 "--force to write there anyway\n",
                                 dir.path(), k.name == "bad\nname" ? "bad\\nname" : k.name));
    EXPECT_EQ(EntriesOrThrow(dir.path()), std::vector<std::string>{k.name});
    if (!k.dir) {
      EXPECT_EQ(ReadFile(there), before);
    }
    auto forced = vorltest::Run(kGen, {"--force", "--records", "3", dir.path()});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, (dir / kSeg) + "\n");
    EXPECT_NE(ReadFile(dir / kSeg), before);
  }
  // A directory that cannot be listed is not taken for an empty one.
  TempDir t;
  auto r = vorltest::Run(kGen, {(t / "missing")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "walgen: cannot list " + (t / "missing") + ": No such file or directory\n");
}

// DIR with a ".." behind a symbolic link: the kernel's resolution is the
// directory repaired, and the name shown is the one that leads there.
TEST(Cli, DotDotBehindASymbolicLink) {
  TempDir t;
  const std::string real = t / "b/wal", decoy = t / "wal";
  std::filesystem::create_directories(t / "b/x");
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(decoy);
  ASSERT_EQ(::symlink((t / "b/x").c_str(), (t / "L").c_str()), 0);
  const std::string seg1 = "0000000000000001-0000000000000002.wal";
  const std::string seg2 = "0000000000000002-0000000000000009.wal";
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 4)});
  WriteFile(real + "/" + kSeg, Cat({FrameA(), FrameB()}));
  WriteFile(real + "/" + seg1, torn);
  // The lexically cleaned path: the same name there, but not its last.
  WriteFile(decoy + "/" + seg1, torn);
  WriteFile(decoy + "/" + seg2, FrameA());

  const std::string dir = t / "L/../wal";
  auto r = vorltest::Run(kRepair, {dir});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string shown = dir + "/" + seg1;
  EXPECT_EQ(r.err, "NOTICE wal: repairing " + shown + "\nNOTICE wal: repaired " + shown +
                       ": kept 19 of 23 bytes, backup in " + shown + ".broken\n");
  EXPECT_EQ(ReadFile(real + "/" + seg1), FrameA());
  EXPECT_EQ(ReadFile(real + "/" + seg1 + ".broken"), torn);
  EXPECT_EQ(ReadFile(decoy + "/" + seg1), torn);
  EXPECT_EQ(EntriesOrThrow(decoy), (std::vector<std::string>{seg1, seg2}));
}

// A user who may write the WAL directory swaps it with a symbolic link to
// root's directory, over and over, while root repairs. Whichever of the
// two the repair opens, it stays there: root's segment that is not last
// there is never cut, and no backup lands in the other directory.
TEST(Cli, DirectorySwappedInALoopWhileRepairing) {
  TempDir t;
  const std::string userHome = t / "user", rootWal = t / "root/wal";
  std::filesystem::create_directories(userHome + "/wal");
  std::filesystem::create_directories(rootWal);
  const std::string seg1 = "0000000000000001-0000000000000002.wal";
  const std::string seg2 = "0000000000000002-0000000000000009.wal";
  const Bytes userTorn = Cat({FrameA(), Cut(FrameB(), 5)});
  const Bytes rootTorn = Cat({FrameB(), Cut(FrameA(), 3)});
  // Root's segment with the user's last name is torn, but a later one ends
  // cleanly: a repair of root's directory does nothing.
  WriteFile(rootWal + "/" + seg1, rootTorn);
  WriteFile(rootWal + "/" + seg2, Cat({FrameA(), FrameB()}));
  ASSERT_EQ(::chmod(rootWal.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((rootWal + "/" + seg1).c_str(), 0600), 0);
  ASSERT_EQ(::symlink(rootWal.c_str(), (userHome + "/link").c_str()), 0);
  // The user's directory, held open so that it can be reset however it is
  // named at the moment.
  const int userDir = ::open((userHome + "/wal").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(userDir, 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(userHome.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::fchown(userDir, 65534, 65534), 0);
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((t / "root").c_str(), 0755), 0);
  }

  const pid_t attacker = ::fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    const std::string a = userHome + "/wal", b = userHome + "/link";
    for (;;) (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }

  int repairedUser = 0, foundRoot = 0;
  const std::string walPath = userHome + "/wal";
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The user's torn segment, anew; no backup.
    (void)::unlinkat(userDir, (seg1 + ".broken").c_str(), 0);
    const int fd = ::openat(userDir, seg1.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, userTorn.data(), userTorn.size()), static_cast<ssize_t>(userTorn.size()));
    // The user's own segment, in the user's own directory.
    if (root) {
      ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    }
    ::close(fd);

    auto r = vorltest::Run(kRepair, {walPath});
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, 0);
    if (r.err.find("NOTICE wal: repaired") != std::string::npos) {
      ++repairedUser;
    } else {
      EXPECT_NE(r.err.find(fmt::format("NOTICE wal: nothing to repair in {}/{}", walPath, seg2)),
                std::string::npos);
      ++foundRoot;
    }
    ASSERT_EQ(ReadFile(fmt::format("{}/{}", rootWal, seg1)), rootTorn);
    ASSERT_EQ(EntriesOrThrow(rootWal), (std::vector<std::string>{seg1, seg2}));
    // The user's directory holds the user's bytes only.
    const std::string at = "/proc/self/fd/" + std::to_string(userDir);
    for (const auto& name : EntriesOrThrow(at)) {
      if (name == seg1) continue;
      ASSERT_EQ(name, seg1 + ".broken");
      ASSERT_EQ(ReadFile(fmt::format("{}/{}", at, name)), userTorn);
    }
  }
  ::kill(attacker, SIGKILL);
  ::waitpid(attacker, nullptr, 0);
  ::close(userDir);
  std::printf("[ swap     ] repaired the user's directory %d times, found root's %d times\n",
              repairedUser, foundRoot);
}

// A FIFO named as DIR fails at once instead of waiting for a writer.
TEST(Cli, FifoAsDirectoryFailsFast) {
  TempDir t;
  const std::string fifo = t / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = vorltest::Run(kRepair, {fifo}, {.time_limit_seconds = 20});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR wal: could not repair " + fifo + " (open " + fifo +
                       ": Not a directory); nothing was changed\n"
                       "ERROR wal: the repair is blocked, the log's bytes are not at fault: give "
                       "the path of the directory that holds the WAL's .wal segments, then run "
                       "again\n");
}

// A name that passes the name test but is not what the store writes, and
// sorts last: refused, and nothing is changed.
TEST(Cli, NonCanonicalLastNameIsRefused) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 3)});
  for (const std::string stray : {"0000000000000002-000000000000000a.wal.orig.wal", "1-0.wal"}) {
    SCOPED_TRACE(stray);
    TempDir dir;
    WriteFile(dir / kSeg, torn);
    WriteFile(dir / stray, torn);
    auto r = vorltest::Run(kRepair, {dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("ERROR wal: could not repair {0}, the entry {1} sorts last but is "
                                 "not a segment name of the form %016x-%016x.wal; nothing was "
                                 "changed\nERROR wal: the repair is blocked, the log's bytes are "
                                 "not at fault: move {1} out of {0} if it is not a segment, then "
                                 "run again\n",
                                 dir.path(), stray));
    EXPECT_EQ(ReadFile(dir / kSeg), torn);
    EXPECT_EQ(ReadFile(dir / stray), torn);
    EXPECT_EQ(EntriesOrThrow(dir.path()), (std::vector<std::string>{kSeg, stray}));
  }
}

// The store restarted, appended and crashed again: the second repair keeps
// the first backup, under the next free name.
TEST(Cli, SuccessiveRepairsKeepEveryBackup) {
  TempDir dir;
  const std::string seg = dir / kSeg, backup = seg + ".broken";
  const Bytes first = Cat({FrameA(), Cut(FrameB(), 6)});
  WriteFile(seg, first);
  ASSERT_EQ(vorltest::Run(kRepair, {dir.path()}).status, 0);
  const Bytes second = Cat({FrameA(), FrameB(), Hex("01 02")});
  WriteFile(seg, second);
  auto r = vorltest::Run(kRepair, {dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "WARNING wal: ignored file " + kSeg + ".broken in wal\nNOTICE wal: repairing " +
                       seg + "\nNOTICE wal: repaired " + seg + ": kept 38 of 40 bytes, backup in " +
                       backup + ", earlier backup moved to " + backup + ".1\n");
  EXPECT_EQ(ReadFile(seg), Cat({FrameA(), FrameB()}));
  EXPECT_EQ(ReadFile(backup), second);
  EXPECT_EQ(ReadFile(backup + ".1"), first);
}

// The backup is no easier to read than the segment: its permission bits
// whatever the umask, and its owner and group where the repair may give
// them. Run as another user, who cannot give the segment's group, the
// backup loses the group's bits.
TEST(Cli, BackupIsAsPrivateAsTheSegment) {
  struct Case {
    const char* what;
    mode_t mode;
    long owner, group;  // the segment's, -1 to leave them
    long runAs;         // the repair's uid and gid, -1 for this process's
    mode_t backupMode;
    long backupOwner, backupGroup;  // -1: the segment's
  };
  const std::vector<Case> cases = {
      {"0600 under umask 022", 0600, -1, -1, -1, 0600, -1, -1},
      {"0640 of another user, repaired by root", 0640, 65534, 65534, -1, 0640, -1, -1},
      {"0640 with a group the user is not in, repaired by the user", 0640, 65534, 0, 65534, 0600,
       65534, 65534},
  };
  for (const auto& c : cases) {
    // Beside the segment, and in a backup directory of its own.
    for (const bool elsewhere : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.what, elsewhere ? ", --backup-dir" : ""));
      if ((c.owner >= 0 || c.runAs >= 0) && ::geteuid() != 0) {
        std::printf("[ skipped  ] %s: needs root\n", c.what);
        continue;
      }
      TempDir dir, other;
      const std::string seg = dir / kSeg;
      WriteFile(seg, Cat({FrameA(), Hex("01")}));
      ASSERT_EQ(::chmod(seg.c_str(), c.mode), 0);
      if (c.owner >= 0) {
        ASSERT_EQ(::chown(seg.c_str(), c.owner, c.group), 0);
      }
      if (c.runAs >= 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), c.runAs, c.runAs), 0);
        ASSERT_EQ(::chown(other.path().c_str(), c.runAs, c.runAs), 0);
      }
      std::vector<std::string> args = {dir.path()};
      if (elsewhere) args.insert(args.begin(), {"--backup-dir", other.path()});
      auto r = vorltest::Run(kRepair, args, {.uid = c.runAs, .gid = c.runAs, .umask = 022});
      ASSERT_EQ(r.status, 0) << r.err;
      struct stat seen {
      }, bst{};
      ASSERT_EQ(::stat(seg.c_str(), &seen), 0);
      ASSERT_EQ(::stat(elsewhere ? (other / (kSeg + ".broken")).c_str() : (seg + ".broken").c_str(),
                       &bst),
                0);
      EXPECT_EQ(bst.st_mode & 07777, c.backupMode);
      EXPECT_EQ(bst.st_uid, c.backupOwner >= 0 ? c.backupOwner : seen.st_uid);
      EXPECT_EQ(bst.st_gid, c.backupGroup >= 0 ? c.backupGroup : seen.st_gid);
    }
  }
}

// An entry name with a line break cannot add a line of its own to the
// output: every line on standard error is one the tool wrote.
TEST(Cli, NamesCannotForgeOutputLines) {
  const std::vector<std::string> names = {"x\nNOTICE wal: repaired everything",
                                          "y\rERROR wal: could not repair", "z\x1b[2K\xff.wal"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    WriteFile(dir / kSeg, FrameA());
    WriteFile(dir / name, {});
    auto r = vorltest::Run(kRepair, {dir.path()});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    for (size_t at = 0; at < r.err.size();) {
      const size_t nl = r.err.find('\n', at);
      lines.push_back(r.err.substr(at, nl - at));
      at = nl == std::string::npos ? r.err.size() : nl + 1;
    }
    if (lines.size() != 2) {
      ADD_FAILURE() << lines.size() << " lines:\n" << r.err;
      continue;
    }
    EXPECT_TRUE(lines[0].starts_with("WARNING wal: ignored file ") && lines[0].ends_with(" in wal"))
        << lines[0];
    EXPECT_EQ(lines[1], "NOTICE wal: nothing to repair in " + dir / kSeg +
                            ": 1 records, 19 bytes, ending after a complete frame");
    for (unsigned char ch : r.err) {
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << "byte " << int{ch} << " in output";
    }
  }
}

}  // namespace

namespace {

// Why `doc` breaks the documented schema of --json; empty when it does not.
std::string SchemaViolation(const std::string& doc) {
  return vorltest::SchemaViolation(VORLREPAIR_SCHEMA, doc);
}

}  // namespace

// --json: one object on standard output for every outcome, valid under the
// documented schema, its fields agreeing with the exit status and the text
// lines on standard error.
TEST(Cli, JsonOutcomesFollowTheSchema) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 10)});
  // Larger than the file-size limit of the failing copy, which the JSON
  // on standard output stays under.
  TempDir gen;
  ASSERT_EQ(vorltest::Run(kGen, {"--records", "2000", "--payload", "40", gen.path()}).status, 0);
  const Bytes whole = ReadFile(gen / kSeg);
  const long bigCut = static_cast<long>(LastFrameLength(whole)) - 5;
  const Bytes big = Cut(whole, whole.size() - 5);
  const long bigKept = static_cast<long>(big.size()) - bigCut;
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, Bytes>> files;
    int status;
    const char* outcome;
    const char* reason;
    long kept;   // -1: null
    long cut;    // -1: null
    long fsize;  // RLIMIT_FSIZE for the run, 0 for none
  };
  const std::vector<Case> cases = {
      {"clean", {}, {{kSeg, Cat({FrameA(), FrameB()})}}, 0, "clean", "clean", 38, 0, 0},
      {"clean, dry run",
       {"-n"},
       {{kSeg, Cat({FrameA(), FrameB()})}},
       0,
       "clean",
       "clean",
       38,
       0,
       0},
      {"torn", {}, {{kSeg, torn}}, 0, "repaired", "torn-tail", 19, 10, 0},
      {"torn, dry run", {"-n"}, {{kSeg, torn}}, 1, "torn", "torn-tail", 19, 10, 0},
      {"torn, earlier backup",
       {},
       {{kSeg, torn}, {kSeg + ".broken", Hex("01")}},
       0,
       "repaired",
       "torn-tail",
       19,
       10,
       0},
      {"damaged", {}, {{kSeg, Cat({FrameB(), Hex("01")})}}, 1, "damaged", "damaged", -1, -1, 0},
      {"damaged, dry run",
       {"-n"},
       {{kSeg, Cat({FrameB(), Hex("01")})}},
       2,
       "damaged",
       "damaged",
       -1,
       -1,
       0},
      {"no segment", {}, {}, 1, "blocked", "no-segment", -1, -1, 0},
      {"stray name, dry run",
       {"--dry-run"},
       {{kSeg, torn}, {"1-0.wal", torn}},
       3,
       "blocked",
       "stray-name",
       -1,
       -1,
       0},
      {"copy cut short", {}, {{kSeg, big}}, 1, "failed", "torn-tail", bigKept, bigCut, 50000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, bytes] : c.files) WriteFile(dir / name, bytes);
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), "--json");
    args.push_back(dir.path());
    auto r = vorltest::Run(kRepair, args, {.file_size_limit = c.fsize});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(SchemaViolation(r.out), "") << r.out;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["outcome"], c.outcome);
    EXPECT_EQ(j["reason_code"], c.reason);
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["dry_run"], !c.options.empty());
    EXPECT_EQ(j["command"], c.options.empty() ? "repair" : "dry-run");
    EXPECT_EQ(j["directory"], dir.path());
    EXPECT_EQ(j["kept"], c.kept < 0 ? nlohmann::json() : nlohmann::json(c.kept));
    EXPECT_EQ(j["cut"], c.cut < 0 ? nlohmann::json() : nlohmann::json(c.cut));
    EXPECT_EQ(j["cut_made"], std::string(c.outcome) == "repaired");
    if (c.files.empty() || std::string(c.reason) == "stray-name") {
      EXPECT_TRUE(j["segment"].is_null() || std::string(c.reason) == "stray-name");
    } else {
      EXPECT_EQ(j["segment"], dir / kSeg);
    }
    const bool cut = std::string(c.reason) == "torn-tail";
    EXPECT_EQ(j["backup"], cut ? nlohmann::json(dir / (kSeg + ".broken")) : nlohmann::json());
    const bool earlier = c.files.size() == 2 && cut;
    EXPECT_EQ(j["earlier_backup"],
              earlier ? nlohmann::json(dir / (kSeg + ".broken.1")) : nlohmann::json());
    // The lines are those of standard error, in order.
    std::string lines;
    for (const auto& l : j["lines"]) {
      lines += fmt::format("{} {}: {}\n", l["level"].get<std::string>(),
                           l["package"].get<std::string>(), l["message"].get<std::string>());
    }
    EXPECT_EQ(lines, r.err);
    std::vector<std::string> warnings;
    for (const auto& l : j["lines"]) {
      if (l["level"] == "WARNING") warnings.push_back(l["message"]);
    }
    EXPECT_EQ(j["warnings"], warnings);
    if (earlier) {
      EXPECT_FALSE(warnings.empty());
    }
  }
  // Standard output that cannot be written is a failure of its own.
  TempDir dir;
  WriteFile(dir / kSeg, Cat({FrameA(), FrameB()}));
  EXPECT_EQ(vorltest::Run(kRepair, {"--json", dir.path()}, {.stdout_file = "/dev/full"}).status, 2);
  EXPECT_EQ(
      vorltest::Run(kRepair, {"--json", "-n", dir.path()}, {.stdout_file = "/dev/full"}).status,
      74);
}

// Checks run over and over beside repairs: every repair completes, or
// refuses and leaves no backup of its own; never a second copy.
TEST(Cli, ACheckLoopBesideRepairs) {
  TempDir dir;
  const std::string seg = dir / kSeg;
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 5)});
  WriteFile(seg, torn);
  const pid_t checker = ::fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    (void)::setpgid(0, 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (;;) {
      const pid_t c = ::fork();
      if (c == 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(VORLWAL_BIN, "vorlwal", "check", dir.path().c_str(), nullptr);
        ::_exit(127);
      }
      if (c < 0) ::_exit(1);
      (void)::waitpid(c, nullptr, 0);
    }
  }
  int repaired = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WriteFile(seg, torn);
    (void)::unlink((seg + ".broken").c_str());
    const auto r = vorltest::Run(kRepair, {dir.path()});
    const std::vector<std::string> names = EntriesOrThrow(dir.path());
    if (r.status == 0) {
      ++repaired;
      EXPECT_EQ(names, (std::vector<std::string>{kSeg, kSeg + ".broken"})) << r.err;
      EXPECT_EQ(ReadFile(seg), FrameA());
      EXPECT_EQ(ReadFile(seg + ".broken"), torn);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(names, std::vector<std::string>{kSeg}) << r.err;
      EXPECT_EQ(ReadFile(seg), torn);
    }
  }
  // The loop and the check it runs at the moment.
  (void)::setpgid(checker, checker);
  ::kill(-checker, SIGKILL);
  ASSERT_EQ(::waitpid(checker, nullptr, 0), checker);
  RecordProperty("repaired", repaired);
}

// --undo puts the newest backup back only while the segment is still the
// cut copy of it; every answer is also a valid JSON outcome.
TEST(Cli, UndoTable) {
  const Bytes first = Cat({FrameA(), Cut(FrameB(), 6)});
  const Bytes second = Cat({FrameA(), FrameB(), Hex("01 02")});
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& seg)> before;
    int status;
    const char* outcome;
    const char* reason;
    std::string err;  // the last line of standard error, after "could not undo a repair of SEG, "
                      // or in full when it starts with "NOTICE"
    Bytes after;      // the segment afterwards
  };
  auto repair = [](const std::string& dir) {
    auto r = vorltest::Run(kRepair, {dir});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  int lockFd = -1;
  const std::vector<Case> cases = {
      {"after a repair", [&](const std::string& d, const std::string&) { repair(d); }, 0, "undone",
       "undone",
       "NOTICE wal: undid the repair of SEG: put back 25 bytes from SEG.broken over the 19 "
       "bytes there; the backup stays in SEG.broken",
       first},
      {"after an append",
       [&](const std::string& d, const std::string& s) {
         repair(d);
         wal::testing::AppendFile(s, FrameB());
       },
       1, "refused", "segment-changed",
       "the segment has 38 bytes, more than its backup SEG.broken (25 bytes): it was written since "
       "the repair; nothing was changed",
       Cat({FrameA(), FrameB()})},
      {"after a change in place",
       [&](const std::string& d, const std::string& s) {
         repair(d);
         WriteFile(s, Cut(FrameB(), 19));
       },
       1, "refused", "segment-changed",
       "the segment differs from its backup SEG.broken at offset 11: it was written since the "
       "repair; nothing was changed",
       Cut(FrameB(), 19)},
      {"after a change of its first byte",
       [&](const std::string& d, const std::string& s) {
         repair(d);
         Bytes b = ReadFile(s);
         b[0] ^= std::byte{0x01};
         WriteFile(s, b);
       },
       1, "refused", "segment-changed",
       "the segment differs from its backup SEG.broken at offset 0: it was written since the "
       "repair; nothing was changed",
       Cat({Hex("0A"), Bytes(FrameA().begin() + 1, FrameA().end())})},
      {"after a second repair: the newest backup",
       [&](const std::string& d, const std::string& s) {
         repair(d);
         WriteFile(s, second);
         repair(d);
       },
       0, "undone", "undone",
       "NOTICE wal: undid the repair of SEG: put back 40 bytes from SEG.broken over the 38 bytes "
       "there; the backup stays in SEG.broken",
       second},
      {"twice",
       [&](const std::string& d, const std::string& s) {
         repair(d);
         ASSERT_EQ(vorltest::Run(kRepair, {"--undo", d}).status, 0);
         (void)s;
       },
       0, "clean", "nothing-to-undo",
       "NOTICE wal: nothing to undo: SEG holds the same 25 bytes as its backup SEG.broken", first},
      {"no backup", [](const std::string&, const std::string&) {}, 1, "refused", "no-backup",
       "there is no backup SEG.broken; nothing was changed; if the repair was given "
       "--backup-dir, give the undo the same --backup-dir DIR",
       first},
      {"the store running",
       [&](const std::string& d, const std::string& s) {
         repair(d);
         lockFd = ::open(s.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(lockFd, 0);
         ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
       },
       1, "refused", "in-use", "", Cut(first, 19)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string seg = dir / kSeg;
    WriteFile(seg, first);
    c.before(dir.path(), seg);
    const Bytes backup = Exists(seg + ".broken") ? ReadFile(seg + ".broken") : Bytes{};
    const Bytes earlier = Exists(seg + ".broken.1") ? ReadFile(seg + ".broken.1") : Bytes{};
    // vorlwal check tells of an undo exactly when the bytes allow one.
    const auto check = vorltest::Run(VORLWAL_BIN, {"check", dir.path()});
    const std::string offer = fmt::format("{}.broken holds the segment's ", seg);
    const bool possible = std::string(c.outcome) == "undone" || std::string(c.reason) == "in-use";
    EXPECT_EQ(check.out.find(offer) != std::string::npos, possible) << check.out;
    const auto checkJson =
        nlohmann::json::parse(vorltest::Run(VORLWAL_BIN, {"check", "--json", dir.path()}).out);
    EXPECT_EQ(checkJson["undo"].is_string(), possible);
    auto r = vorltest::Run(kRepair, {"--undo", "--json", dir.path()});
    if (lockFd >= 0) {
      ::close(lockFd);
      lockFd = -1;
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(SchemaViolation(r.out), "") << r.out;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["command"], "undo");
    EXPECT_EQ(j["outcome"], c.outcome);
    EXPECT_EQ(j["reason_code"], c.reason);
    EXPECT_EQ(j["status"], c.status);
    ASSERT_FALSE(r.err.empty());
    std::string last = r.err.substr(0, r.err.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    std::string want = c.err;
    if (!want.starts_with("NOTICE")) want.insert(0, "ERROR wal: could not undo a repair of SEG, ");
    for (size_t p; (p = want.find("SEG")) != std::string::npos;) want.replace(p, 3, seg);
    if (c.err.empty()) {
      // The refusal, then the advice for its cause on a line of its own.
      EXPECT_NE(r.err.find("ERROR wal: could not undo a repair of " + seg), std::string::npos)
          << r.err;
      EXPECT_TRUE(last.starts_with("ERROR wal: the repair is blocked")) << last;
      EXPECT_NE(last.find("pid " + std::to_string(::getpid())), std::string::npos) << last;
      EXPECT_EQ(j["holder_pid"], ::getpid());
    } else {
      EXPECT_EQ(last, want);
    }
    EXPECT_EQ(ReadFile(seg), c.after);
    // The backups stay as they were, and nothing else is left behind.
    if (!backup.empty()) {
      EXPECT_EQ(ReadFile(seg + ".broken"), backup);
    }
    if (!earlier.empty()) {
      EXPECT_EQ(ReadFile(seg + ".broken.1"), earlier);
    }
    for (const auto& name : EntriesOrThrow(dir.path())) EXPECT_TRUE(name.starts_with(kSeg)) << name;
  }
}

// The other two programs: "--" ends their options too, and a directory
// whose name starts with "-" is reached after it.
TEST(Cli, OtherToolsEndOptionsAtDoubleDash) {
  TempDir dir;
  const std::string old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directory("-x");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output: its start
    std::string err;  // standard error, exactly
  };
  const std::string seg = "-x/" + kSeg;
  const std::vector<Case> cases = {
      {kGen,
       {"--version"},
       0,
       "walgen " VORLREPAIR_VERSION "\nLicensed under the Apache License, Version 2.0.\n",
       ""},
      {kGen, {"--records", "3", "--torn", "2", "--", "-x"}, 0, seg + "\n", ""},
      {VORLWAL_BIN, {"check", "--", "-x"}, 1, kSeg + "  ", ""},
      {VORLWAL_BIN, {"dump", "--", seg}, 1, "", ""},
      {VORLWAL_BIN,
       {"check", "--", "-x", "y"},
       64,
       "",
       "vorlwal: check: unexpected argument \"y\": check takes one directory\nTry 'vorlwal check "
       "--help' for more information.\n"},
      {VORLWAL_BIN,
       {"check", "-x"},
       64,
       "",
       "vorlwal: check: unknown option \"-x\"\nTry 'vorlwal check --help' for more information.\n"},
      {kRepair,
       {"-n", "--", "-x"},
       1,
       "",
       "NOTICE wal: would cut " + seg + " to 164 of 244 bytes, backup in " + seg + ".broken\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.program, fmt::join(c.args, " ")));
    auto r = vorltest::Run(c.program, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    if (c.program != VORLWAL_BIN || c.status == 64) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  const auto help = vorltest::Run(VORLWAL_BIN, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"Exit status of check:\n  0 ", "\n  3 ", "64 wrong usage"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  std::filesystem::current_path(old);
}
