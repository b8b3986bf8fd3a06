// A panic: the system's unrecoverable error. It is a C++ exception so that
// it unwinds the running operations and runs their pending clean-ups. The
// entry point catches it, writes the value to standard error and exits with
// status 2.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& value) : std::runtime_error(value) {}
  const char* value() const noexcept { return what(); }
};

}  // namespace platform
