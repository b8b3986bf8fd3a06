// Plain line loggers and the values they print.
//
// A LineLogger writes each text it is given as one line, in one call of its
// output Writer: the prefix, an optional local date and time, the text and
// a newline. It owns its prefix, flags and lock; it shares its Writer with
// whoever handed it over. StandardLogger() is the process-wide instance
// that library code writes its warnings to; it starts on standard error and
// is never destroyed.
//
// Value is the small closed set of argument kinds that the logging code of
// the system accepts for its "list of values" operations. Their default
// text forms (ValueText):
//   string          the text itself
//   int64, uint64   decimal
//   double          the shortest form that reads back exactly ("1", "0.5",
//                   "1e+21")
//   bool            "true" or "false"
//   Error           its message (empty for no error)
// Only the string alternative counts as a string for the blank rule of
// JoinedText.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/panic.h"

namespace platform {

// A byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of b or fails. Returns the number of bytes written.
  [[nodiscard]] virtual Result<size_t> Write(std::span<const std::byte> b) = 0;
};

// Writes to file descriptor 2, retrying short writes and EINTR.
class StderrWriter final : public Writer {
 public:
  [[nodiscard]] Result<size_t> Write(std::span<const std::byte> b) override;
};

using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Error>;
using Values = std::vector<Value>;

// Converts one argument of a logging call to a Value.
template <typename T>
Value ToValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value> || std::is_same_v<D, Error>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return v == nullptr ? std::string() : std::string(v);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    static_assert(!sizeof(D), "no default text form for this argument type");
  }
}

template <typename... A>
Values MakeValues(A&&... a) {
  Values out;
  out.reserve(sizeof...(A));
  (out.push_back(ToValue(std::forward<A>(a))), ...);
  return out;
}

// The default text form of one value (see the table above).
std::string ValueText(const Value& v);
// The default forms, concatenated, with one blank between two neighbours
// when neither of them is a string.
std::string JoinedText(std::span<const Value> vs);
// The default forms separated by single blanks, then a newline.
std::string LineText(std::span<const Value> vs);

class LineLogger {
 public:
  static constexpr int kDate = 1;  // local date, "2009/01/23 "
  static constexpr int kTime = 2;  // local time, "01:23:23 "

  // The time source; replaceable so tests can freeze the header.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  LineLogger(std::shared_ptr<Writer> out, std::string prefix, int flags);
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;

  // Writes text as one line with one Write and returns the write's error.
  // calldepth counts the frames between the caller and the origin of the
  // line; this logger prints no source location, so it only passes it on.
  Error Output(int calldepth, std::string_view text);

  template <typename... A>
  void Print(A&&... a) {
    (void)Output(2, JoinedText(MakeValues(std::forward<A>(a)...)));
  }
  template <typename... A>
  void Printf(fmt::format_string<A...> f, A&&... a) {
    (void)Output(2, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Println(A&&... a) {
    (void)Output(2, LineText(MakeValues(std::forward<A>(a)...)));
  }

  // Write the line, then end the process at once with status 1.
  template <typename... A>
  [[noreturn]] void Fatal(A&&... a) {
    (void)Output(2, JoinedText(MakeValues(std::forward<A>(a)...)));
    std::_Exit(1);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    (void)Output(2, fmt::format(f, std::forward<A>(a)...));
    std::_Exit(1);
  }
  template <typename... A>
  [[noreturn]] void Fatalln(A&&... a) {
    (void)Output(2, LineText(MakeValues(std::forward<A>(a)...)));
    std::_Exit(1);
  }

  // Write the line, then panic with its text.
  template <typename... A>
  [[noreturn]] void Panic(A&&... a) {
    raise(JoinedText(MakeValues(std::forward<A>(a)...)));
  }
  template <typename... A>
  [[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... a) {
    raise(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  [[noreturn]] void Panicln(A&&... a) {
    raise(LineText(MakeValues(std::forward<A>(a)...)));
  }

  int Flags() const;
  void SetFlags(int flags);
  std::string Prefix() const;
  void SetPrefix(std::string prefix);
  void SetOutput(std::shared_ptr<Writer> out);
  void SetClock(Clock clock);

 private:
  [[noreturn]] void raise(const std::string& text);

  mutable std::mutex mu_;  // guards everything below and makes a line one write
  std::shared_ptr<Writer> out_;
  std::string prefix_;
  int flags_;
  Clock clock_;
};

// The process-wide standard logger: standard error, no prefix, date and
// time. Never destroyed.
LineLogger& StandardLogger();

}  // namespace platform
