#include "wal/tail.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "pkg/crc/crc.h"
#include "wal/wal.h"

namespace wal {

using platform::Error;

platform::Result<size_t> fileBytes::ReadAt(int64_t offset, std::span<std::byte> dst) {
  if (Error err = f_.SeekStart(offset)) return platform::Fail(err);
  size_t got = 0;
  while (got < dst.size()) {
    auto n = f_.Read(dst.subspan(got));
    if (!n) return platform::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

platform::Result<size_t> memoryBytes::ReadAt(int64_t offset, std::span<std::byte> dst) {
  if (offset < 0 || static_cast<uint64_t>(offset) >= b_.size()) return size_t{0};
  const auto from = b_.subspan(static_cast<size_t>(offset));
  const size_t n = std::min(from.size(), dst.size());
  std::memcpy(dst.data(), from.data(), n);
  return n;
}

std::string zeroTailText(int64_t count) {
  return fmt::format("{} zero bytes after the last complete frame", count);
}

namespace {

// The store writes a record as three fields (Type, Crc, Data). A record
// that needs more is not what a committed frame holds; the bound keeps the
// cost of every candidate small.
constexpr int kMaxFields = 16;
// The shortest record that has a type and a Crc: "08 tt 10 cc".
constexpr int64_t kMinBody = 4;
// Field 1 (Type), wire type 0: the first byte of every record the store writes.
constexpr std::byte kTypeKey{0x08};

constexpr size_t kScanWindow = size_t{256} << 10;
constexpr size_t kProbeWindow = size_t{64} << 10;

uint64_t loadLE64(const std::byte* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// A fixed buffer over the first `size` bytes of a source, refilled at the
// offset asked for when that is not in it. A short read (the file shrank)
// gives fewer bytes, as if the input ended there; the repair's last check
// before the cut sees the change.
class window {
 public:
  window(byteSource& src, int64_t size, size_t cap) : src_(src), size_(size), buf_(cap) {}

  size_t capacity() const { return buf_.size(); }

  // Up to n (at most capacity()) bytes from `off`; fewer only at the end.
  platform::Result<std::span<const std::byte>> get(int64_t off, size_t n) {
    if (off >= size_) return std::span<const std::byte>();
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - off));
    if (off < at_ || off + static_cast<int64_t>(n) > at_ + static_cast<int64_t>(have_)) {
      const auto want =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_.size()), size_ - off));
      auto got = src_.ReadAt(off, std::span<std::byte>(buf_.data(), want));
      if (!got) return platform::Fail(got.error());
      at_ = off;
      have_ = *got;
    }
    const size_t from = static_cast<size_t>(off - at_);
    return std::span<const std::byte>(buf_.data() + from, std::min(n, have_ - from));
  }

 private:
  byteSource& src_;
  const int64_t size_;
  std::vector<std::byte> buf_;
  int64_t at_ = 0;
  size_t have_ = 0;
};

// The fields of a candidate record read so far; the last occurrence of a
// field wins, as in the decoder.
struct candidate {
  int64_t type = 0;
  uint32_t crc = 0;
  bool hasType = false;
  bool hasCrc = false;
  bool hasData = false;
  int64_t dataAt = 0;
  int64_t dataLen = 0;
  bool operator==(const candidate&) const = default;
};

// A minimal-or-not varint of at most 10 bytes at `pos`, before `end`.
platform::Result<std::optional<uint64_t>> varint(window& w, int64_t& pos, int64_t end) {
  auto b = w.get(pos, static_cast<size_t>(std::min<int64_t>(10, end - pos)));
  if (!b) return platform::Fail(b.error());
  uint64_t v = 0;
  for (size_t i = 0; i < b->size(); ++i) {
    const auto c = static_cast<uint8_t>((*b)[i]);
    v |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
    if ((c & 0x80) == 0) {
      pos += static_cast<int64_t>(i) + 1;
      return std::optional<uint64_t>(v);
    }
  }
  return std::optional<uint64_t>();
}

// Reads the field at `pos` into `r` and moves behind it. False when no
// whole field of a record lies there before `end`: a truncated or
// malformed field, a known field of the wrong wire type, or a group (which
// no committed record holds).
platform::Result<bool> nextField(window& w, int64_t& pos, int64_t end, candidate& r) {
  auto key = varint(w, pos, end);
  if (!key) return platform::Fail(key.error());
  if (!*key) return false;
  const uint64_t field = **key >> 3;
  const uint64_t wire = **key & 7;
  const bool known = field >= 1 && field <= 3;
  switch (wire) {
    case 0: {
      if (field == 3) return false;
      auto v = varint(w, pos, end);
      if (!v) return platform::Fail(v.error());
      if (!*v) return false;
      if (field == 1) {
        r.type = static_cast<int64_t>(**v);
        r.hasType = true;
      } else if (field == 2) {
        r.crc = static_cast<uint32_t>(**v);
        r.hasCrc = true;
      }
      return true;
    }
    case 1:
    case 5: {
      const int64_t n = wire == 1 ? 8 : 4;
      if (known || end - pos < n) return false;
      pos += n;
      return true;
    }
    case 2: {
      if (field == 1 || field == 2) return false;
      auto len = varint(w, pos, end);
      if (!len) return platform::Fail(len.error());
      if (!*len || **len > static_cast<uint64_t>(end - pos)) return false;
      if (field == 3) {
        r.hasData = true;
        r.dataAt = pos;
        r.dataLen = static_cast<int64_t>(**len);
      }
      pos += static_cast<int64_t>(**len);
      return true;
    }
    default: return false;
  }
}

// CRC-32C continued from `prev` over [at, at + len). Absent when the bytes
// are not all there.
platform::Result<std::optional<uint32_t>> crcOver(window& w, uint32_t prev, int64_t at,
                                                  int64_t len) {
  uint32_t c = prev;
  while (len > 0) {
    auto b =
        w.get(at, static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(w.capacity()))));
    if (!b) return platform::Fail(b.error());
    if (b->empty()) return std::optional<uint32_t>();
    c = crc::Update(c, crcTable, *b);
    at += static_cast<int64_t>(b->size());
    len -= static_cast<int64_t>(b->size());
  }
  return std::optional<uint32_t>(c);
}

// Whether record `r` continues a chain that stands at `prev`, as the scan
// would take it: a checksum record matches a chain at 0 or its own value;
// a data record must carry its payload. Zero bytes never pass: a record
// needs the keys of its type and its Crc.
platform::Result<bool> continues(window& w, uint32_t prev, const candidate& r) {
  if (!r.hasType || !r.hasCrc) return false;
  if (r.type == checksumType) return prev == 0 || r.crc == prev;
  if (!r.hasData) return false;
  auto c = crcOver(w, prev, r.dataAt, r.dataLen);
  if (!c) return platform::Fail(c.error());
  return *c && **c == r.crc;
}

// Rule (a): the bytes from `at` begin with a complete record that
// continues the chain at `prev`. The body's real end is unknown, so the
// test is made at every field boundary.
platform::Result<bool> recordAt(window& w, int64_t at, int64_t size, uint32_t prev) {
  candidate r;
  int64_t pos = at;
  for (int i = 0; i < kMaxFields && pos < size; ++i) {
    const candidate before = r;
    auto ok = nextField(w, pos, size, r);
    if (!ok) return platform::Fail(ok.error());
    if (!*ok) return false;
    // An unknown field changes nothing that the test looks at.
    if (i > 0 && before == r) continue;
    auto hit = continues(w, prev, r);
    if (!hit) return platform::Fail(hit.error());
    if (*hit) return true;
  }
  return false;
}

// The record that fills [at, end) exactly, if one does.
platform::Result<std::optional<candidate>> recordIn(window& w, int64_t at, int64_t end) {
  candidate r;
  int64_t pos = at;
  for (int i = 0; i < kMaxFields && pos < end; ++i) {
    auto ok = nextField(w, pos, end, r);
    if (!ok) return platform::Fail(ok.error());
    if (!*ok) return std::optional<candidate>();
  }
  if (pos != end || !r.hasType || !r.hasCrc) return std::optional<candidate>();
  return std::optional<candidate>(r);
}

struct committed {
  int64_t offset;
  bool pair;  // two frames that chain, not one that continues the scan's chain
};

// Rule (b): the first offset in [from, size) where a complete frame starts
// whose record continues the scan's chain at `prev`, or is followed by a
// frame whose record chains from it. One pass over the region through a
// window; a candidate costs more than a load and a compare only when its
// length fits the bytes left.
platform::Result<std::optional<committed>> framesIn(byteSource& src, const scanResult& s,
                                                    int64_t size) {
  const int64_t from = s.lastFrame ? *s.lastFrame + 1 : s.n + 1;
  const uint32_t prev = s.chain;
  window scanW(src, size, kScanWindow);
  window probe(src, size, kProbeWindow);
  const int64_t lastStart = size - (frameHeaderSize + kMinBody);
  for (int64_t base = from; base <= lastStart;) {
    auto chunk = scanW.get(base, kScanWindow);
    if (!chunk) return platform::Fail(chunk.error());
    if (chunk->size() < static_cast<size_t>(frameHeaderSize)) break;
    const int64_t last =
        std::min(lastStart, base + static_cast<int64_t>(chunk->size()) - frameHeaderSize);
    for (int64_t o = base; o <= last; ++o) {
      // A length that fits a file has a zero top byte: skip to the next
      // offset that has one, at the speed of memchr.
      // Short runs are stepped over here, long ones (random bytes) by memchr.
      const std::byte* top = chunk->data() + (o - base) + 7;
      if (*top != std::byte{0}) {
        const auto left = static_cast<size_t>(last - o);
        size_t k = 1;
        while (k <= left && k < 16 && top[k] != std::byte{0}) ++k;
        if (k <= left && top[k] != std::byte{0}) {
          const auto* zero = static_cast<const std::byte*>(std::memchr(top + k, 0, left - k + 1));
          if (zero == nullptr) break;
          k = static_cast<size_t>(zero - top);
        }
        if (k > left) break;
        o += static_cast<int64_t>(k);
      }
      const uint64_t len1 = loadLE64(chunk->data() + (o - base));
      // len1 in [kMinBody, room], as one unsigned compare.
      const auto room = static_cast<uint64_t>(size - o - frameHeaderSize);
      if (len1 - kMinBody > room - kMinBody) continue;
      const int64_t o2 = o + frameHeaderSize + static_cast<int64_t>(len1);
      // The store writes a record's type first: a frame whose body starts
      // otherwise is not one it committed, and most offsets end here.
      const auto at = static_cast<size_t>(o + frameHeaderSize - base);
      if (at < chunk->size()) {
        if ((*chunk)[at] != kTypeKey) continue;
      } else {
        auto first = probe.get(o + frameHeaderSize, 1);
        if (!first) return platform::Fail(first.error());
        if (first->empty() || (*first)[0] != kTypeKey) continue;
      }
      auto r1 = recordIn(probe, o + frameHeaderSize, o2);
      if (!r1) return platform::Fail(r1.error());
      if (!*r1) continue;
      auto next = continues(probe, prev, **r1);
      if (!next) return platform::Fail(next.error());
      if (*next) return std::optional<committed>(committed{o, false});
      // The last complete frame, cut back or stretched to end here,
      // continues the chain before it, and this one follows it: the length
      // of that frame is wrong. (The bytes that a length a little too long
      // took from this frame's prefix, or the field that one too short
      // left out, change the record that the scan saw.)
      if (s.lastFrame && o >= *s.lastFrame + frameHeaderSize + kMinBody) {
        auto last = recordIn(probe, *s.lastFrame + frameHeaderSize, o);
        if (!last) return platform::Fail(last.error());
        if (*last) {
          auto cut = continues(probe, s.chainBeforeLast, **last);
          if (!cut) return platform::Fail(cut.error());
          if (*cut) {
            auto behind = continues(probe, (*last)->crc, **r1);
            if (!behind) return platform::Fail(behind.error());
            if (*behind) return std::optional<committed>(committed{o, false});
          }
        }
      }
      if (size - o2 < frameHeaderSize + kMinBody) continue;
      auto head = probe.get(o2, frameHeaderSize + 1);
      if (!head) return platform::Fail(head.error());
      if (head->size() <= static_cast<size_t>(frameHeaderSize) ||
          (*head)[frameHeaderSize] != kTypeKey)
        continue;
      const uint64_t len2 = loadLE64(head->data());
      if (len2 < static_cast<uint64_t>(kMinBody) ||
          len2 > static_cast<uint64_t>(size - o2 - frameHeaderSize))
        continue;
      auto r2 =
          recordIn(probe, o2 + frameHeaderSize, o2 + frameHeaderSize + static_cast<int64_t>(len2));
      if (!r2) return platform::Fail(r2.error());
      if (!*r2) continue;
      auto hit = continues(probe, (*r1)->crc, **r2);
      if (!hit) return platform::Fail(hit.error());
      if (*hit) return std::optional<committed>(committed{o, true});
    }
    base = last + 1;
  }
  return std::optional<committed>();
}

// The first byte in [from, to) that is not zero; `to` when there is none.
platform::Result<int64_t> firstNonZero(byteSource& src, int64_t from, int64_t to) {
  window w(src, to, kScanWindow);
  for (int64_t at = from; at < to;) {
    auto b = w.get(at, kScanWindow);
    if (!b) return platform::Fail(b.error());
    if (b->empty()) return to;  // shrank: the last check before the cut sees it
    const auto nz =
        std::find_if(b->begin(), b->end(), [](std::byte c) { return c != std::byte{0}; });
    if (nz != b->end()) return at + (nz - b->begin());
    at += static_cast<int64_t>(b->size());
  }
  return to;
}

scanResult failed(scanResult s, const Error& err) {
  s.err = err;
  return s;
}

// Back to where the trailing empty frames begin.
void dropEmptyFrames(scanResult& s) {
  s.records -= (s.n - s.emptyFrom) / frameHeaderSize;
  s.n = s.emptyFrom;
}

}  // namespace

scanResult judgeTail(scanResult s, int64_t size, byteSource& bytes) {
  const bool clean = s.err == platform::ErrEndOfInput;
  const bool zeroFrame =
      s.err == walpb::ErrCRCMismatch && !s.checksumBreak && s.stopLength && *s.stopLength == 0;
  const bool torn = isTornTail(s, size);
  if (!clean && !zeroFrame && !torn) return s;

  // Zero bytes from the end of the last frame that is not empty: the empty
  // frames before `n` are zero bytes already; what follows them decides.
  // (A torn frame with a whole length prefix right behind a frame that is
  // not empty has a length that is not 0: no zero tail, nothing to read.)
  if ((s.emptyFrom < s.n || zeroFrame || (torn && size - s.n < frameHeaderSize)) &&
      size - s.emptyFrom >= frameHeaderSize) {
    auto nz = firstNonZero(bytes, s.n, size);
    if (!nz) return failed(s, nz.error());
    if (*nz == size) {
      dropEmptyFrames(s);
      s.err = platform::ErrUnexpectedEndOfInput;
      s.stopLength = 0;
      s.crcMismatch.reset();
      s.zeroTail = size - s.n;
      return s;
    }
    if (s.emptyFrom < s.n && *nz < size) {
      dropEmptyFrames(s);
      s.err = errBytesBehindZeros;
      s.stopLength.reset();
      s.foundAt = *nz;
      return s;
    }
  }
  // A length is believed only when nothing committed lies behind it.
  if (!torn || size - s.n < frameHeaderSize || !s.stopLength) return s;
  const int64_t behind = s.n + frameHeaderSize;
  {
    window w(bytes, size, kProbeWindow);
    auto rec = recordAt(w, behind, size, s.chain);
    if (!rec) return failed(s, rec.error());
    if (*rec) {
      s.err = errRecordBehindLength;
      s.foundAt = behind;
      return s;
    }
  }
  // A committed frame can start at any byte behind the last complete
  // frame: a length a little too long passes when the bytes it takes from
  // the next frame's prefix parse as an unknown field, and one too short
  // when it ends at a field boundary; either way the scan then stops
  // inside a frame.
  auto frames = framesIn(bytes, s, size);
  if (!frames) return failed(s, frames.error());
  if (*frames) {
    s.err = (*frames)->pair ? errFramesBehindLength : errFrameBehindLength;
    s.foundAt = (*frames)->offset;
  }
  return s;
}

}  // namespace wal
