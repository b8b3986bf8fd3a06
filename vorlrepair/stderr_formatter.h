// The front end's log output: every record that passes its logger's level
// test becomes one line on standard error, "<LEVEL> <package>: <message>".
// The logging facility drops records when no formatter is installed; the
// front end installs this one so that operators see what the repair did.
//
// Messages carry names from the directory, which anyone who may write it
// chooses; the message text is escaped so that no name can end the line,
// start a forged one or send the terminal a control sequence
// (platform/escape.h).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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
