/*
 * Appends names to one list in call order, duplicates included.
 */
#include "platform/startup.h"

namespace platform::startup {
namespace {
// Built on first use, so static initialisers can call it.
std::vector<std::string>& steps() {
  static auto* s = new std::vector<std::string>();  // never freed: process-wide
  return *s;
}
}  // namespace

void Completed(std::string_view package) { steps().emplace_back(package); }

const std::vector<std::string>& CompletedSteps() { return steps(); }

}  // namespace platform::startup
