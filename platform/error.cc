/*
 * Creates errors that own their text and reads the message of either kind; each creation allocates
 * a new ErrorRep, whose address gives the error its identity.
 */
#include "platform/error.h"

#include <cstring>

namespace platform {

Error Error::New(std::string text) {
  Error e;
  e.dynamic_ = std::make_shared<const detail::ErrorRep>(detail::ErrorRep{std::move(text), 0});
  return e;
}

Error Error::FromErrno(std::string_view what, int errnum) {
  Error e;
  e.dynamic_ = std::make_shared<const detail::ErrorRep>(
      detail::ErrorRep{fmt::format("{}: {}", what, std::strerror(errnum)), errnum});
  return e;
}

// The view points into the error object, so text of a created error lasts only while some handle
// holds it.
std::string_view Error::message() const {
  if (fixed_ != nullptr) return fixed_->text;
  if (dynamic_ != nullptr) return dynamic_->text;
  return {};
}

}  // namespace platform
