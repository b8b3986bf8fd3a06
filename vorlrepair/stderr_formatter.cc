#include "vorlrepair/stderr_formatter.h"

#include <fmt/format.h>

#include "platform/escape.h"

namespace vorlrepair {

void stderrFormatter::Flush() { std::fflush(out_); }

void stderrFormatter::Format(std::string_view pkg, scriv::LogLevel level, int /*depth*/,
                             const scriv::Entries& entries) {
  // A newline the message ends with is escaped too: it may be the end of a
  // name, and the line must show the name as it is.
  const std::string message = platform::escapeForTerminal(scriv::JoinedText(entries));
  std::string line = pkg.empty() ? fmt::format("{}: {}\n", level.String(), message)
                                 : fmt::format("{} {}: {}\n", level.String(), pkg, message);
  // One write per record, so lines never interleave.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace vorlrepair
