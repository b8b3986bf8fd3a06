// The consensus package's logger interface and its default implementation.
//
// DefaultLogger is a thin layer over a plain line logger: it adds a level
// tag ("INFO: ...") and a debug switch. It shares the line logger it wraps
// (and through it the output writer); it does not go through the logging
// facility of the other packages. The process-wide defaultLogger writes to
// standard error with the prefix "raft", date and time; init() creates it
// and makes it the package's current logger, raftLogger. Neither is ever
// freed.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/linelog.h"

namespace raft {

using Value = platform::Value;

// The twelve virtual operations take their arguments type-erased: a list of
// values, or a format text with its arguments not yet formatted, so an
// implementation can skip formatting altogether. The templates beside them
// are the typed front ends that callers use:
//   l->Infof("applied {} entries", n);  l->Warning("lost", id);
class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debug(std::span<const Value> v) = 0;
  virtual void Debugf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Error(std::span<const Value> v) = 0;
  virtual void Errorf(fmt::string_view format, fmt::format_args args) = 0;
  [[noreturn]] virtual void Fatal(std::span<const Value> v) = 0;
  [[noreturn]] virtual void Fatalf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Info(std::span<const Value> v) = 0;
  virtual void Infof(fmt::string_view format, fmt::format_args args) = 0;
  [[noreturn]] virtual void Panic(std::span<const Value> v) = 0;
  [[noreturn]] virtual void Panicf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Warning(std::span<const Value> v) = 0;
  virtual void Warningf(fmt::string_view format, fmt::format_args args) = 0;

  template <typename... A>
  void Debug(A&&... a) {
    auto v = values(std::forward<A>(a)...);
    Debug(std::span<const Value>(v));
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    Debugf(fmt::string_view(f), fmt::format_args(fmt::make_format_args(a...)));
  }
  template <typename... A>
  void Error(A&&... a) {
    auto v = values(std::forward<A>(a)...);
    Error(std::span<const Value>(v));
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Errorf(fmt::string_view(f), fmt::format_args(fmt::make_format_args(a...)));
  }
  template <typename... A>
  [[noreturn]] void Fatal(A&&... a) {
    auto v = values(std::forward<A>(a)...);
    Fatal(std::span<const Value>(v));
    std::abort();  // an implementation that returns breaks the contract
  }
  template <typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    Fatalf(fmt::string_view(f), fmt::format_args(fmt::make_format_args(a...)));
    std::abort();
  }
  template <typename... A>
  void Info(A&&... a) {
    auto v = values(std::forward<A>(a)...);
    Info(std::span<const Value>(v));
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Infof(fmt::string_view(f), fmt::format_args(fmt::make_format_args(a...)));
  }
  template <typename... A>
  [[noreturn]] void Panic(A&&... a) {
    auto v = values(std::forward<A>(a)...);
    Panic(std::span<const Value>(v));
    std::abort();  // an implementation that returns breaks the contract
  }
  template <typename... A>
  [[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... a) {
    Panicf(fmt::string_view(f), fmt::format_args(fmt::make_format_args(a...)));
    std::abort();
  }
  template <typename... A>
  void Warning(A&&... a) {
    auto v = values(std::forward<A>(a)...);
    Warning(std::span<const Value>(v));
  }
  template <typename... A>
  void Warningf(fmt::format_string<A...> f, A&&... a) {
    Warningf(fmt::string_view(f), fmt::format_args(fmt::make_format_args(a...)));
  }

 private:
  // Calls pass a span so that they reach the virtual, not the template.
  template <typename... A>
  static std::array<Value, sizeof...(A)> values(A&&... a) {
    return {platform::ToValue(std::forward<A>(a))...};
  }
};

class DefaultLogger final : public Logger {
 public:
  explicit DefaultLogger(std::shared_ptr<platform::LineLogger> line, bool debug = false)
      : lineLogger(std::move(line)), debug(debug) {}
  DefaultLogger(const DefaultLogger&) = delete;
  DefaultLogger& operator=(const DefaultLogger&) = delete;

  std::shared_ptr<platform::LineLogger> lineLogger;
  bool debug;  // when false, Debug and Debugf do nothing, not even format

  // Adds the date and time flags to those already set.
  void EnableTimestamps();
  void EnableDebug() { debug = true; }

  using Logger::Debug;
  using Logger::Debugf;
  using Logger::Error;
  using Logger::Errorf;
  using Logger::Fatal;
  using Logger::Fatalf;
  using Logger::Info;
  using Logger::Infof;
  using Logger::Panic;
  using Logger::Panicf;
  using Logger::Warning;
  using Logger::Warningf;

  void Debug(std::span<const Value> v) override;
  void Debugf(fmt::string_view format, fmt::format_args args) override;
  void Error(std::span<const Value> v) override;
  void Errorf(fmt::string_view format, fmt::format_args args) override;
  [[noreturn]] void Fatal(std::span<const Value> v) override;
  [[noreturn]] void Fatalf(fmt::string_view format, fmt::format_args args) override;
  void Info(std::span<const Value> v) override;
  void Infof(fmt::string_view format, fmt::format_args args) override;
  // The text is the list's own form, "[a 1]", with no tag.
  [[noreturn]] void Panic(std::span<const Value> v) override;
  [[noreturn]] void Panicf(fmt::string_view format, fmt::format_args args) override;
  void Warning(std::span<const Value> v) override;
  void Warningf(fmt::string_view format, fmt::format_args args) override;

  // The wrapped line logger's own operations, forwarded unchanged: no tag,
  // no debug test.
  platform::Error Output(int calldepth, std::string_view text) {
    return lineLogger->Output(calldepth, text);
  }
  template <typename... A>
  void Print(A&&... a) {
    lineLogger->Print(std::forward<A>(a)...);
  }
  template <typename... A>
  void Printf(fmt::format_string<A...> f, A&&... a) {
    lineLogger->Printf(f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Println(A&&... a) {
    lineLogger->Println(std::forward<A>(a)...);
  }
  template <typename... A>
  [[noreturn]] void Fatalln(A&&... a) {
    lineLogger->Fatalln(std::forward<A>(a)...);
  }
  template <typename... A>
  [[noreturn]] void Panicln(A&&... a) {
    lineLogger->Panicln(std::forward<A>(a)...);
  }
  int Flags() const { return lineLogger->Flags(); }
  void SetFlags(int flags) { lineLogger->SetFlags(flags); }
  std::string Prefix() const { return lineLogger->Prefix(); }
  void SetPrefix(std::string prefix) { lineLogger->SetPrefix(std::move(prefix)); }
};

// Created by init(); null before.
inline constinit DefaultLogger* defaultLogger = nullptr;
inline constinit Logger* raftLogger = nullptr;

}  // namespace raft
