// The error of a lock that another process holds.
#pragma once

#include "platform/error.h"

namespace fileutil {

inline constexpr platform::ErrorDef kLocked{"file already locked"};
inline constinit const platform::Error ErrLocked{kLocked};

}  // namespace fileutil
