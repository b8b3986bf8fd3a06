// Process-wide values of the write-ahead-log package: its error values,
// package logger and CRC-32C table, created by init() and only read
// afterwards. The metrics live in metrics.h.
#pragma once

#include <cstdint>

#include "pkg/crc/crc.h"
#include "platform/error.h"
#include "scriv/pkg_logger.h"

namespace wal {

// The repository name under which the WAL side registers its package
// loggers; the utility packages use it followed by "/pkg".
inline constexpr std::string_view rootRepo = "vorl";

// The record type of a checksum record: its Crc carries the chain value
// from which the chain restarts.
inline constexpr int64_t checksumType = 4;

inline constexpr platform::ErrorDef kBadWalName{"bad wal name"};
inline constexpr platform::ErrorDef kMetadataConflict{"wal: conflicting metadata found"};
inline constexpr platform::ErrorDef kFileNotFound{"wal: file not found"};
inline constexpr platform::ErrorDef kCRCMismatch{"wal: crc mismatch"};
inline constexpr platform::ErrorDef kSnapshotMismatch{"wal: snapshot mismatch"};
inline constexpr platform::ErrorDef kSnapshotNotFound{"wal: snapshot not found"};

inline constinit const platform::Error badWalName{kBadWalName};
inline constinit const platform::Error ErrMetadataConflict{kMetadataConflict};
inline constinit const platform::Error ErrFileNotFound{kFileNotFound};
inline constinit const platform::Error ErrCRCMismatch{kCRCMismatch};
inline constinit const platform::Error ErrSnapshotMismatch{kSnapshotMismatch};
inline constinit const platform::Error ErrSnapshotNotFound{kSnapshotNotFound};

// Set by init().
inline scriv::PackageLogger* plog = nullptr;
inline const crc::Table* crcTable = nullptr;

// Start-up of the package and of everything it depends on, in order.
void init();

}  // namespace wal
