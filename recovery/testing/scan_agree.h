// Whether the scan (scan.h), over memory or read into a buffer, and
// scanSegment over the decoder reach the same verdict on the same bytes,
// frame by frame and without a visitor: the check behind the scan tests
// and fuzz/scan_fuzz.cc.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "recovery/repair.h"
#include "recovery/scan.h"
#include "recovery/tail.h"
#include "wal/decoder.h"

namespace wal::testing {

// Error values by identity; the wire-type errors, new each time, by text.
inline bool SameScanError(const platform::Error& a, const platform::Error& b) {
  const auto fresh = [](const platform::Error& e) {
    return e.message().starts_with("proto: wrong wireType = ") ||
           e.message().starts_with("proto: illegal wireType ");
  };
  if (fresh(a) || fresh(b)) return a.message() == b.message();
  return a == b;
}

struct visited {
  int64_t offset;
  int64_t length;
  int64_t type;
  uint32_t crc;
  bool hasData;
  std::vector<std::byte> data;  // copies: a mapping's bytes go with it
  std::vector<std::byte> unknown;
  uint32_t chain;
  bool operator==(const visited& o) const {
    return offset == o.offset && length == o.length && type == o.type && crc == o.crc &&
           hasData == o.hasData && data == o.data && unknown == o.unknown && chain == o.chain;
  }
};

inline std::string Describe(const scanResult& s) {
  return fmt::format(
      "err={} n={} records={} stopLength={} checksumBreak={} chain={:08x} emptyFrom={} "
      "lastFrame={} chainBeforeLast={:08x} mismatch={}",
      s.err, s.n, s.records, s.stopLength ? fmt::format("{}", *s.stopLength) : "-", s.checksumBreak,
      s.chain, s.emptyFrom, s.lastFrame ? fmt::format("{}", *s.lastFrame) : "-", s.chainBeforeLast,
      s.crcMismatch ? fmt::format("{:08x}/{:08x}", s.crcMismatch->stored, s.crcMismatch->expected)
                    : "-");
}

inline bool SameResult(const scanResult& a, const scanResult& b) {
  const bool mismatch = a.crcMismatch.has_value() == b.crcMismatch.has_value() &&
                        (!a.crcMismatch || (a.crcMismatch->stored == b.crcMismatch->stored &&
                                            a.crcMismatch->expected == b.crcMismatch->expected));
  return SameScanError(a.err, b.err) && a.n == b.n && a.records == b.records &&
         a.stopLength == b.stopLength && a.checksumBreak == b.checksumBreak && mismatch &&
         a.chain == b.chain && a.emptyFrom == b.emptyFrom && a.lastFrame == b.lastFrame &&
         a.chainBeforeLast == b.chainBeforeLast;
}

// Empty when both agree; otherwise what differs. `fast` is the scan under
// test given the visitor (scanBytes by default).
template <typename Fast>
std::string ScanDisagreement(std::span<const std::byte> bytes, Fast fast) {
  std::vector<visited> slow;
  std::vector<visited> quick;
  const auto into = [](std::vector<visited>& v) {
    return [&v](const frameInfo& f) {
      const auto data = f.rec.Data.value_or(std::span<const std::byte>());
      v.push_back(visited{f.offset,
                          f.length,
                          f.rec.Type,
                          f.rec.Crc,
                          f.rec.Data.has_value(),
                          {data.begin(), data.end()},
                          {f.rec.unknown.begin(), f.rec.unknown.end()},
                          f.chain});
    };
  };
  platform::MemoryReader r(bytes);
  decoder d(r);
  // The decoder's visits are compared as they come, the buffers behind
  // them being reused.
  std::string diff;
  size_t i = 0;
  const scanResult b = fast(bytes, frameVisitor(into(quick)));
  const scanResult a = scanSegment(d, [&](const frameInfo& f) {
    into(slow)(f);
    const size_t k = i++;
    if (diff.empty() && (k >= quick.size() || !(slow.back() == quick[k]))) {
      diff = fmt::format("frame {} at offset {} differs", k, f.offset);
    }
    slow.pop_back();
  });
  if (!diff.empty()) return diff;
  if (i != quick.size())
    return fmt::format("{} frames visited, {} by the fast scan", i, quick.size());
  if (!SameResult(a, b)) return "decoder: " + Describe(a) + "\nfast:    " + Describe(b);
  // Without a visitor the scan takes its short-frame path.
  const scanResult c = fast(bytes, frameVisitor{});
  if (!SameResult(a, c)) return "decoder: " + Describe(a) + "\nunvisited: " + Describe(c);
  return {};
}

inline std::string ScanDisagreement(std::span<const std::byte> bytes) {
  return ScanDisagreement(
      bytes, [](std::span<const std::byte> s, const frameVisitor& v) { return scanBytes(s, v); });
}

// The same for the buffered source, read through a buffer of `buffer` bytes.
inline std::string ReadScanDisagreement(std::span<const std::byte> bytes, size_t buffer) {
  return ScanDisagreement(bytes, [buffer](std::span<const std::byte> s, const frameVisitor& v) {
    memoryBytes src(s);
    return scanRead(src, static_cast<int64_t>(s.size()), v, buffer);
  });
}

}  // namespace wal::testing
