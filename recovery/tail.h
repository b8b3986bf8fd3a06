// What the end of a scan really is.
//
// The scan takes a frame whose length runs past the end of the input for a
// torn write, and a frame of zero bytes for a record. Both can be wrong, and
// a stored value (a client's bytes, inside a committed record or the torn
// one) must not be able to decide which. So only evidence that such a value
// cannot forge makes a torn tail damage:
//
//   - Committed frames behind a lying length. A torn write leaves one
//     incomplete frame at the end. The tail is damage when (a) a record
//     continues the chain of the records kept before the cut: the frame
//     taken for torn (or the last complete frame) re-read at a corrected
//     length, or a complete frame whose Crc extends the kept chain over its
//     payload (a value cannot know the chain value); or (b) a complete frame
//     ends exactly at the end of the segment, where a crash, not a value,
//     puts the end. Frames that only chain among themselves inside the bytes
//     the torn frame holds are neither: they are refused on their own, as
//     either a value holding such bytes or a garbled frame hiding committed
//     ones. Nothing unanchored is looked for inside a record that passed its
//     checksum: its bytes are a committed payload.
//   - Zero bytes. A tail of zero bytes (the size reached the disk, the data
//     did not) holds no written record: the store never writes a zero-length
//     frame. Eight or more zero bytes from the end of the last complete frame
//     to the end of the segment are a torn tail; zero bytes followed by any
//     other byte are damage. A last frame that fails and ends in zero bytes
//     from a 512-byte boundary inside it to the end of the segment lost its
//     last sectors: a torn tail too.
//
// judgeTail applies the rules to a scan's result in one pass over the
// tail, reading through a narrow random-access interface and fixed windows:
// its cost is linear in the tail's length and its memory bounded, whatever
// the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "recovery/segment_scan.h"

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
// Neither anchored evidence nor a torn write: frames inside the torn frame's
// bytes that chain among themselves, or more overlapping frames there than
// the judgement keeps track of.
inline constexpr platform::ErrorDef kChainedInTornFrame{
    "wal: frames that chain among themselves lie inside a frame that runs past the end"};
inline constinit const platform::Error errChainedInTornFrame{kChainedInTornFrame};
inline constexpr platform::ErrorDef kTooManyFramesInTornFrame{
    "wal: too many frames overlap inside a frame that runs past the end"};
inline constinit const platform::Error errTooManyFramesInTornFrame{kTooManyFramesInTornFrame};
// How many payload checks (each of a frame that overlaps the judgement's
// position) it follows at once; frames inside a torn frame that need more
// are refused (errTooManyFramesInTornFrame). Bounds its memory.
inline constexpr size_t maxOpenChecks = size_t{1} << 14;

// A frame as the tail rules read it: an 8-byte length and a body that holds
// exactly one record with a type, a Crc and, unless it is a checksum
// record, a payload (Data), in fields the store writes.
struct tailFrame {
  int64_t offset = 0;  // where the frame starts
  int64_t end = 0;     // behind its body
  int64_t type = 0;
  uint32_t crc = 0;
  int64_t dataAt = 0;  // the payload: [dataAt, dataAt + dataLen)
  int64_t dataLen = 0;
};

// The frame at `offset` of a source of `size` bytes, if a whole one lies
// there. Reads a bounded number of bytes, never the payload.
platform::Result<std::optional<tailFrame>> frameAt(byteSource& bytes, int64_t offset, int64_t size);
// Whether `f` continues a chain that stands at `prev`: a checksum record
// carries that value (any value, at 0); a data record's Crc is the chain
// continued over its payload. Reads the payload.
platform::Result<bool> continuesChain(byteSource& bytes, uint32_t prev, const tailFrame& f);
// Whether two frames chain among themselves: `second` begins where `first`
// ends and continues the chain that `first`'s record leaves.
platform::Result<bool> chainsAmongThemselves(byteSource& bytes, const tailFrame& first,
                                             const tailFrame& second);

// What a judgement cost, for tests that bound it: bytes run through the
// CRC, and offsets whose bytes were parsed as a frame's record.
struct tailCost {
  int64_t crcBytes = 0;
  int64_t candidates = 0;
};

// `s` as the tail rules decide it, for a segment of `size` bytes:
//   - a zero tail: err ErrUnexpectedEndOfInput, n (and records) back to the
//     end of the last frame that is not empty, zeroTail the zero bytes from
//     there to the end; isTornTail then holds;
//   - a last frame that fails (a torn body, a checksum mismatch, a record
//     that does not decode) and ends in zero bytes from a 512-byte boundary
//     inside it to the end: err ErrUnexpectedEndOfInput, zeroSuffix that
//     boundary; isTornTail then holds;
//   - a length that runs over committed frames: err errRecordBehindLength
//     (foundAt: the record behind the length, which continues the chain),
//     errFrameBehindLength (foundAt: a complete frame that continues the
//     chain kept before the cut, or follows the last complete frame re-read
//     at a corrected length) or errFramesBehindLength (foundAt: a complete
//     frame that ends exactly at the end of the segment);
//   - inside the torn frame's bytes, two frames that chain among themselves
//     and nothing of the above: err errChainedInTornFrame, foundAt the
//     first; more overlapping frames there than maxOpenChecks follows:
//     errTooManyFramesInTornFrame, foundAt the frame that was one too many;
//   - zero bytes from the end of the last frame that is not empty,
//     followed by other bytes: err errBytesBehindZeros, n and records back
//     to that end, foundAt the first other byte;
//   - a read that fails: err that failure;
//   - otherwise `s` unchanged.
// Reads nothing for a scan that ended in a torn length prefix or a frame
// too large to read, and nothing behind `size`. `cost`, when given, counts
// the work.
scanResult judgeTail(scanResult s, int64_t size, byteSource& bytes, tailCost* cost = nullptr);

// "N zero bytes after the last complete frame": what the messages of both
// tools say of a zero tail.
std::string zeroTailText(int64_t count);
// "the last frame ends in N zero bytes from offset O": what they say of a
// last frame that lost its last sectors.
std::string zeroSuffixText(int64_t count, int64_t from);

}  // namespace wal
