#include "recovery/tail.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "pkg/crc/crc.h"
#include "pkg/crc/gf2.h"
#include "recovery/scan.h"
#include "wal/decoder.h"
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

std::string zeroSuffixText(int64_t count, int64_t from) {
  return fmt::format("the last frame ends in {} zero bytes from offset {}", count, from);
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
// A file system writes whole sectors: what a power loss leaves unwritten
// begins at a multiple of this.
constexpr int64_t kSector = 512;

constexpr size_t kScanWindow = size_t{256} << 10;
// The few bytes of a candidate's fields that lie outside the scan window:
// small, as a refill is made per candidate.
constexpr size_t kProbeWindow = 256;

// Multiplication modulo the CRC-32C polynomial, in the register's reflected
// layout (pkg/crc/gf2.h has the compile-time twin).
uint32_t mulMod(uint32_t a, uint32_t b) {
  uint32_t p = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) p ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ crc::internal::gf2::kPoly : b >> 1;
  }
  return p;
}

// x^(8 * 2^k) mod P: no length in a file reaches 2^56 bytes.
constexpr int kShiftBits = 56;
constexpr std::array<uint32_t, kShiftBits> kShift = []() consteval {
  std::array<uint32_t, kShiftBits> t{};
  for (int k = 0; k < kShiftBits; ++k) t[k] = crc::internal::gf2::XPowMod(uint64_t{8} << k);
  return t;
}
();

// x^(8 * len) mod P: what running `len` bytes through the register does to
// the value it held before them.
uint32_t shiftOver(uint64_t len) {
  uint32_t r = 1u << 31;  // x^0
  for (int k = 0; len != 0 && k < kShiftBits; ++k, len >>= 1) {
    if ((len & 1) != 0) r = mulMod(r, kShift[k]);
  }
  return r;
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
    if (!holds(off, n)) {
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
  bool holds(int64_t off, size_t n) const {
    return off >= at_ && off + static_cast<int64_t>(n) <= at_ + static_cast<int64_t>(have_);
  }

 private:
  byteSource& src_;
  const int64_t size_;
  std::vector<std::byte> buf_;
  int64_t at_ = 0;
  size_t have_ = 0;
};

// Reads a candidate's fields from the scan window where it holds them, else
// through a small probe of its own.
class fieldReader {
 public:
  fieldReader(window* main, window& probe) : main_(main), probe_(probe) {}
  platform::Result<std::span<const std::byte>> get(int64_t off, size_t n) {
    if (main_ != nullptr && main_->holds(off, n)) return main_->get(off, n);
    return probe_.get(off, n);
  }

 private:
  window* main_;
  window& probe_;
};

// The fields of a record read so far; the last occurrence of a field wins,
// as in the decoder.
struct fields {
  int64_t type = 0;
  uint32_t crc = 0;
  bool hasType = false;
  bool hasCrc = false;
  bool hasData = false;
  int64_t dataAt = 0;
  int64_t dataLen = 0;
  bool operator==(const fields&) const = default;
  // A record the store could have written: a type, a Crc and, unless it is
  // a checksum record, a payload.
  bool whole() const { return hasType && hasCrc && (type == checksumType || hasData); }
};

// A varint of at most 10 bytes at `pos`, before `end`.
platform::Result<std::optional<uint64_t>> varint(fieldReader& r, int64_t& pos, int64_t end) {
  auto b = r.get(pos, static_cast<size_t>(std::min<int64_t>(10, end - pos)));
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

// Reads the field at `pos` into `f` and moves behind it. False when no
// whole field of a record lies there before `end`: a truncated or
// malformed field, field number 0, a known field of the wrong wire type,
// or a group (which no committed record holds).
platform::Result<bool> nextField(fieldReader& r, int64_t& pos, int64_t end, fields& f) {
  auto key = varint(r, pos, end);
  if (!key) return platform::Fail(key.error());
  if (!*key) return false;
  const uint64_t field = **key >> 3;
  const uint64_t wire = **key & 7;
  if (field == 0) return false;
  const bool known = field <= 3;
  switch (wire) {
    case 0: {
      if (field == 3) return false;
      auto v = varint(r, pos, end);
      if (!v) return platform::Fail(v.error());
      if (!*v) return false;
      if (field == 1) {
        f.type = static_cast<int64_t>(**v);
        f.hasType = true;
      } else if (field == 2) {
        f.crc = static_cast<uint32_t>(**v);
        f.hasCrc = true;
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
      auto len = varint(r, pos, end);
      if (!len) return platform::Fail(len.error());
      if (!*len || **len > static_cast<uint64_t>(end - pos)) return false;
      if (field == 3) {
        f.hasData = true;
        f.dataAt = pos;
        f.dataLen = static_cast<int64_t>(**len);
      }
      pos += static_cast<int64_t>(**len);
      return true;
    }
    default: return false;
  }
}

// The frame at `o`, if a whole one lies there before `size`: a length of at
// least kMinBody that fits, a body that begins with the type's key and
// holds exactly one whole record.
platform::Result<std::optional<tailFrame>> readFrame(fieldReader& r, int64_t o, int64_t size) {
  if (size - o < frameHeaderSize + kMinBody) return std::optional<tailFrame>();
  auto head = r.get(o, frameHeaderSize + 1);
  if (!head) return platform::Fail(head.error());
  if (head->size() <= static_cast<size_t>(frameHeaderSize) || (*head)[frameHeaderSize] != kTypeKey)
    return std::optional<tailFrame>();
  const uint64_t len = loadFrameLength(head->data());
  if (len < static_cast<uint64_t>(kMinBody) ||
      len > static_cast<uint64_t>(size - o - frameHeaderSize))
    return std::optional<tailFrame>();
  const int64_t end = o + frameHeaderSize + static_cast<int64_t>(len);
  fields f;
  int64_t pos = o + frameHeaderSize;
  for (int i = 0; i < kMaxFields && pos < end; ++i) {
    auto ok = nextField(r, pos, end, f);
    if (!ok) return platform::Fail(ok.error());
    if (!*ok) return std::optional<tailFrame>();
  }
  if (pos != end || !f.whole()) return std::optional<tailFrame>();
  return std::optional<tailFrame>(tailFrame{o, end, f.type, f.crc, f.dataAt, f.dataLen});
}

// CRC-32C continued from `prev` over [at, at + len), counted in `cost`.
// Absent when the bytes are not all there.
platform::Result<std::optional<uint32_t>> crcOver(window& w, uint32_t prev, int64_t at, int64_t len,
                                                  tailCost* cost) {
  uint32_t c = prev;
  while (len > 0) {
    auto b =
        w.get(at, static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(w.capacity()))));
    if (!b) return platform::Fail(b.error());
    if (b->empty()) return std::optional<uint32_t>();
    c = crc::Update(c, crcTable, *b);
    if (cost != nullptr) cost->crcBytes += static_cast<int64_t>(b->size());
    at += static_cast<int64_t>(b->size());
    len -= static_cast<int64_t>(b->size());
  }
  return std::optional<uint32_t>(c);
}

// What a judgement found, strongest first: the order decides which one a
// tail with several is reported by.
enum class finding {
  none,
  tooMany,      // more open frames inside the torn frame than are followed
  chainedPair,  // two frames that chain among themselves inside the torn frame
  endsAtEnd,    // tiles to the end
  frame,        // continues the kept chain, or follows the re-framed last frame
  record,       // the torn frame re-framed at a corrected length
};

// The judgement of a lying length: candidates looked at once, in order of
// offset, and every test of a payload's CRC deferred to one forward sweep
// of a single register over the tail. The register's value R(i) after the
// bytes [base, i) gives the CRC of any range [a, b) that the sweep passes:
// Update(c, [a, b)) = ~(((~c) ^ R(a)) * x^(8(b - a)) ^ R(b)). A test takes
// R(a) when the sweep reaches a and compares at b: each tail byte passes
// through the CRC once, however many frames claim it.
class judge {
 public:
  judge(byteSource& src, const scanResult& s, int64_t size, tailCost* cost)
      : s_(s),
        size_(size),
        cost_(cost),
        scanW_(src, size, kScanWindow),
        probe_(src, size, kProbeWindow),
        sweepW_(src, size, kScanWindow) {}

  struct result {
    finding what = finding::none;
    int64_t at = 0;
  };

  platform::Result<result> run() {
    from_ = s_.lastFrame ? *s_.lastFrame + 1 : s_.n + 1;
    sp_ = from_;
    if (Error err = reframedTorn()) return platform::Fail(err);
    if (Error err = reframedLast()) return platform::Fail(err);
    if (Error err = candidates()) return platform::Fail(err);
    if (Error err = sweepTo(size_)) return platform::Fail(err);
    return best_;
  }

 private:
  // A deferred test: Update(chain, [dataAt, end)) == stored. Before the
  // sweep reaches dataAt, `value` is the chain; after, the value R(end)
  // must have.
  struct test {
    int64_t at;  // the next position it waits for
    int64_t end;
    uint32_t value;
    uint32_t stored;
    bool started;
    finding what;
    int64_t offset;  // where the frame it speaks for starts
    int claim;       // an index into claims_, or -1: the test alone decides
    bool operator>(const test& o) const { return at > o.at; }
  };
  // Tests that must all pass for one finding.
  struct claim {
    int need;
    finding what;
    int64_t offset;
  };

  void found(finding what, int64_t at) {
    if (what > best_.what) best_ = result{what, at};
  }
  bool anchored() const { return best_.what >= finding::endsAtEnd; }

  fieldReader reader() { return fieldReader(&scanW_, probe_); }

  // Whether `f` continues the chain at `prev`: decided at once for a
  // checksum record, else deferred to the sweep.
  void testChain(uint32_t prev, const tailFrame& f, finding what, int64_t offset,
                 int claimAt = -1) {
    if (f.type == checksumType) {
      if (prev == 0 || f.crc == prev) pass(what, offset, claimAt);
      return;
    }
    open_.push_back(
        test{f.dataAt, f.dataAt + f.dataLen, prev, f.crc, false, what, offset, claimAt});
    std::push_heap(open_.begin(), open_.end(), std::greater<>());
  }
  void pass(finding what, int64_t offset, int claimAt) {
    if (claimAt >= 0) {
      claim& c = claims_[static_cast<size_t>(claimAt)];
      if (--c.need == 0) found(c.what, c.offset);
      return;
    }
    found(what, offset);
  }

  // Runs the register to `to`, settling every test that waits for a
  // position before or at it.
  Error sweepTo(int64_t to) {
    while (!open_.empty() && open_.front().at <= to) {
      std::pop_heap(open_.begin(), open_.end(), std::greater<>());
      test t = open_.back();
      open_.pop_back();
      if (Error err = advance(t.at)) return err;
      if (sp_ < t.at) continue;  // the file ended before it: no such payload
      if (!t.started) {
        t.value =
            ~t.stored ^ mulMod(~t.value ^ reg_, shiftOver(static_cast<uint64_t>(t.end - t.at)));
        t.started = true;
        t.at = t.end;
        open_.push_back(t);
        std::push_heap(open_.begin(), open_.end(), std::greater<>());
        continue;
      }
      if (reg_ == t.value) pass(t.what, t.offset, t.claim);
    }
    return {};
  }
  Error advance(int64_t to) {
    while (sp_ < to) {
      auto b = sweepW_.get(
          sp_, static_cast<size_t>(std::min<int64_t>(to - sp_, static_cast<int64_t>(kScanWindow))));
      if (!b) return b.error();
      if (b->empty()) return {};  // shrank: the last check before the cut sees it
      // The raw register: Update works on finished (inverted) values.
      reg_ = ~crc::Update(~reg_, crcTable, *b);
      if (cost_ != nullptr) cost_->crcBytes += static_cast<int64_t>(b->size());
      sp_ += static_cast<int64_t>(b->size());
    }
    return {};
  }

  // The torn frame re-read at a corrected length: the record behind its
  // length, ended at any field boundary, continues the kept chain. Its
  // place is the store's, not a value's: a torn write cuts a record inside
  // its payload, so only a length that lies leaves a whole one here.
  Error reframedTorn() {
    const int64_t behind = s_.n + frameHeaderSize;
    fieldReader r = reader();
    fields f;
    int64_t pos = behind;
    for (int i = 0; i < kMaxFields && pos < size_; ++i) {
      const fields before = f;
      auto ok = nextField(r, pos, size_, f);
      if (!ok) return ok.error();
      if (!*ok) break;
      // An unknown field changes nothing that the test looks at.
      if (f == before || !f.whole()) continue;
      testChain(s_.chain, tailFrame{s_.n, pos, f.type, f.crc, f.dataAt, f.dataLen}, finding::record,
                behind);
    }
    return {};
  }

  // The last complete frame re-read at a corrected length. Its record
  // really ends at one of its field boundaries, read on past the length
  // it stores; the frame that begins there, if the length lied, continues
  // the kept chain (the corrected record leaves the same chain) or the
  // chain of the corrected record (when the fields the length took or left
  // out change it). Bounded: a frame at each of at most kMaxFields places.
  Error reframedLast() {
    if (!s_.lastFrame) return {};
    fieldReader r = reader();
    fields f;
    int64_t pos = *s_.lastFrame + frameHeaderSize;
    for (int i = 0; i < kMaxFields && pos < size_; ++i) {
      auto ok = nextField(r, pos, size_, f);
      if (!ok) return ok.error();
      if (!*ok) break;
      if (!f.whole()) continue;
      auto next = readFrame(r, pos, size_);
      if (!next) return next.error();
      if (!*next) continue;
      continuesTheChain(**next);
      if (f.crc == s_.chain || claims_.size() >= static_cast<size_t>(kMaxFields)) continue;
      // The corrected record continues the chain before it, and the frame
      // behind it continues the corrected record.
      claims_.push_back(claim{2, finding::frame, pos});
      const int at = static_cast<int>(claims_.size()) - 1;
      testChain(s_.chainBeforeLast,
                tailFrame{*s_.lastFrame, pos, f.type, f.crc, f.dataAt, f.dataLen}, finding::frame,
                pos, at);
      testChain(f.crc, **next, finding::frame, pos, at);
    }
    return {};
  }

  // Every other offset from inside the last complete frame to the end. A
  // frame that ends exactly at the end tiles to it; one inside the torn
  // frame's bytes may continue the kept chain, or chain with the frame
  // behind it. Inside the last complete frame, a record that passed its
  // checksum, only the end anchors anything: a frame that continues the
  // kept chain could begin only where that record really ends, which
  // reframedLast tries.
  Error candidates() {
    // A frame that ends at the end of the segment says something only where
    // a crash put the end: not when the last frame has every byte its length
    // announced, nor where the end is zero bytes.
    const bool tiling =
        !s_.zeroSuffix && s_.stopLength && *s_.stopLength > size_ - s_.n - frameHeaderSize;
    const int64_t lastStart = size_ - (frameHeaderSize + kMinBody);
    for (int64_t base = from_; base <= lastStart;) {
      auto chunk = scanW_.get(base, kScanWindow);
      if (!chunk) return chunk.error();
      if (chunk->size() < static_cast<size_t>(frameHeaderSize)) break;
      const int64_t last =
          std::min(lastStart, base + static_cast<int64_t>(chunk->size()) - frameHeaderSize);
      for (int64_t o = base; o <= last; ++o) {
        // A length that fits a file has a zero top byte: skip to the next
        // offset that has one. Short runs are stepped over here, long ones
        // (random bytes) by memchr.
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
        const uint64_t len = loadFrameLength(chunk->data() + (o - base));
        // len in [kMinBody, room], as one unsigned compare.
        const auto room = static_cast<uint64_t>(size_ - o - frameHeaderSize);
        if (len - kMinBody > room - kMinBody) continue;
        // The store writes a record's type first: most offsets end here.
        const auto at = static_cast<size_t>(o + frameHeaderSize - base);
        if (at < chunk->size() && (*chunk)[at] != kTypeKey) continue;
        if (Error err = candidate(o, tiling)) return err;
        if (anchored() || best_.what == finding::tooMany) return {};
      }
      base = last + 1;
    }
    return {};
  }

  Error candidate(int64_t o, bool tiling) {
    if (cost_ != nullptr) ++cost_->candidates;
    // Every test that ends before this offset is settled first: the open
    // ones are frames that overlap here.
    if (Error err = sweepTo(o)) return err;
    if (anchored()) return {};
    fieldReader r = reader();
    auto f = readFrame(r, o, size_);
    if (!f) return f.error();
    if (!*f) return {};
    // Stronger evidence about the same frame may still settle in the sweep.
    if (tilesToTheEnd(**f, tiling)) found(finding::endsAtEnd, o);
    if (o <= s_.n) return {};
    if (open_.size() + 2 > maxOpenChecks) {
      found(finding::tooMany, o);
      return {};
    }
    // A value cannot know the chain value, unless it is 0.
    if (s_.chain != 0) continuesTheChain(**f);
    auto next = readFrame(r, (*f)->end, size_);
    if (!next) return next.error();
    if (*next) chainAmongThemselves(**f, **next);
    return {};
  }

  // The named predicates. Continues the chain: `f`'s record continues the
  // chain of the records kept before the cut.
  void continuesTheChain(const tailFrame& f) { testChain(s_.chain, f, finding::frame, f.offset); }
  // Tiles to the end: a whole frame whose announced bytes end exactly at
  // the end of the segment.
  bool tilesToTheEnd(const tailFrame& f, bool tiling) const { return tiling && f.end == size_; }
  // Chains among themselves: `second` begins where `first` ends and
  // continues the chain that `first` leaves.
  void chainAmongThemselves(const tailFrame& first, const tailFrame& second) {
    testChain(first.crc, second, finding::chainedPair, first.offset);
  }

  const scanResult& s_;
  const int64_t size_;
  tailCost* cost_;
  window scanW_;
  window probe_;
  window sweepW_;
  int64_t from_ = 0;
  int64_t sp_ = 0;          // the sweep's position
  uint32_t reg_ = 0;        // R(sp_)
  std::vector<test> open_;  // a min-heap by `at`
  std::vector<claim> claims_;
  result best_;
};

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

// The end of the last byte in [from, to) that is not zero; `from` when
// there is none. Reads from the back.
platform::Result<int64_t> endOfNonZero(byteSource& src, int64_t from, int64_t to) {
  std::vector<std::byte> buf(kScanWindow);
  for (int64_t end = to; end > from;) {
    const int64_t at = std::max(from, end - static_cast<int64_t>(buf.size()));
    auto got = src.ReadAt(at, std::span<std::byte>(buf.data(), static_cast<size_t>(end - at)));
    if (!got) return platform::Fail(got.error());
    const auto* b = buf.data();
    for (auto i = static_cast<int64_t>(*got); i > 0; --i) {
      if (b[i - 1] != std::byte{0}) return at + i;
    }
    end = at;
  }
  return from;
}

// Whether the frame at `n` failed in a way a lost write can explain: torn,
// its checksum, or its record. Not a length that is negative (no write
// leaves one) or too large, nor a read that failed.
bool failedFrame(const scanResult& s) {
  if (!s.stopLength || *s.stopLength < 0) return false;
  if (s.err == platform::ErrUnexpectedEndOfInput || s.err == walpb::ErrCRCMismatch) return true;
  return s.err && s.err != platform::ErrEndOfInput && s.err.sys_errno() == 0 &&
         s.err != errFrameTooLarge && s.err != errNegativeFrameLength && s.err != errSegmentShrank;
}

// Zero suffix: the last frame failed and every byte from a sector
// boundary inside it to the end is zero; its last sectors never reached
// the disk. The first such boundary.
platform::Result<std::optional<int64_t>> zeroSuffix(const scanResult& s, int64_t size,
                                                    byteSource& bytes) {
  if (!failedFrame(s)) return std::optional<int64_t>();
  const int64_t end =
      *s.stopLength < size - s.n - frameHeaderSize ? s.n + frameHeaderSize + *s.stopLength : size;
  const int64_t first = (s.n / kSector + 1) * kSector;
  if (first >= end) return std::optional<int64_t>();
  auto nz = endOfNonZero(bytes, first, size);
  if (!nz) return platform::Fail(nz.error());
  const int64_t from = std::max(first, (*nz + kSector - 1) / kSector * kSector);
  if (from >= end) return std::optional<int64_t>();
  return std::optional<int64_t>(from);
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

platform::Result<std::optional<tailFrame>> frameAt(byteSource& bytes, int64_t offset,
                                                   int64_t size) {
  window probe(bytes, size, kProbeWindow);
  fieldReader r(nullptr, probe);
  return readFrame(r, offset, size);
}

platform::Result<bool> continuesChain(byteSource& bytes, uint32_t prev, const tailFrame& f) {
  if (f.type == checksumType) return prev == 0 || f.crc == prev;
  window w(bytes, f.end, kScanWindow);
  auto c = crcOver(w, prev, f.dataAt, f.dataLen, nullptr);
  if (!c) return platform::Fail(c.error());
  return *c && **c == f.crc;
}

platform::Result<bool> chainsAmongThemselves(byteSource& bytes, const tailFrame& first,
                                             const tailFrame& second) {
  if (second.offset != first.end) return false;
  return continuesChain(bytes, first.crc, second);
}

scanResult judgeTail(scanResult s, int64_t size, byteSource& bytes, tailCost* cost) {
  const bool clean = s.err == platform::ErrEndOfInput;
  const bool zeroFrame =
      s.err == walpb::ErrCRCMismatch && !s.checksumBreak && s.stopLength && *s.stopLength == 0;
  const bool torn = isTornTail(s, size);

  // Zero bytes from the end of the last frame that is not empty: the empty
  // frames before `n` are zero bytes already; what follows them decides.
  // (A torn frame with a whole length prefix right behind a frame that is
  // not empty has a length that is not 0: no zero tail, nothing to read.)
  if ((clean || zeroFrame || torn) &&
      (s.emptyFrom < s.n || zeroFrame || (torn && size - s.n < frameHeaderSize)) &&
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
  if (!clean) {
    auto z = zeroSuffix(s, size, bytes);
    if (!z) return failed(s, z.error());
    if (*z) {
      s.err = platform::ErrUnexpectedEndOfInput;
      s.crcMismatch.reset();
      s.checksumBreak = false;
      s.zeroSuffix = *z;
    }
  }
  // A length is believed only when nothing committed lies behind it.
  if (!isTornTail(s, size) || size - s.n < frameHeaderSize || !s.stopLength) return s;
  judge j(bytes, s, size, cost);
  auto r = j.run();
  if (!r) return failed(s, r.error());
  switch (r->what) {
    case finding::none: return s;
    case finding::tooMany: s.err = errTooManyFramesInTornFrame; break;
    case finding::chainedPair: s.err = errChainedInTornFrame; break;
    case finding::endsAtEnd: s.err = errFramesBehindLength; break;
    case finding::frame: s.err = errFrameBehindLength; break;
    case finding::record: s.err = errRecordBehindLength; break;
  }
  s.foundAt = r->at;
  s.zeroSuffix.reset();
  return s;
}

}  // namespace wal
