// Test helpers: a Formatter that keeps every record it is given, installed
// for the life of a RecordingScope (the records belong to the caller), and
// the text of a panic.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/panic.h"
#include "scriv/logmap.h"

namespace scriv::testing {

struct Record {
  std::string pkg;
  LogLevel level;
  int depth;
  Entries entries;
  friend bool operator==(const Record&, const Record&) = default;
};

inline void PrintTo(const Record& r, std::ostream* os) {
  *os << "{pkg \"" << r.pkg << "\", level " << int{r.level.value()} << ", depth " << r.depth
      << ", entries [";
  for (size_t i = 0; i < r.entries.size(); ++i) {
    *os << (i ? ", " : "") << "#" << r.entries[i].index() << " \""
        << platform::ValueText(r.entries[i]) << "\"";
  }
  *os << "]}";
}

struct Recorded {
  std::vector<Record> records;
  int flushes = 0;
};

class RecordingFormatter final : public Formatter {
 public:
  explicit RecordingFormatter(Recorded& out) : out_(out) {}
  void Flush() override { ++out_.flushes; }
  void Format(std::string_view pkg, LogLevel level, int depth, const Entries& entries) override {
    out_.records.push_back(Record{std::string(pkg), level, depth, entries});
  }

 private:
  Recorded& out_;
};

// The value of the platform::Panic that f raises, or "<no panic>".
template <typename F>
std::string PanicText(F&& f) {
  try {
    f();
  } catch (const platform::Panic& p) {
    return p.value();
  }
  return "<no panic>";
}

class [[nodiscard]] RecordingScope {
 public:
  explicit RecordingScope(Recorded& out) {
    SetFormatter(std::make_unique<RecordingFormatter>(out));
  }
  ~RecordingScope() { SetFormatter(nullptr); }
  RecordingScope(const RecordingScope&) = delete;
  RecordingScope& operator=(const RecordingScope&) = delete;
};

}  // namespace scriv::testing
