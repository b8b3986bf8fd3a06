// Runs a built program of the project as a child process and collects its
// exit status and standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorltest {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string err;  // standard error
  std::string out;  // standard output
};

struct RunOptions {
  long address_space_limit = 0;  // RLIMIT_AS in bytes, 0 for none
  long file_size_limit = 0;      // RLIMIT_FSIZE in bytes, 0 for none
  std::string stdout_file = {};  // standard output goes there (e.g. /dev/full), not to `out`
  // A child still running after this many seconds is killed by SIGALRM
  // (status 128 + 14); 0 for no limit.
  unsigned time_limit_seconds = 0;
  // Runs the child under these ids (needs root); -1 keeps them. The
  // program runs from a copy when that user cannot reach it where it is.
  long uid = -1;
  long gid = -1;
  long umask = -1;  // the child's umask; -1 keeps this process's
  // Standard error is a pseudo-terminal of `terminal_columns` columns (its
  // output taken byte for byte, no line feed turned into CR LF) instead of
  // a file.
  bool stderr_terminal = false;
  unsigned short terminal_columns = 100;
};

// A path from which the user `uid` with group `gid` can execute `program`:
// the program itself when that user can reach it (a build under a private
// directory is out of reach), else a copy in a fresh world-readable
// directory under the temporary directory, kept until this process exits.
// nullopt, with the reason in `why`, when neither works (e.g. every
// candidate directory is mounted noexec).
std::optional<std::string> ReachableBy(const std::string& program, long uid, long gid,
                                       std::string* why = nullptr);

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opts = {});

// Why the JSON document `doc` is not valid under the JSON Schema (draft 7)
// in the file `schema`, as python3's jsonschema says; empty when it is.
std::string SchemaViolation(const std::string& schema, const std::string& doc);

}  // namespace vorltest
