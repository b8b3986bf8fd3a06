// The vorlwal front end: start-up, the command line and the dispatch to
// `check` and `dump`, as a function that returns the exit status.
//
//   vorlwal check [--json] DIR
//   vorlwal dump [--json] [--from OFFSET] [--limit N] FILE
//
// Exit statuses are in status.h.
#pragma once

namespace vorlwal {

int run(int argc, const char* const* argv);

}  // namespace vorlwal
