/*
 * Checks the default logger from its public calls down to the bytes written. The fixture wires a
 * DefaultLogger to a line logger with a frozen clock and a writer that records each write, so
 * tests compare whole lines, prefix and time included. Calls through a Logger reference go by the
 * typed templates to the type-erased virtuals, as other callers' do. Fatal operations end the
 * process, so they run in death tests against real standard error.
 */
#include "raft/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

namespace {

// Counts how often it is formatted, so a test can tell that no text was
// built.
struct Counted {
  // A pointer, so that copies of the argument all add to the test's one counter.
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  template <typename Ctx>
  auto format(const Counted& c, Ctx& ctx) const {
    // Counting comes before printing, so the first formatting prints 1; that is why the debug test
    // expects "n=1".
    ++*c.formatted;
    return fmt::formatter<int>::format(*c.formatted, ctx);
  }
};

namespace raft {
namespace {

using ::testing::ElementsAre;
using LL = platform::LineLogger;

class CapturingWriter final : public platform::Writer {
 public:
  platform::Result<size_t> Write(std::span<const std::byte> b) override {
    // The line is recorded even when the write is about to fail, so a test can see that a failed
    // write was attempted.
    lines.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    if (fail) return platform::Fail(fail);
    return b.size();
  }
  std::vector<std::string> lines;
  platform::Error fail;
};

// 2009-11-10 23:04:05 UTC.
constexpr std::time_t kFrozen = 1257894245;

class DefaultLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line logger prints calendar time; fixing the zone keeps the expected 23:04:05 the same
    // on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    auto line = std::make_shared<LL>(out, "raft", LL::kDate | LL::kTime);
    line->SetClock([] { return std::chrono::system_clock::from_time_t(kFrozen); });
    logger = std::make_unique<DefaultLogger>(line);
  }
  std::shared_ptr<CapturingWriter> out = std::make_shared<CapturingWriter>();
  std::unique_ptr<DefaultLogger> logger;
};

TEST_F(DefaultLoggerTest, TaggedLines) {
  struct Case {
    std::function<void(Logger&)> call;
    std::string line;
  };
  // The list forms put a blank only between two neighbours that are both not strings: "x", 1, 2
  // gives "x1 2", and 1.5, true gives "1.5 true". An empty list still writes the tag and its
  // blank.
  const Case cases[] = {
      {[](Logger& l) { l.Info("x", 1, 2); }, "INFO: x1 2"},
      {[](Logger& l) { l.Infof("applied {} entries", 3); }, "INFO: applied 3 entries"},
      {[](Logger& l) { l.Warning("lost", platform::ErrEndOfInput); }, "WARN: lostEOF"},
      {[](Logger& l) { l.Warningf("{:#x}", 255); }, "WARN: 0xff"},
      {[](Logger& l) { l.Error(1.5, true); }, "ERROR: 1.5 true"},
      {[](Logger& l) { l.Errorf("e"); }, "ERROR: e"},
      {[](Logger& l) { l.Info(); }, "INFO: "},
  };
  for (const Case& c : cases) {
    out->lines.clear();
    c.call(*logger);
    EXPECT_THAT(out->lines, ElementsAre("raft2009/11/10 23:04:05 " + c.line + "\n"));
  }
}

TEST_F(DefaultLoggerTest, DebugIsSwitchedAndSkipsFormatting) {
  int formatted = 0;
  Logger& l = *logger;
  // The count must stay 0 here: the format arguments travel unformatted to the virtual, which
  // returns on the debug switch before fmt sees them.
  l.Debugf("{}", Counted{&formatted});
  l.Debug("quiet", 1);
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(out->lines.empty());

  logger->EnableDebug();
  l.Debugf("n={}", Counted{&formatted});
  l.Debug("loud", 1);
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(out->lines, ElementsAre("raft2009/11/10 23:04:05 DEBUG: n=1\n",
                                      "raft2009/11/10 23:04:05 DEBUG: loud1\n"));
}

// Panic passes its whole list as one bracketed value, while Panicln joins the operands and ends
// them with a newline. That newline is part of the panic's text but is not doubled in the written
// line. Each text is also written before the throw.
TEST_F(DefaultLoggerTest, PanicTextsCarryNoTag) {
  auto panic_text = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const platform::Panic& p) {
      return p.value();
    }
    return "<no panic>";
  };
  Logger& l = *logger;
  EXPECT_EQ(panic_text([&] { l.Panic("a", 1); }), "[a 1]");
  EXPECT_EQ(panic_text([&] { l.Panic(); }), "[]");
  EXPECT_EQ(panic_text([&] { l.Panicf("index {} out of range", 7); }), "index 7 out of range");
  EXPECT_EQ(panic_text([&] { logger->Panicln("a", 1); }), "a 1\n");
  EXPECT_THAT(out->lines,
              ElementsAre("raft2009/11/10 23:04:05 [a 1]\n", "raft2009/11/10 23:04:05 []\n",
                          "raft2009/11/10 23:04:05 index 7 out of range\n",
                          "raft2009/11/10 23:04:05 a 1\n"));
}

TEST_F(DefaultLoggerTest, ForwardedOperations) {
  logger->SetPrefix("r ");
  logger->SetFlags(0);
  EXPECT_EQ(logger->Prefix(), "r ");
  EXPECT_EQ(logger->Flags(), 0);
  EXPECT_FALSE(logger->Output(2, "raw"));
  logger->Print("a", 1, 2);
  logger->Printf("{}-{}", 1, 2);
  logger->Println("a", 1);
  // With the flags at 0 nothing stands between prefix and text, and the missing final newline is
  // added, but Println's own is not doubled.
  EXPECT_THAT(out->lines, ElementsAre("r raw\n", "r a1 2\n", "r 1-2\n", "r a 1\n"));

  logger->EnableTimestamps();
  EXPECT_EQ(logger->Flags(), LL::kDate | LL::kTime);
  logger->SetFlags(LL::kTime);
  logger->EnableTimestamps();  // adds to what is set
  EXPECT_EQ(logger->Flags(), LL::kDate | LL::kTime);

  // Only Output reports a failed write; the tagged operations go on.
  out->fail = platform::Error::New("no space");
  platform::Error want = out->fail;
  EXPECT_EQ(logger->Output(2, "x"), want);
  logger->Info("ignored");
  // Four lines from above plus the two failed writes, "x" and "ignored", which the writer recorded
  // before failing.
  EXPECT_EQ(out->lines.size(), 6u);
}

// Each statement runs in a child process, whose exit code and standard error are matched. The
// anchors at both ends prove that one line, and nothing else, was written.
TEST(DefaultLoggerDeathTest, FatalWritesThenExitsWithOne) {
  auto stderr_logger = [] {
    return std::make_unique<DefaultLogger>(
        std::make_shared<LL>(std::make_shared<platform::StderrWriter>(), "raft", 0));
  };
  EXPECT_EXIT(stderr_logger()->Fatalf("{}", 1), ::testing::ExitedWithCode(1), "^raftFATAL: 1\n$");
  EXPECT_EXIT(stderr_logger()->Fatal("a", 1), ::testing::ExitedWithCode(1), "^raftFATAL: a1\n$");
  EXPECT_EXIT(stderr_logger()->Fatalln("a", 1), ::testing::ExitedWithCode(1), "^rafta 1\n$");
}

}  // namespace
}  // namespace raft
