// The scan of a segment's frames over its bytes: the verdict that
// scanSegment (repair.h) reaches through the decoder, for the same bytes,
// frame by frame: the same visits, errors, offsets, record counts and
// chain values. fuzz/scan_fuzz.cc holds them to that, over both sources.
//
// One parser reads from either of two sources of bytes:
//   - memory: the segment mapped (or bytes a caller holds), read where
//     they lie;
//   - positional reads (pread) into a buffer of readBufferSize bytes; a
//     frame longer than the buffer is read whole into a buffer of its own
//     size.
// scanFileBytes picks the mapping when the kernel says that most of the
// segment is in the page cache (nothing to wait for, no copy to make), and
// the reads otherwise (the kernel reads ahead for them, and nothing is
// faulted in a page at a time).
//
// A mapped scan runs on the thread that mapped the segment and on no
// other; the process makes no other thread while it runs, and none of the
// threads of vorlwal's parallel check maps anything. Behind the reader the
// mapping's pages are dropped (ReadFile::DropPages) in whole units of
// platform::Mapping::kDropStep (2 MiB), each on a unit boundary, once per
// unit at most: a drop never splits one of the page cache's large folios
// and never has to interrupt another thread that could reach the range.
//
// It leaves the decoder's general interfaces aside (a lock, a virtual
// digest, a read buffer, an Error object per frame): records in the
// layout the writer uses are parsed inline and their payloads checksummed
// where they lie, short ones with the record kept in locals; everything
// else goes through walpb's general parse.
//
// Departure from the decoder: a mapped frame that announces more bytes
// than the process could allocate is simply a torn frame (errFrameTooLarge
// comes only from the buffered source, for a frame that does not fit the
// memory the process may have).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/error.h"
#include "platform/fs.h"
#include "recovery/segment_scan.h"
#include "recovery/tail.h"
#include "wal/decoder.h"

namespace wal {

// The segment became shorter than the size being scanned while it was
// read (another process truncated it): a refusal, never a verdict on the
// bytes.
inline constexpr platform::ErrorDef kSegmentShrank{
    "wal: the segment became shorter while it was read"};
inline constinit const platform::Error errSegmentShrank{kSegmentShrank};

// Scans `seg` as scanSegment scans a decoder over the same bytes.
scanResult scanBytes(std::span<const std::byte> seg, const frameVisitor& visit = {});

// Scans the first `size` bytes of `f` through a mapping of them, however
// the file grows meanwhile. nullopt when the file cannot be mapped. A file
// that shrinks under the scan ends it with errSegmentShrank, at the frame
// where the bytes went missing or at the new end, whichever comes first; a
// page that cannot be read (an I/O error behind the mapping) with a read
// error (errno EIO) naming the offset. `visit` runs while the mapping is
// guarded against that; it must not read past the record it is given.
std::optional<scanResult> scanMapped(platform::ReadFile& f, int64_t size,
                                     const frameVisitor& visit = {});

// Scans the first `size` bytes of `src` read into a buffer of `buffer`
// bytes. Bytes missing before `size` (the file shrank) end the scan with
// errSegmentShrank at the frame that needed them; a failed read with that
// error at the frame, as the decoder reports it.
scanResult scanRead(byteSource& src, int64_t size, const frameVisitor& visit = {},
                    size_t buffer = readBufferSize);

// How a file's bytes may be read: as they are held (mapped when mostly
// cached, else read), or only by positional reads (for threads that scan
// side by side in one process).
enum class readWay { asHeld, pread };

// Whether most of the first `size` bytes of `f` are in the page cache, as
// the kernel counts them; false where it cannot tell.
bool mostlyCached(platform::ReadFile& f, int64_t size);

// Scans the first `size` bytes of `f`, however the file grows meanwhile,
// through a mapping or positional reads as `way` and the page cache say.
scanResult scanFileBytes(platform::ReadFile& f, int64_t size, const frameVisitor& visit,
                         readWay way);

}  // namespace wal
