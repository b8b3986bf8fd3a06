// Error values compared by identity.
//
// An Error is a cheap handle. Two handles are equal exactly when they refer
// to the same error object: a process-wide value such as ErrEndOfInput is
// one object, and every handle to it compares equal; two errors created
// separately are different even when their texts match. The default handle
// is "no error". Text is for people; programs compare handles.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace platform {

namespace detail {
struct ErrorRep {
  std::string text;
  int sys_errno = 0;
};
}  // namespace detail

// A fixed error object with static storage duration. Process-wide error
// values are declared as `constinit` ErrorDefs so that they exist before
// any code runs and never change.
struct ErrorDef {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  // No error.
  constexpr Error() = default;
  // A handle to a fixed, process-wide error object.
  constexpr Error(const ErrorDef& def) : fixed_(&def) {}  // NOLINT(google-explicit-constructor)

  // A new error object with the given text, distinct from every other.
  static Error New(std::string text);
  // A new error object for a failed system call: "<what>: <strerror(errnum)>".
  static Error FromErrno(std::string_view what, int errnum);

  constexpr bool ok() const { return fixed_ == nullptr && dynamic_ == nullptr; }
  constexpr explicit operator bool() const { return !ok(); }

  // The message; empty for no error.
  std::string_view message() const;
  // The errno of a system-call error, else 0.
  int sys_errno() const { return dynamic_ ? dynamic_->sys_errno : 0; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.fixed_ == b.fixed_ && a.dynamic_ == b.dynamic_;
  }

 private:
  const ErrorDef* fixed_ = nullptr;
  std::shared_ptr<const detail::ErrorRep> dynamic_;
};

// A result value or an error.
template <typename T>
using Result = tl::expected<T, Error>;

// For test output and diagnostics: the message, or "<nil>" for no error.
inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return e ? os << e.message() : os << "<nil>";
}

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// The two end-of-input errors of the input layer. ErrEndOfInput: a read
// found no byte at all. ErrUnexpectedEndOfInput: the input ended inside an
// item that had begun.
inline constexpr ErrorDef kEndOfInput{"EOF"};
inline constexpr ErrorDef kUnexpectedEndOfInput{"unexpected EOF"};
inline constinit const Error ErrEndOfInput{kEndOfInput};
inline constinit const Error ErrUnexpectedEndOfInput{kUnexpectedEndOfInput};

}  // namespace platform

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const platform::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
