// Protocol-buffer utilities of the WAL side. Only its package logger exists
// here; it is filed under the package name "flags".
#pragma once

#include "scriv/pkg_logger.h"

namespace pbutil {

inline scriv::PackageLogger* plog = nullptr;

void init();

}  // namespace pbutil
