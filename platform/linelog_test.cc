/*
 * Checks the exact bytes the loggers write, the number of writes per line, and the text forms of
 * the values. The fixture ties a logger to a writer that records in memory and to a fixed clock
 * and time zone, so whole lines can be compared. Calls that end the process run in a child through
 * EXPECT_EXIT and write to the real standard error, which is where that macro looks for their
 * output.
 */
#include "platform/linelog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace platform {
namespace {

using ::testing::ElementsAre;

// Keeps every write separately, so a test sees how many writes a line took.
class RecordingWriter final : public Writer {
 public:
  Result<size_t> Write(std::span<const std::byte> b) override {
    // Recorded before the failure check, so failed attempts are counted as well.
    writes.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    if (fail) return Fail(fail);
    return b.size();
  }
  std::vector<std::string> writes;
  Error fail;
};

// 2009-11-10 23:04:05 UTC.
constexpr std::time_t kFrozen = 1257894245;

class LineLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger formats local time, so the zone is pinned to make the expected hours hold on any
    // machine; tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::unique_ptr<LineLogger> make(std::string prefix, int flags) {
    auto l = std::make_unique<LineLogger>(out, std::move(prefix), flags);
    l->SetClock([] { return std::chrono::system_clock::from_time_t(kFrozen); });
    return l;
  }
  // Shared with each logger that make builds, so a test can read the writes or set fail after the
  // logger exists.
  std::shared_ptr<RecordingWriter> out = std::make_shared<RecordingWriter>();
};

TEST_F(LineLoggerTest, LineLayoutByFlags) {
  struct Case {
    std::string prefix;
    int flags;
    std::string text;
    std::string line;
  };
  // The prefix is joined to what follows with no blank, so "raft" and "hello" give "rafthello"; a
  // separator has to be part of the prefix, as in "p: ".
  const Case cases[] = {
      {"", 0, "hello", "hello\n"},
      {"raft", 0, "hello", "rafthello\n"},
      {"raft", LineLogger::kDate, "hello", "raft2009/11/10 hello\n"},
      {"raft", LineLogger::kTime, "hello", "raft23:04:05 hello\n"},
      {"raft", LineLogger::kDate | LineLogger::kTime, "hello", "raft2009/11/10 23:04:05 hello\n"},
      {"p: ", LineLogger::kDate | LineLogger::kTime, "x", "p: 2009/11/10 23:04:05 x\n"},
      {"", 0, "ends\n", "ends\n"},  // no second newline
      {"", 0, "", "\n"},
      {"", 0, "two\nlines", "two\nlines\n"},
  };
  for (const Case& c : cases) {
    // All rows share the fixture's writer, so the lines of the previous row must go first.
    out->writes.clear();
    auto l = make(c.prefix, c.flags);
    EXPECT_FALSE(l->Output(1, c.text));
    EXPECT_THAT(out->writes, ElementsAre(c.line)) << c.prefix << " " << c.flags;
  }
}

TEST_F(LineLoggerTest, PrintVariantsAndSettings) {
  auto l = make("", 0);
  // Only 1 and 2 are neighbours without a string between them, so Print yields "a1 2btrue",
  // whereas Println puts a blank everywhere.
  l->Print("a", 1, 2, "b", true);
  l->Println("a", 1, 2, "b");
  l->Printf("{}-{:03}", "n", 7);
  l->SetPrefix("[x] ");
  l->SetFlags(LineLogger::kTime);
  l->Print("z");
  EXPECT_EQ(l->Prefix(), "[x] ");
  EXPECT_EQ(l->Flags(), LineLogger::kTime);
  EXPECT_THAT(out->writes, ElementsAre("a1 2btrue\n", "a 1 2 b\n", "n-007\n", "[x] 23:04:05 z\n"));

  auto other = std::make_shared<RecordingWriter>();
  l->SetOutput(other);
  l->Print("moved");
  // Still the four lines from before the switch: the old writer gets nothing more.
  EXPECT_EQ(out->writes.size(), 4u);
  EXPECT_THAT(other->writes, ElementsAre("[x] 23:04:05 moved\n"));
}

TEST_F(LineLoggerTest, OutputReturnsTheWriteError) {
  out->fail = Error::New("disk on fire");
  Error want = out->fail;
  auto l = make("", 0);
  EXPECT_EQ(l->Output(1, "x"), want);
  l->Print("still returns");  // the print operations ignore it
  // One write from Output and one from Print; both failed, and neither was retried.
  EXPECT_EQ(out->writes.size(), 2u);
}

TEST_F(LineLoggerTest, PanicWritesThenRaisesTheText) {
  auto l = make("", 0);
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {[&] { l->Panic("a", 1); }, "a1"},
      {[&] { l->Panicf("bad {}", 7); }, "bad 7"},
      {[&] { l->Panicln("a", 1); }, "a 1\n"},
  };
  for (const Case& c : cases) {
    out->writes.clear();
    try {
      c.call();
      // Reached only when the call returns instead of throwing.
      ADD_FAILURE() << "no panic for " << c.text;
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.value()), c.text);
    }
    // The panic carries the bare text, but the written line ends in exactly one newline: "a1"
    // becomes "a1\n", while "a 1\n" stays as it is.
    std::string line = c.text.ends_with('\n') ? c.text : c.text + "\n";
    EXPECT_THAT(out->writes, ElementsAre(line));
  }
}

TEST_F(LineLoggerTest, FatalWritesThenExitsWithOne) {
  // A RecordingWriter would not do here: its contents would vanish with the child process.
  auto stderr_logger = [](int flags) {
    return std::make_unique<LineLogger>(std::make_shared<StderrWriter>(), "F ", flags);
  };
  EXPECT_EXIT(stderr_logger(0)->Fatal("gone", 1), ::testing::ExitedWithCode(1), "^F gone1\n$");
  EXPECT_EXIT(stderr_logger(0)->Fatalf("gone {}", 2), ::testing::ExitedWithCode(1), "^F gone 2\n$");
  EXPECT_EXIT(stderr_logger(0)->Fatalln("gone", 3), ::testing::ExitedWithCode(1), "^F gone 3\n$");
}

TEST(ValueTextTest, DefaultFormsAndJoining) {
  EXPECT_EQ(ValueText(ToValue(-5)), "-5");
  // The largest uint64_t shows that unsigned values keep their own alternative; passed through
  // int64_t it would print as -1.
  EXPECT_EQ(ValueText(ToValue(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(ValueText(ToValue(0.5)), "0.5");
  EXPECT_EQ(ValueText(ToValue(1.0)), "1");
  EXPECT_EQ(ValueText(ToValue(false)), "false");
  EXPECT_EQ(ValueText(ToValue(ErrEndOfInput)), "EOF");
  // A null C string becomes an empty string rather than being read.
  EXPECT_EQ(ValueText(ToValue(static_cast<const char*>(nullptr))), "");
  EXPECT_TRUE(std::holds_alternative<int64_t>(ToValue('a')));

  struct Case {
    Values in;
    std::string joined;
    std::string line;
  };
  const Case cases[] = {
      {{}, "", "\n"},
      {MakeValues("a", "b"), "ab", "a b\n"},
      {MakeValues(1, 2), "1 2", "1 2\n"},
      {MakeValues("a", 1, "b"), "a1b", "a 1 b\n"},
      {MakeValues(1, ErrEndOfInput, true), "1 EOF true", "1 EOF true\n"},
      {MakeValues(std::string("x"), std::string_view("y"), 3u), "xy3", "x y 3\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinedText(c.in), c.joined);
    EXPECT_EQ(LineText(c.in), c.line);
  }
}

TEST(StandardLoggerTest, StartsOnStderrWithDateAndTime) {
  LineLogger& l = StandardLogger();
  // Both calls must give the same object, since settings made through one reference have to be
  // seen through the other.
  EXPECT_EQ(&l, &StandardLogger());
  EXPECT_EQ(l.Flags(), LineLogger::kDate | LineLogger::kTime);
  EXPECT_EQ(l.Prefix(), "");
  // SetFlags runs in the child, so this process's shared logger keeps its date and time flags for
  // other tests.
  EXPECT_EXIT(
      {
        StandardLogger().SetFlags(0);
        StandardLogger().Print("to stderr");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^to stderr\n$");
}

}  // namespace
}  // namespace platform
