// Scanning of text against the segment-name pattern "%016x-%016x.wal".
//
// A small formatted-input scanner, written out by hand because the C
// library's scanf is more lenient than the pattern allows (it takes a sign
// and a "0x" prefix). The functions borrow the input for the call and keep
// nothing.
//
// A hexadecimal conversion of width 16 works like this: white space is
// skipped first (the bytes ' ', '\t', '\v', '\f' and '\r'; a '\n' ends the
// scan with an error; no other byte counts as white space), then one or more
// hexadecimal digits of either letter case are read. The skipped white space
// and the digits together take at most 16 bytes, so the value always fits in
// 64 bits and a seventeenth digit is left unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform {

struct HexScan {
  uint64_t value = 0;
  size_t consumed = 0;  // bytes of the input taken, white space included
};

// One width-16 hexadecimal conversion at the start of `in`.
[[nodiscard]] Result<HexScan> ScanHex16(std::string_view in);

// Scans `name` from its start against "%016x-%016x.wal": a conversion, "-",
// a conversion, ".wal". Returns the two numbers (seq, index). Whatever
// follows the first ".wal" is not examined. The error texts are for people
// only.
[[nodiscard]] Result<std::pair<uint64_t, uint64_t>> ScanSegmentName(std::string_view name);

}  // namespace platform
