/*
 * Turns each log call that reaches the installed formatter into a record in one shared,
 * mutex-guarded list, which Take hands over and empties.
 */
#include "wal/testing/log_capture.h"

namespace wal::testing {
namespace {

class CaptureFormatter final : public scriv::Formatter {
 public:
  explicit CaptureFormatter(LogCapture& c) : c_(c) {}
  void Flush() override {}
  void Format(std::string_view pkg, scriv::LogLevel level, int /*depth*/,
              const scriv::Entries& entries) override {
    c_.Add(LogRecord{std::string(pkg), level, scriv::JoinedText(entries)});
  }

 private:
  LogCapture& c_;
};

}  // namespace

LogCapture& LogCapture::Install() {
  // Runs once even with concurrent callers; later calls reuse this capture and leave the formatter
  // alone.
  static auto* capture = [] {
    auto* c = new LogCapture();  // lives as long as the formatter that refers to it
    scriv::SetFormatter(std::make_unique<CaptureFormatter>(*c));
    return c;
  }();
  // Discards records left from earlier use, so the caller doesn't see them.
  capture->Take();
  return *capture;
}

std::vector<LogRecord> LogCapture::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  // Reads and empties under one lock, so a concurrent Add is neither lost nor returned twice.
  return std::exchange(records_, {});
}

void LogCapture::Add(LogRecord r) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(r));
}

}  // namespace wal::testing
