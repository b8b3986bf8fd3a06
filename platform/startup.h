// Bookkeeping of the start-up steps of the packages.
//
// Every package has an `init()` that runs once: it first calls the init of
// each package it depends on, then creates its own process-wide values,
// then runs its registration step, and last calls Completed(name). The list
// of completed steps is kept so that tests can check the order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::startup {

// Records that the start-up step of `package` has finished.
void Completed(std::string_view package);

// The packages whose start-up has finished, in the order they finished.
const std::vector<std::string>& CompletedSteps();

}  // namespace platform::startup
