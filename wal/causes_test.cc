#include "wal/causes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/panic.h"
#include "wal/outcome.h"

namespace wal {
namespace {

// Every fact that a template may name, each written as "<name>".
causeFacts AllFacts() {
  causeFacts f;
  for (const char* n :
       {"dir", "seg",    "entry",  "err",    "what",    "owner", "attribute", "flag",
        "how", "who",    "offset", "length", "present", "at",    "zeros",     "after",
        "why", "backup", "where",  "need",   "free",    "more",  "subs"}) {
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

}  // namespace
}  // namespace wal
