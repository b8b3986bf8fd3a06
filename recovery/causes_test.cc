#include "recovery/causes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/panic.h"
#include "recovery/outcome.h"

namespace wal {
namespace {

// Every fact that a template may name, each written as "<name>".
causeFacts AllFacts() {
  causeFacts f;
  for (const char* n : {"dir",   "seg",   "entry",  "err",    "what",   "owner",   "attribute",
                        "flag",  "how",   "who",    "offset", "length", "present", "at",
                        "zeros", "after", "why",    "backup", "where",  "need",    "free",
                        "more",  "subs",  "kernel", "missed", "advice", "was",     "now"}) {
    f.emplace_back(n, fmt::format("<{}>", n));
  }
  return f;
}

// The rows as README.md's table of causes shows them.
std::string TableRow(const causeRow& r) {
  return fmt::format("| `{}` | {} | `{}` | {} |", reasonCode(r.kind),
                     static_cast<int>(outcomeOf(r.kind)), documentedForm(r.message),
                     r.next.empty() ? std::string("(none)") : "`" + documentedForm(r.next) + "`");
}

// Every row renders: its templates name only facts that exist, a refusal
// whose cause is outside the bytes says so and gives a next step, and one
// in the bytes ends with the damage line.
TEST(Causes, EveryRowRendersItsClosingLine) {
  const causeFacts all = AllFacts();
  for (const causeRow& r : causeTable()) {
    SCOPED_TRACE(r.message);
    const std::vector<std::string> lines = renderCause(r.id, all);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), documentedForm(r.message));
    switch (r.close) {
      case closing::none:
        EXPECT_EQ(lines.size(), 1u);
        EXPECT_EQ(r.next, "");
        break;
      case closing::blocked:
        EXPECT_EQ(outcomeOf(r.kind), outcome::blocked);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "the repair is blocked, the log's bytes are not at fault: " +
                                documentedForm(r.next) + ", then run again");
        break;
      case closing::damaged:
      case closing::hidden:
      case closing::readError:
        EXPECT_EQ(outcomeOf(r.kind), outcome::damaged);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[1].starts_with("<seg> ")) << lines[1];
        EXPECT_TRUE(lines[1].ends_with("; " + documentedForm(r.next))) << lines[1];
        break;
    }
  }
  // A template that names a fact not given is a fault of the caller's.
  EXPECT_THROW(renderCause(cause::noSpace, {{"seg", "s"}}), platform::Panic);
}

// README.md's table of causes is this table: the same rows, in the same
// order, with the same reason codes, statuses, messages and next steps.
TEST(Causes, ReadmeTableIsTheCodesTable) {
  std::ifstream in(VORL_README);
  ASSERT_TRUE(in) << VORL_README;
  std::vector<std::string> readme;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "| Reason code | Status | Message | Next step |") {
      inTable = true;
      continue;
    }
    if (!inTable || line.starts_with("|---")) continue;
    if (!line.starts_with("| ")) break;
    readme.push_back(line);
  }
  std::vector<std::string> code;
  for (const causeRow& r : causeTable()) code.push_back(TableRow(r));
  EXPECT_EQ(readme, code) << "README.md's table of causes should read:\n"
                          << fmt::format("{}", fmt::join(code, "\n"));
}

// README.md's table of exit statuses lists, for each status, exactly the
// reason codes that the causes (and the verdicts and the damage before the
// last segment) give it.
TEST(Causes, ReadmeStatusTableHasEveryReasonCode) {
  std::ifstream in(VORL_README);
  ASSERT_TRUE(in) << VORL_README;
  std::map<int, std::set<std::string>> readme;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "| Status | Outcome | Meaning | Reason codes |") {
      inTable = true;
      continue;
    }
    if (!inTable || line.starts_with("|---")) continue;
    if (!line.starts_with("| ")) break;
    const int status = std::atoi(line.c_str() + 2);
    if (status > 3) continue;
    const std::string codes = line.substr(line.rfind(" | ") + 3);
    for (size_t at = 0; (at = codes.find('`', at)) != std::string::npos;) {
      const size_t end = codes.find('`', at + 1);
      readme[status].insert(codes.substr(at + 1, end - at - 1));
      at = end + 1;
    }
  }
  std::map<int, std::set<std::string>> code;
  for (const causeRow& r : causeTable()) {
    code[static_cast<int>(outcomeOf(r.kind))].insert(std::string(reasonCode(r.kind)));
  }
  repairPlan p;
  p.action = verdict::clean;
  code[0].insert(std::string(reasonCode(p)));
  p.action = verdict::cut;
  code[1].insert(std::string(reasonCode(p)));
  for (auto r : {reasonEarlierDamaged, reasonChainBreak, reasonEarlierUnreadable}) {
    code[static_cast<int>(outcome::damaged)].insert(std::string(r));
  }
  // The check's own: a running store with nothing else wrong.
  code[static_cast<int>(outcome::clean)].insert(std::string(reasonInUseRunning));
  EXPECT_EQ(readme, code);
}

}  // namespace
}  // namespace wal
