// The record's checksum check and the package's start-up step.
//
// The message itself, its encoding and decoding are in record.pb.h; this
// unit adds what the log needs on top: ErrCRCMismatch, which Validate
// returns, and init().
#pragma once

#include "platform/error.h"
#include "wal/walpb/record.pb.h"

namespace walpb {

inline constexpr platform::ErrorDef kCRCMismatch{"walpb: crc mismatch"};
inline constinit const platform::Error ErrCRCMismatch{kCRCMismatch};

// Start-up step of the package: its error values are constant, so it only
// records that it ran.
void init();

}  // namespace walpb
