// The outcome of a look at a WAL directory, as programs read it.
//
// `vorlwal check` and `vorlrepair -n` exit with the outcome's number, and
// every JSON output carries the outcome's name and a reason code beside
// the text. The reason codes are stable: scripts and units act on them, so
// a code is never renamed or reused for another cause.
//
//   clean    0  nothing to repair
//   torn     1  a torn tail that the repair will cut
//   damaged  2  the log's bytes are damaged: restore from a replica
//   blocked  3  something outside the log's bytes stops the repair: fix
//               that cause and run again
#pragma once

#include <optional>
#include <string_view>

#include "recovery/classify.h"
#include "recovery/plan.h"

namespace wal {

enum class outcome { clean = 0, torn = 1, damaged = 2, blocked = 3 };
// "clean", "torn", "damaged", "blocked".
std::string_view outcomeName(outcome o);

// The reason code of a plan: "clean" and "torn-tail" for the two plans
// that change nothing or cut, otherwise the code of its refusal.
std::string_view reasonCode(const repairPlan& p);
// The code of one refusal ("" for refusal::none).
std::string_view reasonCode(refusal why);
// What the plan's refusal (or its verdict) means for the operator.
outcome outcomeOf(const repairPlan& p);
outcome outcomeOf(refusal why);

// Directory-wide reasons, for damage outside the last segment.
inline constexpr std::string_view reasonEarlierDamaged = "earlier-damaged";
inline constexpr std::string_view reasonChainBreak = "chain-break";
inline constexpr std::string_view reasonEarlierUnreadable = "earlier-unreadable";
// A live process writes the last segment or holds a lock on it: the store
// is running, which the check calls healthy unless asked for a stopped one.
inline constexpr std::string_view reasonInUseRunning = "in-use-running";

// The outcome of a whole directory: the plan's for the last segment,
// except that damage before it (firstDamage) makes it damaged whatever
// the plan says, since no repair of the last segment can make the log
// whole then.
outcome outcomeOf(const repairPlan& p, const std::optional<damageAt>& earlier);
std::string_view reasonCode(const repairPlan& p, const std::optional<damageAt>& earlier);

// The same for `vorlwal check`: a running store with nothing else wrong is
// clean ("in-use-running") unless `stopped` asks for the stopped state,
// where it blocks as for the repair.
outcome checkOutcome(const repairPlan& p, const std::optional<damageAt>& earlier, bool stopped);
std::string_view checkReason(const repairPlan& p, const std::optional<damageAt>& earlier,
                             bool stopped);
// Whether the plan refuses only because the store is running.
bool storeRunning(const repairPlan& p);

}  // namespace wal
