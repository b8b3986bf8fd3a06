// What a damaged log still holds: the reading of a whole WAL directory on
// past damage, for `vorlwal dump --salvage`.
//
// Each segment is scanned as the check scans it (segment_scan.h, with the
// tail rules). Where a scan stops on anything but a clean end, or a torn
// tail at the very end of the log, the bytes behind the stop are searched
// for frames whose records chain among themselves: a complete frame in the
// layout the store writes, followed by one whose Crc is the CRC-32C of its
// Data continued from the first one's Crc (a checksum record: whose Crc is
// the first one's), or, for a frame that ends its segment, by the next
// segment's first record. That is the evidence the tail rules take for
// committed frames. From such a start the frames are read on, each checked
// against the chain, until the segment ends or the chain breaks again,
// where the search begins anew.
//
// A frame found so is evidence, not a log: its chain starts at a frame
// whose own Crc nothing before it confirms, and a client's payload can
// hold bytes that look like such frames. Every frame behind the first
// damage is marked with that damage and with the start of its chain.
// Nothing here writes: the segments are opened for reading only. Each is
// read whole into memory; behind damage the next one too, for its first
// record.
//
// The search is linear in the bytes: each candidate start costs a bounded
// parse of two frame headers and records, and the CRC of the second one's
// Data is not computed over its bytes but from CRCs kept at fixed steps
// through the segment, moved over the bytes in between by multiplication
// in GF(2) (pkg/crc/gf2.h), so that no byte is checksummed again for each
// of the many candidates that a crafted segment can offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "recovery/classify.h"
#include "recovery/segment_scan.h"

namespace wal {

// A place in the log: the segment (an index into the names) and an offset
// in it.
struct logPlace {
  size_t segment = 0;
  int64_t offset = 0;
  bool operator==(const logPlace&) const = default;
};

// What is known of a frame read behind the first damage.
struct salvageMark {
  logPlace damage;      // the damage that the frame comes after (the latest one)
  logPlace chainStart;  // the frame that its chain starts from, unverified
  bool operator==(const salvageMark&) const = default;
};

// Where reading stopped, and where it went on.
struct salvageDamage {
  logPlace at;
  std::string what;  // in words
  // The bytes from `at` to where reading went on in the same segment, or
  // to the segment's end when nothing there chained.
  int64_t skipped = 0;
  std::optional<int64_t> resumedAt;  // where chained frames begin in that segment
};

struct salvageSegment {
  std::string name;
  std::string path;
  std::optional<int64_t> size;  // absent when it could not be measured
};

struct salvageReport {
  std::vector<salvageSegment> segments;  // in name order
  std::vector<salvageDamage> damage;     // in log order
  int64_t before = 0;                    // frames read before the first damage
  int64_t after = 0;                     // frames found behind it
  int64_t skipped = 0;                   // bytes of all damage
  bool torn = false;                     // the log ends in a torn tail
};

// What the reading meets, in log order: a segment's start, each frame
// (with its mark behind the first damage), each damage.
struct salvageVisitor {
  std::function<void(size_t segment, const salvageSegment&)> segment;
  std::function<void(size_t segment, const frameInfo&, const std::optional<salvageMark>&)> frame;
  std::function<void(const salvageDamage&)> damage;
};

// Reads the segments `names` (in name order) of the open directory `d`,
// named `dirpath`, on past damage.
salvageReport salvageLog(platform::ReadOnlyDir& d, const std::string& dirpath,
                         const std::vector<std::string>& names, const salvageVisitor& visit);

// A record that may follow a chain: what findChained needs of a segment's
// first record to test a frame that ends the segment before it.
struct nextRecord {
  int64_t type = 0;
  uint32_t crc = 0;
  std::span<const std::byte> data;
};

// The first offset at or after `from` in `b` where a complete frame in
// the store's layout begins that the frame behind it (or `next`, for a
// frame that ends `b`) chains from. Linear in the bytes from `from`.
std::optional<int64_t> findChained(std::span<const std::byte> b, int64_t from,
                                   const std::optional<nextRecord>& next);

// The CRC-32C of `b[at, at + n)` continued from `prev`, computed from the
// CRCs of the bytes from `base` to each end: prefixAt(x) is the CRC of
// b[base, x) from 0. Exposed for its test.
uint32_t crcBetween(uint32_t prefixAtStart, uint32_t prefixAtEnd, uint32_t prev, int64_t n);

}  // namespace wal
