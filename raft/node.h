// Error values of the consensus node. Process-wide and immutable; compare
// them by identity.
#pragma once

#include "platform/error.h"

namespace raft {

inline constexpr platform::ErrorDef kStopped{"raft: stopped"};
inline constinit const platform::Error ErrStopped{kStopped};

inline constexpr platform::ErrorDef kNoLeader{"no leader"};
inline constinit const platform::Error errNoLeader{kNoLeader};

}  // namespace raft
