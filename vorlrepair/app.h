// The front end: start-up, the argument check and the repair, as a function
// that returns the exit status, so that tests can run it in-process.
#pragma once

namespace vorlrepair {

inline constexpr const char* usageLine = "You must provide a single directory to repair\n";

// Runs the whole tool: 0 when the last segment ended cleanly or has been
// repaired, or after printing the help or the version; 1 for a wrong
// argument count or a failed repair; 2 for a panic.
int run(int argc, const char* const* argv);

}  // namespace vorlrepair
