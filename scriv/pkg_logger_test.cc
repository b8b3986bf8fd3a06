#include "scriv/pkg_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "scriv/test_formatter.h"

namespace scriv {
namespace {

using ::testing::ElementsAre;
using testing::PanicText;
using testing::Record;
using testing::Recorded;
using testing::RecordingScope;

// Every logging operation passes depth 3 and the formatter sees one more.
constexpr int kSeen = 4;

// A fresh logger at the given level, under a repository of this test only.
PackageLogger* freshLogger(std::string_view pkg, LogLevel level) {
  // Works only while a test is running, since current_test_info() is null outside one.
  std::string repo =
      std::string("test/pkg/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  PackageLogger* pl = NewPackageLogger(repo, pkg);
  pl->level.store(level.value());
  return pl;
}

TEST(PackageLoggerTest, NewLoggerIsAtInfo) {
  // Built without freshLogger, which stores a level of its own and would hide the default checked
  // here.
  PackageLogger* pl = NewPackageLogger("test/pkg/fresh", "wal");
  struct Case {
    LogLevel at;
    bool want;
  };
  const Case cases[] = {{CRITICAL, true}, {ERROR, true},  {WARNING, true}, {NOTICE, true},
                        {INFO, true},     {DEBUG, false}, {TRACE, false}};
  for (const Case& c : cases) EXPECT_EQ(pl->LevelAt(c.at), c.want) << c.at.String();
}

TEST(PackageLoggerTest, EachOperationsRecord) {
  struct Case {
    std::string name;
    std::function<void(PackageLogger&)> call;
    LogLevel level;
    Entries entries;
  };
  platform::Error disk = platform::Error::New("disk full");
  // Formatting operations deliver one finished text, so 7 under {:03} arrives as the single entry
  // "007". Log and Print put a space only between neighbours that are both not strings: "a", 1, 2,
  // "b" gives "a1 2b". Println puts one between all operands and ends with a newline.
  const Case cases[] = {
      {"Logf", [](PackageLogger& l) { l.Logf(NOTICE, "n={:03}", 7); }, NOTICE, {"n=007"}},
      {"Log", [](PackageLogger& l) { l.Log(WARNING, "a", 1, 2, "b"); }, WARNING, {"a1 2b"}},
      {"Println", [](PackageLogger& l) { l.Println("a", 1, 2, "b"); }, INFO, {"a 1 2 b\n"}},
      {"Printf", [](PackageLogger& l) { l.Printf("{}!", "p"); }, INFO, {"p!"}},
      {"Print", [](PackageLogger& l) { l.Print(1, 2u, true); }, INFO, {"1 2 true"}},
      {"Errorf", [](PackageLogger& l) { l.Errorf("e{}", 1); }, ERROR, {"e1"}},
      {"Warningf", [](PackageLogger& l) { l.Warningf("w{}", 1); }, WARNING, {"w1"}},
      {"Noticef", [](PackageLogger& l) { l.Noticef("n{}", 1); }, NOTICE, {"n1"}},
      {"Infof", [](PackageLogger& l) { l.Infof("i{}", 1); }, INFO, {"i1"}},
      {"Debugf", [](PackageLogger& l) { l.Debugf("d{}", 1); }, DEBUG, {"d1"}},
      {"Tracef", [](PackageLogger& l) { l.Tracef("t{}", 1); }, TRACE, {"t1"}},
      // The value operations hand the values on, not a text.
      {"Error",
       [&](PackageLogger& l) { l.Error("write", 3, disk); },
       ERROR,
       {"write", int64_t{3}, disk}},
      {"Warning", [](PackageLogger& l) { l.Warning(1.5, false); }, WARNING, {1.5, false}},
      {"Notice", [](PackageLogger& l) { l.Notice(uint64_t{9}); }, NOTICE, {uint64_t{9}}},
      {"Info", [](PackageLogger& l) { l.Info(); }, INFO, {}},
      {"Debug", [](PackageLogger& l) { l.Debug("x", "y"); }, DEBUG, {"x", "y"}},
      {"Trace", [](PackageLogger& l) { l.Trace(-1); }, TRACE, {int64_t{-1}}},
  };
  PackageLogger* all = freshLogger("all", TRACE);
  PackageLogger* info = freshLogger("info", INFO);
  for (const Case& c : cases) {
    // Declared outside the inner block because the formatter keeps a reference to it: it must
    // outlive the scope and is still read afterwards.
    Recorded rec;
    {
      RecordingScope scope(rec);
      c.call(*all);
      c.call(*info);
    }
    std::vector<Record> want{{"all", c.level, kSeen, c.entries}};
    // More severe levels have smaller values, so this holds from CRITICAL to INFO. Debugf
    // therefore expects one record, from "all", while Infof expects two, in call order.
    if (c.level <= INFO) want.push_back({"info", c.level, kSeen, c.entries});
    EXPECT_EQ(rec.records, want) << c.name;
  }
}

TEST(PackageLoggerTest, CriticalAlwaysPasses) {
  PackageLogger* pl = freshLogger("crit", CRITICAL);
  Recorded rec;
  RecordingScope scope(rec);
  pl->Errorf("dropped");
  pl->Log(ERROR, "dropped");
  pl->Logf(CRITICAL, "kept {}", 1);
  // Opening the level between the two CRITICAL calls shows that they pass at the strictest setting
  // and at a looser one.
  pl->level.store(INFO.value());
  pl->Log(CRITICAL, "kept", 2);
  EXPECT_THAT(rec.records, ElementsAre(Record{"crit", CRITICAL, kSeen, {"kept 1"}},
                                       Record{"crit", CRITICAL, kSeen, {"kept2"}}));
}

TEST(PackageLoggerTest, PanicLogsThenRaisesTheText) {
  PackageLogger* pl = freshLogger("panic", ERROR);  // below threshold would not matter
  Recorded rec;
  RecordingScope scope(rec);
  EXPECT_EQ(PanicText([&] { pl->Panicf("bad value {}", 7); }), "bad value 7");
  // The raised text and the logged entry must match, spacing included: a space stands between 8
  // and 9 but not after "bad".
  EXPECT_EQ(PanicText([&] { pl->Panic("bad", 8, 9); }), "bad8 9");
  EXPECT_THAT(rec.records, ElementsAre(Record{"panic", CRITICAL, kSeen, {"bad value 7"}},
                                       Record{"panic", CRITICAL, kSeen, {"bad8 9"}}));
}

TEST(PackageLoggerTest, FlushReachesTheFormatter) {
  PackageLogger* pl = freshLogger("flush", INFO);
  pl->Flush();  // nothing installed: no effect
  Recorded rec;
  {
    RecordingScope scope(rec);
    pl->Flush();
    pl->Flush();
  }
  // The scope has ended, so this call no longer reaches rec and the count stays at 2.
  pl->Flush();
  EXPECT_EQ(rec.flushes, 2);
  EXPECT_TRUE(rec.records.empty());
}

TEST(PackageLoggerTest, WithoutFormatterNothingIsWritten) {
  // TRACE lets every level through, so the silence can come only from the absent formatter and not
  // from filtering.
  PackageLogger* pl = freshLogger("quiet", TRACE);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  pl->Logf(CRITICAL, "{}", 1);
  pl->Print("p");
  pl->Println("p");
  pl->Errorf("e");
  pl->Error("e");
  pl->Warning("w");
  pl->Infof("i");
  pl->Debug("d");
  pl->Tracef("t");
  // The panic is raised even though no formatter took the record.
  EXPECT_EQ(PanicText([&] { pl->Panicf("{}", 7); }), "7");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A formatter that shows in the child's stderr what reached it.
class StderrFormatter final : public Formatter {
 public:
  // A flush would add a line that the anchored pattern in the fatal test does not allow.
  void Flush() override { fputs("flushed\n", stderr); }
  void Format(std::string_view pkg, LogLevel level, int depth, const Entries& e) override {
    // The views are copied into strings because %s needs a terminating NUL, which a string_view
    // does not promise.
    fprintf(stderr, "%s %s %d %s\n", std::string(pkg).c_str(), std::string(level.String()).c_str(),
            depth, JoinedText(e).c_str());
  }
};

// The pattern "^$" demands an empty stderr from the child when no formatter is installed. The
// formatter set in the last case exists only in that child, so the parent process needs no
// cleanup.
TEST(PackageLoggerDeathTest, FatalExitsWithOne) {
  EXPECT_EXIT(freshLogger("fatal", INFO)->Fatalf("bye {}", 1), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(freshLogger("fatal", INFO)->Fatal("bye", 2), ::testing::ExitedWithCode(1), "^$");
  // The record reaches the formatter at CRITICAL, even from a logger at
  // CRITICAL; the formatter is not flushed.
  EXPECT_EXIT(
      {
        SetFormatter(std::make_unique<StderrFormatter>());
        freshLogger("fatal", CRITICAL)->Fatalf("bye {}", 3);
      },
      ::testing::ExitedWithCode(1), "^fatal CRITICAL 4 bye 3\n$");
}

}  // namespace
}  // namespace scriv
