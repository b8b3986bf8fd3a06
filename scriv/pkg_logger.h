// The logger of one package.
//
// A PackageLogger is owned by the facility's process-wide state (see
// logmap.h); packages keep a borrowed pointer, usually in a variable plog.
// Each logging operation builds its record, tests it against the threshold
// without the lock and hands what passes to the installed Formatter under
// the lock. The text-building operations build their text before the test;
// Error, Warning, Notice, Info, Debug and Trace hand their values on as
// entries without turning them into text.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/linelog.h"
#include "platform/panic.h"
#include "scriv/logmap.h"

namespace scriv {

class PackageLogger {
 public:
  PackageLogger(std::string pkg_name, LogLevel l) : pkg(std::move(pkg_name)), level(l.value()) {}
  PackageLogger(const PackageLogger&) = delete;
  PackageLogger& operator=(const PackageLogger&) = delete;

  const std::string pkg;
  // Written under the facility's lock, read without it.
  std::atomic<int8_t> level;

  // Whether the threshold is at or above l.
  bool LevelAt(LogLevel l) const { return current() >= l; }

  // Flushes the installed formatter, if any.
  void Flush();

  // The common path of every operation: drops the record unless it is
  // CRITICAL or within the threshold, else calls the formatter with
  // depth + 1.
  void internalLog(int depth, LogLevel inLevel, const Entries& entries);

  template <typename... A>
  void Logf(LogLevel l, fmt::format_string<A...> f, A&&... a) {
    internalLog(kDepth, l, one(fmt::format(f, std::forward<A>(a)...)));
  }
  template <typename... A>
  void Log(LogLevel l, A&&... a) {
    internalLog(kDepth, l, one(joined(std::forward<A>(a)...)));
  }

  template <typename... A>
  void Println(A&&... a) {
    internalLog(kDepth, INFO, one(LineText(platform::MakeValues(std::forward<A>(a)...))));
  }
  template <typename... A>
  void Printf(fmt::format_string<A...> f, A&&... a) {
    internalLog(kDepth, INFO, one(fmt::format(f, std::forward<A>(a)...)));
  }
  template <typename... A>
  void Print(A&&... a) {
    internalLog(kDepth, INFO, one(joined(std::forward<A>(a)...)));
  }

  // Log at CRITICAL, then raise a platform::Panic carrying the text.
  template <typename... A>
  [[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... a) {
    raise(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  [[noreturn]] void Panic(A&&... a) {
    raise(joined(std::forward<A>(a)...));
  }

  // Log at CRITICAL, then end the process at once with status 1: no
  // destructors, no flush.
  template <typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    internalLog(kDepth, CRITICAL, one(fmt::format(f, std::forward<A>(a)...)));
    std::_Exit(1);
  }
  template <typename... A>
  [[noreturn]] void Fatal(A&&... a) {
    internalLog(kDepth, CRITICAL, one(joined(std::forward<A>(a)...)));
    std::_Exit(1);
  }

  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    internalLog(kDepth, ERROR, one(fmt::format(f, std::forward<A>(a)...)));
  }
  template <typename... A>
  void Error(A&&... a) {
    internalLog(kDepth, ERROR, platform::MakeValues(std::forward<A>(a)...));
  }
  template <typename... A>
  void Warningf(fmt::format_string<A...> f, A&&... a) {
    internalLog(kDepth, WARNING, one(fmt::format(f, std::forward<A>(a)...)));
  }
  template <typename... A>
  void Warning(A&&... a) {
    internalLog(kDepth, WARNING, platform::MakeValues(std::forward<A>(a)...));
  }
  template <typename... A>
  void Noticef(fmt::format_string<A...> f, A&&... a) {
    internalLog(kDepth, NOTICE, one(fmt::format(f, std::forward<A>(a)...)));
  }
  template <typename... A>
  void Notice(A&&... a) {
    internalLog(kDepth, NOTICE, platform::MakeValues(std::forward<A>(a)...));
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    internalLog(kDepth, INFO, one(fmt::format(f, std::forward<A>(a)...)));
  }
  template <typename... A>
  void Info(A&&... a) {
    internalLog(kDepth, INFO, platform::MakeValues(std::forward<A>(a)...));
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    internalLog(kDepth, DEBUG, one(fmt::format(f, std::forward<A>(a)...)));
  }
  template <typename... A>
  void Debug(A&&... a) {
    internalLog(kDepth, DEBUG, platform::MakeValues(std::forward<A>(a)...));
  }
  template <typename... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) {
    internalLog(kDepth, TRACE, one(fmt::format(f, std::forward<A>(a)...)));
  }
  template <typename... A>
  void Trace(A&&... a) {
    internalLog(kDepth, TRACE, platform::MakeValues(std::forward<A>(a)...));
  }

 private:
  // The depth every logging operation passes to internalLog.
  static constexpr int kDepth = 3;

  LogLevel current() const { return LogLevel(level.load(std::memory_order_relaxed)); }

  static Entries one(std::string text) { return Entries{Value(std::move(text))}; }

  template <typename... A>
  static std::string joined(A&&... a) {
    return JoinedText(platform::MakeValues(std::forward<A>(a)...));
  }

  [[noreturn]] void raise(const std::string& text);
};

}  // namespace scriv
