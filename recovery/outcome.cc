/*
 * Maps a repair plan, and any damage found before the last segment, to an outcome and a reason
 * code. The plan overloads settle clean and cut from the verdict and pass a refusal on to the
 * overloads that take its cause. The overloads with earlier damage let that damage win, and the
 * check functions on top make one exception for a running store. Nothing here keeps state.
 */
#include "recovery/outcome.h"

namespace wal {

std::string_view outcomeName(outcome o) {
  switch (o) {
    case outcome::clean: return "clean";
    case outcome::torn: return "torn";
    case outcome::damaged: return "damaged";
    case outcome::blocked: return "blocked";
  }
  return "?";
}

std::string_view reasonCode(refusal why) {
  switch (why) {
    case refusal::none: return "";
    case refusal::noDirectory: return "no-directory";
    case refusal::noSegment: return "no-segment";
    case refusal::nonCanonical: return "stray-name";
    case refusal::cannotOpen: return "cannot-open";
    case refusal::permission: return "permission";
    case refusal::readOnly: return "read-only";
    case refusal::inUse: return "in-use";
    case refusal::unreadable: return "unreadable";
    case refusal::damaged: return "damaged";
    case refusal::tooLarge: return "too-large";
    case refusal::backup: return "backup-blocked";
    case refusal::noSpace: return "no-space";
    case refusal::noInodes: return "no-inodes";
    case refusal::framesInTornFrame: return "frames-in-torn-frame";
    case refusal::busy: return "busy";
    case refusal::unseen: return "writers-unseen";
    case refusal::changed: return "changed";
  }
  return "?";
}

std::string_view reasonCode(const repairPlan& p) {
  switch (p.action) {
    case verdict::clean: return "clean";
    case verdict::cut: return "torn-tail";
    case verdict::refuse: break;
  }
  // The cause is read only for a refusing plan, so whatever a clean or cut plan holds in why has
  // no effect.
  return reasonCode(p.why);
}

outcome outcomeOf(refusal why) {
  switch (why) {
    // The bytes cannot be made whole by a cut, or cannot be read at all.
    case refusal::damaged:
    case refusal::framesInTornFrame:
    case refusal::unreadable: return outcome::damaged;
    // A refusal without a cause counts as blocked (3), so it cannot pass for clean (0).
    case refusal::none:
    case refusal::noDirectory:
    case refusal::noSegment:
    case refusal::nonCanonical:
    case refusal::cannotOpen:
    case refusal::permission:
    case refusal::readOnly:
    case refusal::inUse:
    case refusal::tooLarge:
    case refusal::backup:
    case refusal::noSpace:
    case refusal::noInodes:
    case refusal::busy:
    case refusal::unseen:
    case refusal::changed: return outcome::blocked;
  }
  return outcome::blocked;
}

outcome outcomeOf(const repairPlan& p) {
  switch (p.action) {
    case verdict::clean: return outcome::clean;
    case verdict::cut: return outcome::torn;
    case verdict::refuse: break;
  }
  return outcomeOf(p.why);
}

outcome outcomeOf(const repairPlan& p, const std::optional<damageAt>& earlier) {
  // Earlier damage wins even over a clean plan: the result is then damaged (2), not 0.
  return earlier ? outcome::damaged : outcomeOf(p);
}

std::string_view reasonCode(const repairPlan& p, const std::optional<damageAt>& earlier) {
  if (!earlier) return reasonCode(p);
  // Tested first, so a chain break that is also unreadable reports chain-break.
  if (earlier->chainBreak) return reasonChainBreak;
  return earlier->unreadable ? reasonEarlierUnreadable : reasonEarlierDamaged;
}

bool storeRunning(const repairPlan& p) {
  // An inUse refusal with running unset stays blocked, with the code in-use.
  return p.action == verdict::refuse && p.why == refusal::inUse && p.running;
}

outcome checkOutcome(const repairPlan& p, const std::optional<damageAt>& earlier, bool stopped) {
  // With inUse, running set and no earlier damage, stopped false gives clean (0) and stopped true
  // gives blocked (3).
  if (!earlier && !stopped && storeRunning(p)) return outcome::clean;
  return outcomeOf(p, earlier);
}

std::string_view checkReason(const repairPlan& p, const std::optional<damageAt>& earlier,
                             bool stopped) {
  // Must be the same condition as in checkOutcome, or a clean outcome could carry the code in-use.
  if (!earlier && !stopped && storeRunning(p)) return reasonInUseRunning;
  return reasonCode(p, earlier);
}

}  // namespace wal
