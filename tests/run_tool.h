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
};

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opts = {});

}  // namespace vorltest
