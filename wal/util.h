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

// Opens the segment whose name sorts last, for reading and writing; the
// caller owns it. The file's name is the directory and the segment name
// joined and cleaned. ErrFileNotFound when the directory holds no segment.
[[nodiscard]] platform::Result<std::unique_ptr<platform::File>> openLast(
    const std::string& dirpath, platform::FileSystem& fs = platform::PosixFileSystem());

}  // namespace wal
