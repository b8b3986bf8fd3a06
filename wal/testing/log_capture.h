// Captures the records that pass the package loggers' level tests, for
// tests that check what the tool logs. Installing it replaces the
// process-wide formatter for the rest of the test program.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "scriv/pkg_logger.h"

namespace wal::testing {

struct LogRecord {
  std::string pkg;
  scriv::LogLevel level;
  std::string text;
  bool operator==(const LogRecord&) const = default;
};

inline void PrintTo(const LogRecord& r, std::ostream* os) {
  *os << r.pkg << " " << r.level.String() << ": " << r.text;
}

class LogCapture {
 public:
  // Installs the capturing formatter (once per process) and clears it.
  static LogCapture& Install();
  std::vector<LogRecord> Take();
  void Add(LogRecord r);

 private:
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace wal::testing
