#include "vorlrepair/stderr_formatter.h"

#include <fmt/format.h>

namespace vorlrepair {

void stderrFormatter::Flush() { std::fflush(out_); }

void stderrFormatter::Format(std::string_view pkg, scriv::LogLevel level, int /*depth*/,
                             const scriv::Entries& entries) {
  std::string line =
      pkg.empty() ? fmt::format("{}: {}", level.String(), scriv::JoinedText(entries))
                  : fmt::format("{} {}: {}", level.String(), pkg, scriv::JoinedText(entries));
  if (!line.ends_with('\n')) line.push_back('\n');
  // One write per record, so lines never interleave.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace vorlrepair
