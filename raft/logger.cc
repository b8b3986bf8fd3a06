#include "raft/logger.h"

#include <cstdlib>

namespace raft {
namespace {

// Makes the caller of a DefaultLogger operation the origin of the line.
constexpr int kCallDepth = 2;

std::string header(std::string_view lvl, std::string_view msg) {
  return fmt::format("{}: {}", lvl, msg);
}

// A list printed as one value: its elements' forms between brackets.
std::string listText(std::span<const Value> v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += platform::ValueText(v[i]);
  }
  out += ']';
  return out;
}

}  // namespace

void DefaultLogger::EnableTimestamps() {
  // Two locked steps, not one: nothing here races with SetFlags.
  SetFlags(Flags() | platform::LineLogger::kDate | platform::LineLogger::kTime);
}

// A failed write is ignored by every tagged operation.

void DefaultLogger::Debug(std::span<const Value> v) {
  if (!debug) return;
  (void)lineLogger->Output(kCallDepth, header("DEBUG", platform::JoinedText(v)));
}

void DefaultLogger::Debugf(fmt::string_view format, fmt::format_args args) {
  if (!debug) return;
  (void)lineLogger->Output(kCallDepth, header("DEBUG", fmt::vformat(format, args)));
}

void DefaultLogger::Info(std::span<const Value> v) {
  (void)lineLogger->Output(kCallDepth, header("INFO", platform::JoinedText(v)));
}

void DefaultLogger::Infof(fmt::string_view format, fmt::format_args args) {
  (void)lineLogger->Output(kCallDepth, header("INFO", fmt::vformat(format, args)));
}

void DefaultLogger::Warning(std::span<const Value> v) {
  (void)lineLogger->Output(kCallDepth, header("WARN", platform::JoinedText(v)));
}

void DefaultLogger::Warningf(fmt::string_view format, fmt::format_args args) {
  (void)lineLogger->Output(kCallDepth, header("WARN", fmt::vformat(format, args)));
}

void DefaultLogger::Error(std::span<const Value> v) {
  (void)lineLogger->Output(kCallDepth, header("ERROR", platform::JoinedText(v)));
}

void DefaultLogger::Errorf(fmt::string_view format, fmt::format_args args) {
  (void)lineLogger->Output(kCallDepth, header("ERROR", fmt::vformat(format, args)));
}

void DefaultLogger::Fatal(std::span<const Value> v) {
  (void)lineLogger->Output(kCallDepth, header("FATAL", platform::JoinedText(v)));
  std::_Exit(1);
}

void DefaultLogger::Fatalf(fmt::string_view format, fmt::format_args args) {
  (void)lineLogger->Output(kCallDepth, header("FATAL", fmt::vformat(format, args)));
  std::_Exit(1);
}

void DefaultLogger::Panic(std::span<const Value> v) {
  // The whole list goes over as one value, hence the brackets.
  lineLogger->Panic(listText(v));
}

void DefaultLogger::Panicf(fmt::string_view format, fmt::format_args args) {
  lineLogger->Panic(fmt::vformat(format, args));
}

}  // namespace raft
