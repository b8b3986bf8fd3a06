// The exit statuses of vorlwal, shared by its commands. `check` exits with
// the directory's outcome (recovery/outcome.h).
#pragma once

#include <sysexits.h>

namespace vorlwal {

inline constexpr int exitClean = 0;         // nothing to repair
inline constexpr int exitTorn = 1;          // a torn tail that vorlrepair will cut
inline constexpr int exitDamaged = 2;       // the log's bytes are damaged: restore from a replica
inline constexpr int exitBlocked = 3;       // something outside the bytes blocks the repair
inline constexpr int exitUsage = EX_USAGE;  // 64: a wrong command line
inline constexpr int exitSoftware = EX_SOFTWARE;  // 70: an internal failure (a panic)
inline constexpr int exitIOErr = EX_IOERR;        // 74: standard output could not be written

// 73: check --metrics could not write its file.
inline constexpr int exitCantCreate = EX_CANTCREAT;

}  // namespace vorlwal
