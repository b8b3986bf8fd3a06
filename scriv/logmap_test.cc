/*
 * Pins down the level texts and their parser, the identity of package loggers, and the parsing and
 * applying of level configurations. The loggers live in process-wide state that outlasts each
 * test, so tests that depend on fresh levels use repository names of their own. Configuration is
 * first tested as pure parsing on a local RepoLogger, then applied to real loggers through a
 * fixture that reads their levels back.
 */
#include "scriv/logmap.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/panic.h"
#include "scriv/pkg_logger.h"
#include "scriv/test_formatter.h"

namespace scriv {
namespace {

using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(LogLevelTest, StringAndChar) {
  struct Case {
    LogLevel level;
    int8_t value;
    std::string_view name, letter;
  };
  const Case cases[] = {
      {CRITICAL, -1, "CRITICAL", "C"}, {ERROR, 0, "ERROR", "E"}, {WARNING, 1, "WARNING", "W"},
      {NOTICE, 2, "NOTICE", "N"},      {INFO, 3, "INFO", "I"},   {DEBUG, 4, "DEBUG", "D"},
      {TRACE, 5, "TRACE", "T"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.level.value(), c.value);
    EXPECT_EQ(c.level.String(), c.name);
    EXPECT_EQ(c.level.Char(), c.letter);
  }
  EXPECT_LT(CRITICAL, ERROR);  // signed: CRITICAL is the most severe
  EXPECT_LT(DEBUG, TRACE);
}

TEST(LogLevelTest, UnknownValuesPanic) {
  // 6 and -2 lie just outside the valid range; 127 and -128 are the ends of int8_t. 127 also shows
  // that the index is computed in int, where adding one gives 128 and does not wrap.
  for (int8_t v : {int8_t{6}, int8_t{-2}, int8_t{127}, int8_t{-128}}) {
    LogLevel l{v};
    EXPECT_EQ(testing::PanicText([&] { (void)l.String(); }), "Unhandled loglevel") << int{v};
    EXPECT_EQ(testing::PanicText([&] { (void)l.Char(); }), "Unhandled loglevel") << int{v};
  }
}

TEST(ParseLevelTest, AcceptsExactlyTheNames) {
  // Every level by its name, its letter and, but for CRITICAL (-1), its
  // value in decimal: what String and Char print parses back.
  int accepted = 0;
  for (int8_t v = CRITICAL.value(); v <= TRACE.value(); v++) {
    const LogLevel level{v};
    std::vector<std::string> texts{std::string(level.String()), std::string(level.Char())};
    if (v >= 0) texts.push_back(std::to_string(v));
    for (const std::string& text : texts) {
      auto [l, err] = ParseLevel(text);
      EXPECT_FALSE(err) << text << ": " << err.message();
      EXPECT_EQ(l, level) << text;
      accepted++;
    }
  }
  // Seven levels with two texts each make 14, and the digits 0 to 5 add 6.
  EXPECT_EQ(accepted, 20);
  // Near misses: wrong case, surrounding blanks, CRITICAL's number, a digit past TRACE, a
  // shortened name and a doubled zero. Matching is on the whole text, so none of them passes.
  for (std::string_view bad : {"info", "-1", "", " INFO", "INFO ", "6", "WARN", "c", "00"}) {
    auto [l, err] = ParseLevel(bad);
    ASSERT_TRUE(err) << "'" << bad << "' accepted";
    EXPECT_EQ(err.message(), "couldn't parse log level " + std::string(bad));
    EXPECT_EQ(l, CRITICAL);
  }
}

TEST(ParseLevelTest, SetKeepsTheValueOnFailure) {
  LogLevel l = NOTICE;
  platform::Error err = l.Set("debug");
  EXPECT_EQ(err.message(), "couldn't parse log level debug");
  // The failed parse itself yields CRITICAL, so this catches a Set that stores before it checks
  // the error.
  EXPECT_EQ(l, NOTICE);
  LogLevel* p = &l;
  // An empty error converts to false, so EXPECT_FALSE here means that Set succeeded.
  EXPECT_FALSE(p->Set("T"));
  EXPECT_EQ(l, TRACE);
}

TEST(NewPackageLoggerTest, OneObjectPerPair) {
  // A repository name per run, so the loggers are new each time.
  static int runs = 0;
  const std::string name = fmt::format("test/identity/{}", runs++);
  PackageLogger* a = NewPackageLogger(name, "wal");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->pkg, "wal");
  EXPECT_EQ(LogLevel(a->level.load()), INFO);

  RepoLogger* repo = GetRepoLogger(name);
  ASSERT_NE(repo, nullptr);
  // Moves the level off its initial INFO, so that a logger recreated or reset by the next request
  // would show.
  repo->SetRepoLogLevel(DEBUG);
  EXPECT_EQ(NewPackageLogger(name, "wal"), a);
  EXPECT_EQ(LogLevel(a->level.load()), DEBUG);  // the second call changes nothing

  // The same package name under another repository is a separate logger, untouched by the DEBUG
  // set above.
  PackageLogger* other = NewPackageLogger(name + "/other", "wal");
  EXPECT_NE(other, a);
  EXPECT_EQ(LogLevel(other->level.load()), INFO);
  EXPECT_EQ(repo->Find("wal"), a);
  EXPECT_EQ(GetRepoLogger(name + "/other")->Find("wal"), other);
}

TEST(NewPackageLoggerTest, EmptyNamesAreNames) {
  PackageLogger* both = NewPackageLogger("", "");
  PackageLogger* pkg_only = NewPackageLogger("", "x");
  PackageLogger* repo_only = NewPackageLogger("x", "");
  EXPECT_NE(both, pkg_only);
  EXPECT_NE(both, repo_only);
  EXPECT_EQ(both->pkg, "");
  EXPECT_EQ(GetRepoLogger("")->Find(""), both);
  EXPECT_EQ(GetRepoLogger("x")->Find(""), repo_only);
  // The lookup must not create the repository it is asked for, or a second run in this process
  // would find it.
  EXPECT_EQ(GetRepoLogger("test/never-made"), nullptr);
}

TEST(RepoLoggerTest, ParseLogLevelConfig) {
  struct Case {
    std::string_view conf;
    LevelConfig want;
  };
  const Case ok[] = {
      {"wal=DEBUG,fileutil=0", {{"wal", DEBUG}, {"fileutil", ERROR}}},
      {"wal=DEBUG, fileutil=0", {{"wal", DEBUG}, {" fileutil", ERROR}}},
      {"=T", {{"", TRACE}}},
      {"*=W", {{"*", WARNING}}},
      {"wal=E,wal=I", {{"wal", INFO}}},  // the later item wins
  };
  // A local object outside the process-wide map: it starts empty, so the size check at the end
  // shows that parsing created no loggers.
  RepoLogger repo;
  for (const Case& c : ok) {
    auto got = repo.ParseLogLevelConfig(c.conf);
    ASSERT_TRUE(got.has_value()) << c.conf << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.conf;
  }

  struct Bad {
    std::string_view conf;
    std::string_view message;
  };
  // The message quotes only the failing item: "wal=I,x==D" reports x==D because the first item
  // parsed. An empty conf and a trailing comma both produce an empty item, so nothing follows the
  // colon. A blank after "=" belongs to the level, which is why that message has two spaces.
  const Bad bad[] = {
      {"", "oddly structured `pkg=level` option: "},
      {"wal=DEBUG,", "oddly structured `pkg=level` option: "},
      {"wal", "oddly structured `pkg=level` option: wal"},
      {"a=b=c", "oddly structured `pkg=level` option: a=b=c"},
      {"wal=I,x==D", "oddly structured `pkg=level` option: x==D"},
      {"wal= DEBUG", "couldn't parse log level  DEBUG"},
      {"wal=debug,a=b=c", "couldn't parse log level debug"},  // the first bad item ends it
      {"wal=", "couldn't parse log level "},
  };
  for (const Bad& c : bad) {
    auto got = repo.ParseLogLevelConfig(c.conf);
    ASSERT_FALSE(got.has_value()) << c.conf;
    EXPECT_EQ(got.error().message(), c.message) << c.conf;
  }
  EXPECT_EQ(repo.Size(), 0u);
}

class RepoLevelsTest : public ::testing::Test {
 protected:
  // A repository of its own per test keeps the process-wide map usable by
  // every test in one run.
  void SetUp() override {
    name = std::string("test/levels/") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // One package is literally named "*". It shows that the wildcard key also matches a logger of
    // that name, which then gets the same level as the rest.
    for (const char* pkg : {"wal", "fileutil", "flags", "*"})
      loggers.push_back(NewPackageLogger(name, pkg));
    repo = GetRepoLogger(name);
    ASSERT_NE(repo, nullptr);
  }
  // Reads the levels back through the borrowed pointers, so a test also notices if an update
  // replaced a logger instead of changing it.
  std::vector<std::pair<std::string, LogLevel>> levels() const {
    std::vector<std::pair<std::string, LogLevel>> out;
    for (PackageLogger* pl : loggers) out.emplace_back(pl->pkg, LogLevel(pl->level.load()));
    return out;
  }
  std::string name;
  std::vector<PackageLogger*> loggers;
  RepoLogger* repo = nullptr;
};

TEST_F(RepoLevelsTest, SetRepoLogLevelSetsAll) {
  repo->SetRepoLogLevel(TRACE);
  EXPECT_THAT(levels(), UnorderedElementsAre(Pair("wal", TRACE), Pair("fileutil", TRACE),
                                             Pair("flags", TRACE), Pair("*", TRACE)));
}

TEST_F(RepoLevelsTest, NamedEntryWinsOverStar) {
  // Both insertion orders, so that one of them visits "wal" before "*".
  for (const LevelConfig& m :
       {LevelConfig{{"*", DEBUG}, {"wal", ERROR}}, LevelConfig{{"wal", ERROR}, {"*", DEBUG}}}) {
    // Resets all four loggers so that the second round cannot pass on levels left by the first.
    repo->SetRepoLogLevel(INFO);
    repo->SetLogLevel(m);
    EXPECT_THAT(levels(), UnorderedElementsAre(Pair("wal", ERROR), Pair("fileutil", DEBUG),
                                               Pair("flags", DEBUG), Pair("*", DEBUG)));
  }
  // Without "*" only the named ones change; unknown names create nothing.
  repo->SetLogLevel({{"flags", CRITICAL}, {"pbutil", TRACE}, {"", TRACE}});
  // "wal" and "fileutil" keep what the last round of the loop gave them, ERROR and DEBUG; only
  // "flags" moves.
  EXPECT_THAT(levels(), UnorderedElementsAre(Pair("wal", ERROR), Pair("fileutil", DEBUG),
                                             Pair("flags", CRITICAL), Pair("*", DEBUG)));
  // Still the four loggers from SetUp: "pbutil" and the empty name matched none and were skipped.
  EXPECT_EQ(repo->Size(), 4u);
  EXPECT_EQ(repo->Find("pbutil"), nullptr);
  EXPECT_EQ(repo->Find(""), nullptr);
}

TEST_F(RepoLevelsTest, ParsedConfigApplies) {
  auto cfg = repo->ParseLogLevelConfig("fileutil=0,wal=DEBUG");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(repo->Size(), 4u);  // parsing touches nothing
  // Takes the parser's result straight to the loggers: the digit 0 arrives as ERROR, and without a
  // "*" entry the two unnamed loggers stay at their initial INFO.
  repo->SetLogLevel(*cfg);
  EXPECT_THAT(levels(), UnorderedElementsAre(Pair("wal", DEBUG), Pair("fileutil", ERROR),
                                             Pair("flags", INFO), Pair("*", INFO)));
}

}  // namespace
}  // namespace scriv
