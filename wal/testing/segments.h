// Small segment fixtures for the WAL tests: the segment names they use,
// the two example frames A and B (payloads "a" and "b", chained from 0) and
// the chain values behind them, checksum records, frames chained on a given
// value, longer chained segments, and helpers to cut and build byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wal::testing {

using Bytes = std::vector<std::byte>;

// Segment names as the store writes them, "<seq>-<index>.wal" in 16 hex
// digits each: kSeg<seq>At<index>.
inline const std::string kSeg0At0 = "0000000000000000-0000000000000000.wal";
inline const std::string kSeg0At1 = "0000000000000000-0000000000000001.wal";
inline const std::string kSeg1At2 = "0000000000000001-0000000000000002.wal";

// Hex digits, blanks ignored: "0B 00 ff" -> {0x0b, 0x00, 0xff}.
Bytes Hex(std::string_view hex);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Cut(const Bytes& b, size_t n);
// A frame: the 8-byte little-endian length of `body`, then `body`.
Bytes Frame(const Bytes& body);

// `count` data records chained from 0, with payloads of 1 to 23 bytes.
struct Built {
  Bytes bytes;
  std::vector<size_t> starts;  // each frame's offset, then the end
};
Built Records(int count);
// XORs `mask` into the 8-byte little-endian length prefix at `at`.
void XorLength(Bytes& b, size_t at, uint64_t mask);

// Type 1, payload 61, Crc 0xC1D04330: 19 bytes.
inline const Bytes& FrameA() {
  static const Bytes b = Hex("0B 00 00 00 00 00 00 00 08 01 10 B0 86 C1 8E 0C 1A 01 61");
  return b;
}
// Type 1, payload 62, Crc 0xE2A22936 (chained behind A): 19 bytes.
inline const Bytes& FrameB() {
  static const Bytes b = Hex("0B 00 00 00 00 00 00 00 08 01 10 B6 D2 88 95 0E 1A 01 62");
  return b;
}

constexpr uint32_t kChainA = 0xC1D04330;   // the chain value after A
constexpr uint32_t kChainAB = 0xE2A22936;  // after A and B

// A checksum record carrying `crc`: 16 bytes for a 5-byte varint.
Bytes Chk(uint32_t crc);
// A data record (type 1) chained from `prev`.
Bytes Next(uint32_t prev, const Bytes& payload);
// A value a client can store: two frames whose checksums chain, from a
// chain value of its choosing.
Bytes Poison(uint32_t from = 0x5eed);
// Frame A, then a frame of 600 payload bytes chained behind it whose bytes
// from offset 512 on never reached the disk: they read as zero.
Bytes LostSectors();

}  // namespace wal::testing
