// What the end of a scan really is.
//
// The scan takes a frame whose length runs past the end of the input for a
// torn write, and a frame of zero bytes for a record. Both can be wrong:
//
//   - A torn write leaves one incomplete frame at the end; it cannot leave
//     whole, checksummed records behind a length that is too long. When
//     the bytes right behind that frame's length begin with a complete
//     record that continues the chain, or the bytes a cut would remove
//     hold a frame whose record continues it or two consecutive frames
//     whose checksums chain, a length is wrong and committed frames lie
//     behind it: damage, not a torn tail.
//   - A tail of zero bytes (the size reached the disk, the data did not)
//     holds no written record: the store never writes a zero-length frame.
//     Eight or more zero bytes from the end of the last complete frame to
//     the end of the segment are a torn tail; zero bytes followed by any
//     other byte are damage.
//
// judgeTail applies both rules to a scan's result, reading what it needs
// through a narrow random-access interface, so that it serves any scan
// over any kind of file. Memory stays bounded whatever the segment's size:
// the bytes are read through fixed windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error.h"
#include "platform/fs.h"
#include "wal/segment_scan.h"

namespace wal {

// Random access to the bytes of a scanned segment.
class byteSource {
 public:
  virtual ~byteSource() = default;
  // Reads up to dst.size() bytes at `offset`; fewer only where the input
  // ends.
  virtual platform::Result<size_t> ReadAt(int64_t offset, std::span<std::byte> dst) = 0;
};

// Over an open file, through its position: whoever reads the file next
// seeks first.
class fileBytes final : public byteSource {
 public:
  explicit fileBytes(platform::ReadFile& f) : f_(f) {}
  platform::Result<size_t> ReadAt(int64_t offset, std::span<std::byte> dst) override;

 private:
  platform::ReadFile& f_;
};

// Over bytes in memory.
class memoryBytes final : public byteSource {
 public:
  explicit memoryBytes(std::span<const std::byte> b) : b_(b) {}
  platform::Result<size_t> ReadAt(int64_t offset, std::span<std::byte> dst) override;

 private:
  std::span<const std::byte> b_;
};

// The damage that judgeTail finds.
inline constexpr platform::ErrorDef kRecordBehindLength{
    "wal: a complete record follows the length of a frame that runs past the end"};
inline constinit const platform::Error errRecordBehindLength{kRecordBehindLength};
inline constexpr platform::ErrorDef kFrameBehindLength{
    "wal: a committed frame lies behind a frame that runs past the end"};
inline constinit const platform::Error errFrameBehindLength{kFrameBehindLength};
inline constexpr platform::ErrorDef kFramesBehindLength{
    "wal: committed frames lie behind a frame that runs past the end"};
inline constinit const platform::Error errFramesBehindLength{kFramesBehindLength};
inline constexpr platform::ErrorDef kBytesBehindZeros{"wal: other bytes follow zero bytes"};
inline constinit const platform::Error errBytesBehindZeros{kBytesBehindZeros};

// `s` as the tail rules decide it, for a segment of `size` bytes:
//   - a zero tail: err ErrUnexpectedEndOfInput, n (and records) back to the
//     end of the last frame that is not empty, zeroTail the zero bytes from
//     there to the end; isTornTail then holds;
//   - a length that runs over committed frames: err errRecordBehindLength
//     (foundAt: the record right behind the length), errFrameBehindLength
//     (foundAt: a frame further behind whose record continues the chain at
//     `n`) or errFramesBehindLength (foundAt: the first of two frames that
//     chain);
//   - zero bytes from the end of the last frame that is not empty,
//     followed by other bytes: err errBytesBehindZeros, n and records back
//     to that end, foundAt the first other byte;
//   - a read that fails: err that failure;
//   - otherwise `s` unchanged.
// Reads nothing for a scan that ended in a torn length prefix, a checksum
// record mismatch or a frame too large to read, and nothing behind `size`.
scanResult judgeTail(scanResult s, int64_t size, byteSource& bytes);

// "N zero bytes after the last complete frame": what the messages of both
// tools say of a zero tail.
std::string zeroTailText(int64_t count);

}  // namespace wal
