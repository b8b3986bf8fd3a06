// Error values of the consensus log storage. Process-wide and immutable;
// compare them by identity.
#pragma once

#include "platform/error.h"

namespace raft {

inline constexpr platform::ErrorDef kCompacted{"requested index is unavailable due to compaction"};
inline constinit const platform::Error ErrCompacted{kCompacted};

inline constexpr platform::ErrorDef kSnapOutOfDate{
    "requested index is older than the existing snapshot"};
inline constinit const platform::Error ErrSnapOutOfDate{kSnapOutOfDate};

inline constexpr platform::ErrorDef kUnavailable{"requested entry at index is unavailable"};
inline constinit const platform::Error ErrUnavailable{kUnavailable};

}  // namespace raft
