// Segment file names and the selection of the last segment.
//
// A segment's canonical name is "%016x-%016x.wal" of two numbers, seq and
// index. Segments are ordered by the bytes of their names; for canonical
// names that is the order of seq, then index. The parsed numbers never take
// part in the ordering: a name only has to parse to count as a segment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"

namespace wal {

struct walName {
  uint64_t seq = 0;
  uint64_t index = 0;
};

// No error means `str` is a segment name. badWalName when it does not end
// with ".wal"; the scan's error when it does not match the pattern.
[[nodiscard]] platform::Result<walName> parseWalName(std::string_view str);

// The names that are segment names, in their given order. Each rejected
// name is logged at WARNING as "ignored file <name> in wal".
std::vector<std::string> checkWalNames(const std::vector<std::string>& names);

// Whether `name` is exactly what "%016x-%016x.wal" makes of the numbers it
// parses to. The name test above accepts more (fewer digits, upper case,
// white space, anything between the first ".wal" and the ".wal" that the
// name ends with); only a canonical name is one the store itself wrote.
bool isCanonicalWalName(std::string_view name);

// The path that names the entry `name` of directory `dir` in messages:
// the two joined and cleaned, except when `dir` has a ".." element. Then
// cleaning could name another file than the one reached through `dir`
// (when an element before the ".." is a symbolic link), so the two are
// only joined.
std::string segmentPath(std::string_view dir, std::string_view name);

// Opens the segment whose name sorts last, for reading and writing; the
// caller owns it. The file's name is segmentPath of the directory and the
// segment name. ErrFileNotFound when the directory holds no segment.
[[nodiscard]] platform::Result<std::unique_ptr<platform::WriteFile>> openLast(
    const std::string& dirpath, platform::FileSystem& fs = platform::PosixFileSystem());

// The sizes of the segments in `dirpath` as a listing shows them now, all
// together and the last one's; zeros for what cannot be read. For the
// progress line only: nothing is decided by them, and nothing is logged.
struct segmentSizes {
  int64_t all = 0;
  int64_t last = 0;
  std::string lastName;
};
segmentSizes measureSegments(const std::string& dirpath,
                             platform::FileSystem& fs = platform::PosixFileSystem());

}  // namespace wal
