/*
 * Pins the exact text that CleanPath and JoinPath return, with tables of inputs and wanted
 * results. A further test feeds CleanPath its own output and expects it back unchanged. The tests
 * share no state, so they can run alone or in any order.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct CleanCase {
  // Views of string literals, which outlive the table; a view of a temporary string would dangle.
  std::string_view in;
  std::string_view want;
};

TEST(CleanPath, Table) {
  // In "a/../../b" the first ".." removes "a"; the second finds no name left to remove and stays,
  // giving "../b".
  const CleanCase cases[] = {
      // Already clean.
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a", "a"},
      {"abc/def", "abc/def"},
      {"/abc/def", "/abc/def"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      // Repeated and trailing slashes.
      {"//", "/"},
      {"///a", "/a"},
      {"//a//b/", "/a/b"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      // "." elements.
      {"./", "."},
      {"./x", "x"},
      {"a/./b/", "a/b"},
      {"/./a", "/a"},
      {"a/.", "a"},
      {"././.", "."},
      {".x/x.", ".x/x."},  // dots inside a name are ordinary characters
      // ".." elements.
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"a/b/../c", "a/c"},
      {"a/b/../../..", ".."},
      {"../a/..", ".."},
      {"../a/../..", "../.."},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"/a/b/../../c/", "/c"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/..", "."},
  };
  for (const auto& c : cases) {
    // A mismatch does not end the loop, so the message names the input that failed.
    EXPECT_EQ(CleanPath(c.in), c.want) << "CleanPath(\"" << c.in << "\")";
  }
}

// Cleaning a clean path changes nothing.
TEST(CleanPath, Idempotent) {
  // The empty path becomes "." on the first pass and must stay "." on the second.
  for (std::string_view p : {"", "a/../..", "//a//b/", "/..", "./x", "a/./b/", "../x/./y/"}) {
    const std::string once = CleanPath(p);
    EXPECT_EQ(CleanPath(once), once) << p;
  }
}

struct JoinCase {
  std::string_view dir;
  std::string_view name;
  std::string_view want;
};

TEST(JoinPath, Table) {
  // A leading '/' in `name` does not discard `dir`: "dir" and "/x.wal" give "dir/x.wal".
  const JoinCase cases[] = {
      {"", "", ""},
      {"", "x.wal", "x.wal"},
      {"", "./x.wal", "x.wal"},
      {"dir", "", "dir"},
      {"dir/", "", "dir"},
      {"dir", "x.wal", "dir/x.wal"},
      {"dir/", "x.wal", "dir/x.wal"},
      {"dir//", "x.wal", "dir/x.wal"},
      {"./dir/./", "x.wal", "dir/x.wal"},
      {".", "x.wal", "x.wal"},
      {"/", "x.wal", "/x.wal"},
      {"/", "", "/"},
      {"/tmp/wal", "x.wal", "/tmp/wal/x.wal"},
      {"a/b", "../x.wal", "a/x.wal"},
      {"..", "x.wal", "../x.wal"},
      {"/..", "x.wal", "/x.wal"},
      {"dir", "/x.wal", "dir/x.wal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want)
        << "JoinPath(\"" << c.dir << "\", \"" << c.name << "\")";
  }
}

}  // namespace
}  // namespace platform
