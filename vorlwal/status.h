// The exit statuses of vorlwal, shared by its commands.
#pragma once

#include <sysexits.h>

namespace vorlwal {

inline constexpr int exitClean = 0;    // everything read ended cleanly
inline constexpr int exitTorn = 1;     // only the last segment is torn, and the repair would cut it
inline constexpr int exitDamaged = 2;  // anything else: damage, a read failure, no segment
inline constexpr int exitUsage = EX_USAGE;        // 64: a wrong command line
inline constexpr int exitSoftware = EX_SOFTWARE;  // 70: an internal failure (a panic)
inline constexpr int exitIOErr = EX_IOERR;        // 74: standard output could not be written

}  // namespace vorlwal
