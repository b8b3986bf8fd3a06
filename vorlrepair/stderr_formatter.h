// The front end's log output: every record that passes its logger's level
// test becomes one line on standard error, "<LEVEL> <package>: <message>".
// The logging facility drops records when no formatter is installed; the
// front end installs this one so that operators see what the repair did.
#pragma once

#include <cstdio>

#include "scriv/pkg_logger.h"

namespace vorlrepair {

class stderrFormatter final : public scriv::Formatter {
 public:
  explicit stderrFormatter(std::FILE* out = stderr) : out_(out) {}
  void Flush() override;
  void Format(std::string_view pkg, scriv::LogLevel level, int depth,
              const scriv::Entries& entries) override;

 private:
  std::FILE* out_;
};

}  // namespace vorlrepair
