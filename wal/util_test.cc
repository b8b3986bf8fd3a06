/*
 * Runs the name parser, the name filter and openLast against tables of names and real directories.
 * Cases that open something build a temporary directory, put entries in it and compare the name or
 * the error that comes back. The fixture starts the package once and installs a log capture before
 * each test, so tests can also check what was logged.
 */
#include "wal/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wal/testing/log_capture.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace wal {
namespace {

using testing::LogCapture;
using testing::LogRecord;
using testing::TempDir;

class UtilTest : public ::testing::Test {
 protected:
  // The package logger is null until init() has run, so this comes before any test of the suite.
  static void SetUpTestSuite() { init(); }
  void SetUp() override { log = &LogCapture::Install(); }
  LogCapture* log = nullptr;
};

TEST_F(UtilTest, ParseWalNameTable) {
  struct Case {
    std::string name;
    bool ok;
    uint64_t seq = 0, index = 0;
  };
  // Each number takes at most 16 hex digits: the 17-digit row fails, while 1-2.wal parses as (1,
  // 2). A leading space is accepted but a leading newline is not.
  const std::vector<Case> cases = {
      {"0000000000000001-0000000000000002.wal", true, 1, 2},
      {"ffffffffffffffff-fffffffffffffffe.wal", true, ~0ull, ~0ull - 1},
      {"1-2.wal", true, 1, 2},
      {"ABC-DEF.wal", true, 0xabc, 0xdef},
      {" 1-2.wal", true, 1, 2},
      {"0000000000000001-0000000000000002.wal.wal", true, 1, 2},
      {"0000000000000001-0000000000000002.wal.broken", false},
      {"0000000000000001-0000000000000002.WAL", false},
      {"al", false},
      {".wal", false},
      {"-1-2.wal", false},
      {"+1-2.wal", false},
      {"0x1-2.wal", false},
      {"g-1.wal", false},
      {"00000000000000001-0000000000000002.wal", false},  // 17 digits
      {"\n1-2.wal", false},
      {"1-2.wax", false},
  };
  for (const auto& c : cases) {
    auto got = parseWalName(c.name);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got->seq, c.seq) << c.name;
      EXPECT_EQ(got->index, c.index) << c.name;
    }
  }
  // x.broken fails the suffix test; x.wal passes it and fails in the scan, so the two errors
  // differ.
  EXPECT_EQ(parseWalName("x.broken").error(), badWalName);
  EXPECT_NE(parseWalName("x.wal").error(), badWalName);
}

TEST_F(UtilTest, CheckWalNamesKeepsOrderAndLogsEachRejectedName) {
  // 0-1.wal stays ahead of 0-0.wal although it sorts after it, which shows that filtering does not
  // sort.
  auto kept = checkWalNames({"b.txt", "0-1.wal", "lost+found", "0-0.wal"});
  EXPECT_EQ(kept, (std::vector<std::string>{"0-1.wal", "0-0.wal"}));
  EXPECT_EQ(log->Take(), (std::vector<LogRecord>{
                             {"wal", scriv::WARNING, "ignored file b.txt in wal"},
                             {"wal", scriv::WARNING, "ignored file lost+found in wal"},
                         }));
  EXPECT_TRUE(checkWalNames({}).empty());
}

void Touch(const std::string& path) { testing::WriteFile(path, {}); }

TEST_F(UtilTest, OpenLastChoosesTheLastNameInByteOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string want;
  };
  // The .wal.broken name would sort last if it were not rejected first. In the third row A-0.wal
  // and a-0.wal both parse to seq 10, and 'a' (0x61) sorts after 'A' (0x41) and '0' (0x30).
  const std::vector<Case> cases = {
      {"greatest seq, then index",
       {"0000000000000001-0000000000000009.wal", "0000000000000002-0000000000000001.wal",
        "0000000000000002-0000000000000003.wal"},
       "0000000000000002-0000000000000003.wal"},
      {"backup beside its segment",
       {"0000000000000000-0000000000000000.wal", "0000000000000000-0000000000000000.wal.broken"},
       "0000000000000000-0000000000000000.wal"},
      {"bytes, not numbers: lower-case hex sorts after upper case and digits",
       {"0000000000000001-0000000000000000.wal", "A-0.wal", "a-0.wal"},
       "a-0.wal"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) Touch(dir / f);
    auto f = openLast(dir.path());
    ASSERT_TRUE(f.has_value()) << c.what << ": " << f.error();
    EXPECT_EQ((*f)->name(), dir / c.want) << c.what;
  }
}

TEST_F(UtilTest, OpenLastFailures) {
  {
    TempDir dir;
    EXPECT_EQ(openLast(dir.path()).error(), ErrFileNotFound);
    EXPECT_TRUE(log->Take().empty());
  }
  {
    TempDir dir;
    Touch(dir / "notes.txt");
    Touch(dir / "0-0.wal.broken");
    EXPECT_EQ(openLast(dir.path()).error(), ErrFileNotFound);
    EXPECT_EQ(log->Take().size(), 2u);
  }
  {
    TempDir dir;
    // A directory that cannot be listed gives the system's error; ErrFileNotFound is for one that
    // was listed and holds no segment.
    EXPECT_EQ(openLast(dir / "missing").error().sys_errno(), ENOENT);
    Touch(dir / "file");
    EXPECT_EQ(openLast(dir / "file").error().sys_errno(), ENOTDIR);
  }
  {
    // A subdirectory with a segment name that sorts last is chosen, and the
    // open fails; no other segment is tried.
    TempDir dir;
    // This file could be opened, so falling back to it would turn the expected error into a
    // success.
    Touch(dir / "0-0.wal");
    ASSERT_EQ(::mkdir((dir / "1-0.wal").c_str(), 0755), 0);
    EXPECT_TRUE(openLast(dir.path()).error().sys_errno() == EISDIR);
  }
}

TEST_F(UtilTest, OpenLastRefusesSymlinksAndNonRegularFiles) {
  TempDir dir;
  Touch(dir / "target");
  Touch(dir / "0-0.wal");
  // The link points at a regular file, so ELOOP comes from the link itself and not from its
  // target.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "1-0.wal").c_str()), 0);
  EXPECT_EQ(openLast(dir.path()).error().sys_errno(), ELOOP);

  TempDir fifo;
  ASSERT_EQ(::mkfifo((fifo / "0-0.wal").c_str(), 0644), 0);
  EXPECT_EQ(openLast(fifo.path()).error(), platform::ErrNotRegularFile);
}

TEST_F(UtilTest, OpenLastRecordsTheCleanedPath) {
  TempDir dir;
  Touch(dir / "0-0.wal");
  EXPECT_EQ((*openLast(dir.path() + "/"))->name(), dir / "0-0.wal");
  EXPECT_EQ((*openLast(dir.path() + "/./"))->name(), dir / "0-0.wal");
  // A directory reached through a symlink still works.
  TempDir links;
  // The recorded name keeps the link's path: cleaning works on the text and does not resolve
  // links.
  ASSERT_EQ(::symlink(dir.path().c_str(), (links / "wal").c_str()), 0);
  EXPECT_EQ((*openLast(links / "wal"))->name(), links / "wal/0-0.wal");
}

}  // namespace
}  // namespace wal
