// Runs a built program of the project as a child process and collects its
// exit status and standard error.
#pragma once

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
  // Runs the child under these ids (needs root); -1 keeps them.
  long uid = -1;
  long gid = -1;
  long umask = -1;  // the child's umask; -1 keeps this process's
};

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opts = {});

}  // namespace vorltest
