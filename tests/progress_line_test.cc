// The progress line of long work, on the real programs: shown on a terminal
// only, never with --quiet or --json, and gone from what is left on the
// terminal once the work ends. The delay before it shows is set to 0 by the
// option kept for tests, so that a short scan stands for a long one.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/common.h"
#include "tests/run_tool.h"
#include "wal/testing/tempdir.h"

namespace {

using namespace vorltest::e2e;

constexpr unsigned short kColumns = 90;

// Every "\r<line>\x1b[K" that rewrote the progress line, and the text
// without them.
struct Split {
  std::vector<std::string> lines;  // "" for a clearing
  std::string rest;
};
Split SplitProgress(const std::string& err) {
  Split s;
  size_t at = 0;
  for (size_t cr; (cr = err.find('\r', at)) != std::string::npos;) {
    s.rest.append(err, at, cr - at);
    const size_t end = err.find("\x1b[K", cr);
    if (end == std::string::npos) {
      s.rest.append(err, cr, std::string::npos);
      return s;
    }
    s.lines.push_back(err.substr(cr + 1, end - cr - 1));
    at = end + 3;
  }
  s.rest.append(err, at, std::string::npos);
  return s;
}

TEST(ProgressLine, OnATerminalOnlyAndClearedAtTheEnd) {
  struct Case {
    std::string what;
    std::string program;
    std::vector<std::string> args;  // the directory is appended
    bool terminal;
    bool shown;
  };
  const std::string after0 = "--progress-after=0";
  const std::vector<Case> cases = {
      {"check on a terminal", kVorlwal, {"check", "--progress-after", "0"}, true, true},
      {"check into a pipe", kVorlwal, {"check", "--progress-after", "0"}, false, false},
      {"check --quiet", kVorlwal, {"check", "--quiet", "--progress-after", "0"}, true, false},
      {"check --json", kVorlwal, {"check", "--json", "--progress-after", "0"}, true, false},
      {"repair on a terminal", kRepair, {after0}, true, true},
      {"repair into a pipe", kRepair, {after0}, false, false},
      {"repair -q", kRepair, {"-q", after0}, true, false},
      {"repair --json", kRepair, {"--json", after0}, true, false},
      {"dry run on a terminal", kRepair, {"-n", after0}, true, true},
  };
  // Segments of some MiB are read in steps of one, and each step reports.
  const std::regex line(
      R"(\d+(\.\d)? (B|KiB|MiB) of \d+\.\d MiB \(\d+%\), \d+(\.\d)? (B|KiB|MiB|GiB)/s, .*\.wal)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    ASSERT_EQ(vorltest::Run(kGen, {"--segments", "3", "--size", std::to_string(4 << 20), "--torn",
                                   "5", t.path()})
                  .status,
              0);
    TempDir same;  // the same log, run without a terminal, for the text
    ASSERT_EQ(vorltest::Run(kGen, {"--segments", "3", "--size", std::to_string(4 << 20), "--torn",
                                   "5", same.path()})
                  .status,
              0);
    std::vector<std::string> args = c.args;
    args.push_back(t.path());
    auto r = vorltest::Run(c.program, args,
                           {.stderr_terminal = c.terminal, .terminal_columns = kColumns});
    std::vector<std::string> plain = c.args;
    plain.push_back(same.path());
    auto p = vorltest::Run(c.program, plain);
    EXPECT_EQ(r.status, p.status) << r.err;
    const Split s = SplitProgress(r.err);
    // Nothing else changes: the lines, the document and the exit status are
    // those of a run without a terminal.
    auto own = [&](std::string text) {
      for (size_t at; (at = text.find(same.path())) != std::string::npos;) {
        text.replace(at, same.path().size(), t.path());
      }
      return text;
    };
    EXPECT_EQ(s.rest, own(p.err));
    EXPECT_EQ(r.out, own(p.out));
    if (!c.shown) {
      EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
      continue;
    }
    ASSERT_GE(s.lines.size(), 2u) << r.err;
    EXPECT_EQ(s.lines.back(), "") << "the line is not cleared at the end";
    EXPECT_NE(s.lines.front(), "");
    for (const auto& l : s.lines) {
      if (l.empty()) continue;
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      EXPECT_LT(l.size(), kColumns) << l;
    }
    // Every log line begins at the left margin: a progress line is followed
    // by its rewrite or its clearing, never by another line's text.
    for (size_t at = 0; (at = r.err.find("\x1b[K", at)) != std::string::npos; at += 3) {
      const bool cleared = at > 0 && r.err[at - 1] == '\r';
      if (!cleared && at + 3 < r.err.size()) {
        EXPECT_EQ(r.err[at + 3], '\r') << "text follows a progress line at " << at;
      }
    }
  }
}

}  // namespace
