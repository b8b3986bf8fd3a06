/*
 * Checks the package's start-up and its error values. The start-up test runs init() in the test
 * process and inspects the globals it sets; the death test runs it in child processes to see what
 * really reaches standard error.
 */
#include "raft/raft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/startup.h"

namespace raft {
namespace {

TEST(RaftInitTest, DefaultLoggerAndOrder) {
  init();
  // The second call must change nothing: the list of completed steps below would otherwise hold
  // repeated entries.
  init();
  ASSERT_NE(defaultLogger, nullptr);
  EXPECT_EQ(raftLogger, defaultLogger);
  EXPECT_EQ(defaultLogger->Prefix(), "raft");
  EXPECT_EQ(defaultLogger->Flags(), platform::LineLogger::kDate | platform::LineLogger::kTime);
  EXPECT_FALSE(defaultLogger->debug);
  // The enumerations' step is recorded first because init() runs it before creating the logger.
  EXPECT_THAT(platform::startup::CompletedSteps(), ::testing::ElementsAre("raftpb", "raft"));

  defaultLogger->EnableTimestamps();  // already set: no change
  EXPECT_EQ(defaultLogger->Flags(), 3);
}

TEST(RaftInitDeathTest, DefaultLoggerWritesTaggedLinesToStderr) {
  // "raft", then at once the date, a blank, the time, a blank and the text.
  const char* header = "^raft[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // The child has to exit by itself for the match to count. The pattern ends right after the Info
  // line, so a printed Debug line would fail it.
  EXPECT_EXIT(
      {
        init();
        raftLogger->Info("x", 1);
        raftLogger->Debug("hidden");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), std::string(header) + "INFO: x1\n$");
  EXPECT_EXIT(
      {
        init();
        raftLogger->Fatalf("{}", 1);
      },
      ::testing::ExitedWithCode(1), std::string(header) + "FATAL: 1\n$");
}

TEST(RaftErrorsTest, Texts) {
  struct Case {
    platform::Error err;
    std::string_view text;
  };
  const Case cases[] = {
      {ErrStopped, "raft: stopped"},
      {errNoLeader, "no leader"},
      {ErrCompacted, "requested index is unavailable due to compaction"},
      {ErrSnapOutOfDate, "requested index is older than the existing snapshot"},
      {ErrUnavailable, "requested entry at index is unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    // Each value is compared with all five: equal to itself, unequal to the others.
    for (const Case& d : cases) EXPECT_EQ(c.err == d.err, &c == &d) << c.text << " vs " << d.text;
  }
  // The same text in a newly made error does not make it equal; identity decides.
  EXPECT_NE(ErrStopped, platform::Error::New("raft: stopped"));
}

}  // namespace
}  // namespace raft
