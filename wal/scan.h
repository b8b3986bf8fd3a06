// The scan of a segment over its bytes in memory: the verdict that
// scanSegment (repair.h) reaches through the decoder, for the same bytes,
// frame by frame: the same visits, errors, offsets, record counts and
// chain values. fuzz/scan_fuzz.cc holds the two to that.
//
// It leaves the decoder's general interfaces aside (a lock, a virtual
// digest, a read buffer, an Error object per frame): records in the
// layout the writer uses are parsed inline and their payloads checksummed
// where they lie, everything else goes through walpb's general parse.
//
// Departure from the decoder: with no body to allocate, a frame that
// announces more bytes than the process could allocate is simply a torn
// frame (errFrameTooLarge never comes from here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/error.h"
#include "platform/fs.h"
#include "wal/repair.h"

namespace wal {

// The segment became shorter than the size being scanned while it was
// mapped (another process truncated it): a refusal, never a verdict on the
// bytes.
inline constexpr platform::ErrorDef kSegmentShrank{
    "wal: the segment became shorter while it was read"};
inline constinit const platform::Error errSegmentShrank{kSegmentShrank};

// Scans `seg` as scanSegment scans a decoder over the same bytes.
scanResult scanBytes(std::span<const std::byte> seg, const frameVisitor& visit = {});

// Scans the first `size` bytes of `f` through a mapping of them, however
// the file grows meanwhile. nullopt when the file cannot be mapped: the
// caller then reads it through a decoder. A file that shrinks under the
// scan ends it with errSegmentShrank, at the frame where the bytes went
// missing or at the new end, whichever comes first; a page that cannot be read (an I/O error behind
// the mapping) with a read error (errno EIO) naming the offset. `visit` runs while the mapping is
// guarded against that; it must not read past the record it is given.
std::optional<scanResult> scanMapped(platform::ReadFile& f, int64_t size,
                                     const frameVisitor& visit = {});

}  // namespace wal
