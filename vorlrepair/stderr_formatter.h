// The front end's log output: every record that passes its logger's level
// test becomes one line on standard error, "<LEVEL> <package>: <message>".
// The logging facility drops records when no formatter is installed; the
// front end installs this one so that operators see what the repair did.
//
// Messages carry names from the directory, which anyone who may write it
// chooses; the message text is escaped so that no name can end the line,
// start a forged one or send the terminal a control sequence.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "scriv/pkg_logger.h"

namespace vorlrepair {

// `text` with each byte that could act on a terminal or disguise the text
// written as an escape: "\n", "\t", "\r" for those controls, "\\" for a
// backslash, and "\xHH" (lower-case hex) for every other byte below 0x20,
// 0x7f, each byte of a C1 control (U+0080 to U+009F) and each byte that is
// not part of a valid UTF-8 sequence (overlong forms, surrogates, values
// above U+10FFFF, cut-off sequences). Other valid UTF-8 is kept as it is.
std::string escapeForTerminal(std::string_view text);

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
