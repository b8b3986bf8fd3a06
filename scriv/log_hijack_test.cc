/*
 * Exercises packageWriter alone, with the threshold moved by hand, and then as the standard
 * logger's output after init(). A record passes from Write through internalLog to the installed
 * formatter, and what that recorded is compared with the expected records. The last test ends a
 * child process with a fatal standard log line.
 */
#include "scriv/log_hijack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/startup.h"
#include "scriv/test_formatter.h"

namespace scriv {
namespace {

using ::testing::ElementsAre;
using testing::Record;
using testing::Recorded;
using testing::RecordingScope;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

TEST(PackageWriterTest, WritesAtInfoAndAbove) {
  PackageLogger* pl = NewPackageLogger("test/hijack", "writer");
  packageWriter w(pl);
  Recorded rec;
  RecordingScope scope(rec);

  struct Case {
    LogLevel level;
    std::string_view text;
    // Zero does not tell the outcomes apart: an empty line passes at INFO and returns 0, as a
    // dropped one does, so logged is checked separately.
    size_t returned;
    bool logged;
  };
  const Case cases[] = {
      {INFO, "hello\n", 6, true},    {TRACE, "x", 1, true},           {INFO, "", 0, true},
      {NOTICE, "dropped", 0, false}, {CRITICAL, "dropped", 0, false},
  };
  std::vector<Record> want;
  for (const Case& c : cases) {
    pl->level.store(c.level.value());
    auto n = w.Write(bytes(c.text));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.returned) << c.text;
    // Depth 5 into internalLog, one more for the formatter.
    if (c.logged) want.push_back(Record{"writer", INFO, 6, {std::string(c.text)}});
  }
  EXPECT_EQ(rec.records, want);
}

TEST(InitTest, TakesOverTheStandardLogger) {
  init();
  init();  // runs once
  // init() reports the step behind its guard, so the second call must add no further entry.
  const auto& steps = platform::startup::CompletedSteps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "scriv"), 1);

  RepoLogger* repo = GetRepoLogger("log");
  ASSERT_NE(repo, nullptr);
  PackageLogger* pl = repo->Find("");
  ASSERT_NE(pl, nullptr);
  EXPECT_EQ(NewPackageLogger("log", ""), pl);
  EXPECT_TRUE(pl->LevelAt(INFO));

  platform::LineLogger& std_logger = platform::StandardLogger();
  EXPECT_EQ(std_logger.Flags(), 0);
  EXPECT_EQ(std_logger.Prefix(), "");

  // No formatter: written nowhere, and the write does not fail.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(std_logger.Output(1, "library warning"));
  std_logger.Print("more");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // With one, the bare line arrives at the ("log", "") logger.
  Recorded rec;
  {
    RecordingScope scope(rec);
    std_logger.Printf("lib says {}", 1);
  }
  // The newline comes from the standard logger and the writer keeps it.
  EXPECT_THAT(rec.records, ElementsAre(Record{"", INFO, 6, {"lib says 1\n"}}));
}

TEST(InitDeathTest, StandardLogLineBeforeExitIsDropped) {
  // Calling init() here lets the test run alone; after an earlier call the guard returns at once.
  EXPECT_EXIT(
      {
        init();
        platform::StandardLogger().Fatal("last words");
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace scriv
