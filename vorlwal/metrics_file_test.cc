#include "vorlwal/metrics_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/fault_fs.h"
#include "wal/testing/tempdir.h"

namespace vorlwal {
namespace {

using platform::FsOp;
using wal::testing::EntriesOrEmpty;
using wal::testing::TempDir;

std::string Slurp(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

void Put(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(LabelValue, EscapesWhatTheFormatRequires) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"/var/lib/store/wal", "/var/lib/store/wal"},
      {R"(a\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", "two\\nlines"},
      // Nothing else is escaped: a tab or a carriage return is itself.
      {"tab\there\r", "tab\there\r"},
      // Not UTF-8: one U+FFFD each, as in the JSON.
      {"x\xff\xfey", "x\xef\xbf\xbd\xef\xbf\xbdy"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(labelValue(c.in), c.out) << c.in;
}

TEST(SplitFilePath, DirectoryAndEntry) {
  struct Case {
    std::string path, dir, entry;
  };
  const std::vector<Case> cases = {
      {"m.prom", ".", "m.prom"}, {"/m.prom", "/", "m.prom"}, {"a/b/m.prom", "a/b", "m.prom"},
      {"a/b/", "a/b", ""},       {"a/..", "a", ""},          {".", ".", ""},
  };
  for (const auto& c : cases) {
    const splitPath p = splitFilePath(c.path);
    EXPECT_EQ(p.dir, c.dir) << c.path;
    EXPECT_EQ(p.entry, c.entry) << c.path;
  }
}

// Every failing step leaves FILE as it was and no temporary name behind;
// only a failed flush of the directory comes after the rename.
TEST(WriteMetricsFile, EveryFailureLeavesTheOldFile) {
  struct Case {
    const char* what;
    std::function<void(platform::FaultFileSystem&, const std::string& dir)> rig;
    bool replaced = false;  // FILE holds the new text all the same
    std::string says = {};  // in the error's text
  };
  const std::vector<Case> cases = {
      {"open the directory",
       [](platform::FaultFileSystem& fs, const std::string&) { fs.FailOn(FsOp::kOpenDir); }},
      {"create the file",
       [](platform::FaultFileSystem& fs, const std::string&) { fs.FailOn(FsOp::kCreate); }},
      {"write it",
       [](platform::FaultFileSystem& fs, const std::string&) { fs.FailOn(FsOp::kWrite); }},
      {"flush it",
       [](platform::FaultFileSystem& fs, const std::string&) { fs.FailOn(FsOp::kSync); }},
      {"link it",
       [](platform::FaultFileSystem& fs, const std::string&) { fs.FailOn(FsOp::kLink); }},
      {"every temporary name taken",
       [](platform::FaultFileSystem& fs, const std::string&) {
         for (int i = 1; i <= 16; ++i) fs.FailOn(FsOp::kLink, "", i, platform::ErrExists);
       }},
      {"rename it",
       [](platform::FaultFileSystem& fs, const std::string&) { fs.FailOn(FsOp::kRename); }},
      {"rename it, and the temporary name cannot be removed",
       [](platform::FaultFileSystem& fs, const std::string&) {
         fs.FailOn(FsOp::kRename);
         fs.FailOn(FsOp::kUnlink);
       },
       false, "could not be removed"},
      {"flush the directory",
       [](platform::FaultFileSystem& fs, const std::string&) { fs.FailOn(FsOp::kSyncDir); }, true,
       "was replaced, but the directory could not be flushed"},
  };
  const std::string text = "# HELP x y\n# TYPE x gauge\nx 1\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string file = t / "m.prom";
    Put(file, "old\n");
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    c.rig(fs, t.path());
    const platform::Error err = writeMetricsFile(file, text, fs);
    ASSERT_TRUE(err);
    EXPECT_NE(std::string(err.message()).find(c.says), std::string::npos) << err;
    EXPECT_EQ(Slurp(file), c.replaced ? text : "old\n");
    std::vector<std::string> want = {"m.prom"};
    if (c.says == "could not be removed") {
      // Named in the error, for the operator to remove.
      const auto left = EntriesOrEmpty(t.path());
      ASSERT_EQ(left.size(), 2u);
      EXPECT_NE(std::string(err.message()).find(left[0]), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(EntriesOrEmpty(t.path()), want);
  }
}

TEST(WriteMetricsFile, ShortWritesAndTakenNamesStillGiveTheWholeFile) {
  TempDir t;
  const std::string file = t / "m.prom";
  const std::string text(100000, 'x');
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  fs.ShortWriteOn("m.prom", 10);
  fs.ShortWriteOn("m.prom", 1, 2);
  // A name already taken is never replaced: the next one is tried.
  fs.FailOn(FsOp::kLink, "", 1, platform::ErrExists);
  ASSERT_FALSE(writeMetricsFile(file, text, fs));
  EXPECT_EQ(Slurp(file), text);
  EXPECT_EQ(EntriesOrEmpty(t.path()), std::vector<std::string>{"m.prom"});
  EXPECT_EQ(fs.CallsOf(FsOp::kLink).size(), 2u);
  // The file is flushed before it gets a name, the directory after the
  // rename.
  const auto& calls = fs.calls();
  auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  EXPECT_LT(at("sync " + file), at("link " + fs.CallsOf(FsOp::kLink).back()));
  EXPECT_LT(at("rename " + file), at("syncdir " + t.path()));
  EXPECT_LT(at("syncdir " + t.path()), static_cast<ptrdiff_t>(calls.size()));
}

// A reader that opens FILE again and again while it is rewritten sees one
// whole version or the other, never a part of one: the versions differ in
// length by far more than one write can change at once.
TEST(WriteMetricsFile, AReaderRacingTheWriterNeverSeesAPartialFile) {
  TempDir t;
  const std::string file = t / "m.prom";
  const std::string big = std::string(1 << 20, 'a') + "\n";
  const std::string small = "b\n";
  Put(file, big);
  std::atomic<bool> done{false};
  platform::Error failed;
  std::thread writer([&] {
    for (int i = 0; i < 200 && !failed; ++i) {
      failed = writeMetricsFile(file, i % 2 == 0 ? small : big);
    }
    done = true;
  });
  int reads = 0, partial = 0;
  std::string bad;
  while (!done) {
    const std::string got = Slurp(file);
    ++reads;
    if (got != big && got != small) {
      ++partial;
      bad = got.substr(0, 40);
    }
  }
  writer.join();
  EXPECT_FALSE(failed) << failed;
  EXPECT_GT(reads, 0);
  EXPECT_EQ(partial, 0) << "e.g. " << bad.size() << " bytes: " << bad;
  EXPECT_EQ(Slurp(file), big);
  EXPECT_EQ(EntriesOrEmpty(t.path()), std::vector<std::string>{"m.prom"});
}

}  // namespace
}  // namespace vorlwal
