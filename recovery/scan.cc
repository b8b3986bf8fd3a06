#include "recovery/scan.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

#include "pkg/crc/crc.h"
#include "platform/mapping.h"
#include "platform/progress.h"
#include "wal/decoder.h"
#include "wal/wal.h"
#include "wal/walpb/record.pb.h"

namespace wal {

namespace {

using platform::Error;

// Where the scan stands, kept where a jump out of a fault can find it.
struct position {
  volatile int64_t frame = 0;
  volatile int64_t records = 0;
  volatile size_t reported = 0;  // bytes told to the progress line
};

// What the scan knows of the frames before where it stopped.
struct trail {
  uint32_t chain = 0;
  int64_t emptyFrom = 0;
  int64_t lastFrame = -1;
  uint32_t chainBeforeLast = 0;
  std::optional<uint32_t> firstChecksum;
};

[[gnu::noinline]] scanResult stop(Error err, int64_t at, int64_t records, trail t = {},
                                  std::optional<int64_t> len = {}) {
  scanResult res;
  res.err = std::move(err);
  res.n = at;
  res.records = records;
  res.stopLength = len;
  res.chain = t.chain;
  res.emptyFrom = t.emptyFrom;
  if (t.lastFrame >= 0) res.lastFrame = t.lastFrame;
  res.chainBeforeLast = t.chainBeforeLast;
  res.firstChecksum = t.firstChecksum;
  return res;
}

[[gnu::noinline]] scanResult mismatch(int64_t at, int64_t records, trail t, int64_t len,
                                      uint32_t stored, bool checksumRecord) {
  scanResult res = stop(walpb::ErrCRCMismatch, at, records, t, len);
  res.checksumBreak = checksumRecord;
  res.crcMismatch = scanResult::mismatch{stored, t.chain};
  return res;
}

// A body shorter than this takes the short-frame path: the record in
// locals, its payload summed inline. Longer ones gain nothing from it.
constexpr size_t kShortBody = crc::Crc32c::kSmall;

#if defined(__x86_64__)
// The CRC32 register (not inverted) after `n` bytes at `p` from `r`.
[[gnu::always_inline]] inline uint32_t crcRegister(uint32_t r, const std::byte* p, size_t n) {
  uint64_t c = r;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    asm("crc32q %1, %0" : "+r"(c) : "rm"(v));
  }
  auto c32 = static_cast<uint32_t>(c);
  if ((n & 4) != 0) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    asm("crc32l %1, %0" : "+r"(c32) : "rm"(v));
    p += 4;
  }
  if ((n & 2) != 0) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    asm("crc32w %1, %0" : "+r"(c32) : "rm"(v));
    p += 2;
  }
  if ((n & 1) != 0) {
    const auto v = static_cast<uint8_t>(*p);
    asm("crc32b %1, %0" : "+r"(c32) : "rm"(v));
  }
  return c32;
}

#endif

// The CRC-32C of a short payload (shorter than kSmall), inline, with the
// CRC32 instruction (the assembler takes it whatever the compiler
// targets; it runs only where the processor has it). Summing the payload
// from 0 and moving the chain over it with a carry-less multiplication, so
// that consecutive payloads are summed side by side, measured no faster
// here.
template <bool kHw>
[[gnu::always_inline]] inline uint32_t extendShort(const crc::Crc32c& crc, uint32_t chain,
                                                   const std::byte* p, size_t n) {
#if defined(__x86_64__)
  if constexpr (kHw) {
    return ~crcRegister(~chain, p, n);
  }
#endif
  return crc.Extend(chain, std::span<const std::byte>(p, n));
}

// The segment as bytes in memory, mapped or not. With a mapping, the
// pages behind the reader are dropped through the file, in whole
// kDropStep units on unit boundaries.
class memorySource {
 public:
  static constexpr bool kFaults = true;  // a mapped page can fail to come in

  memorySource(std::span<const std::byte> seg, platform::ReadFile* f, platform::Mapping* m,
               position* at = nullptr)
      : base_(seg.data()), file_(f), map_(m), at_(at) {}

  const std::byte* at(size_t pos) const { return base_ + pos; }
  bool need(size_t /*pos*/, size_t /*n*/) { return true; }
  void advance(size_t pos) {
    if (pos >= nextDrop_) [[unlikely]]
      dropTo(pos);
  }
  // Extends `chain` over `p`, a long payload at `pos`: up to each unit
  // boundary at a time, so that its pages go while it is summed.
  uint32_t extendLong(const crc::Crc32c& crc, uint32_t chain, std::span<const std::byte> p,
                      size_t pos) {
    if (map_ == nullptr || pos + p.size() < nextDrop_) return crc.Extend(chain, p);
    while (!p.empty()) {
      advance(pos);  // past it, the next boundary lies ahead of pos
      const size_t n = std::min(p.size(), nextDrop_ - pos);
      chain = crc.Extend(chain, p.first(n));
      p = p.subspan(n);
      pos += n;
    }
    return chain;
  }
  const Error& error() const { return ok_; }

 private:
  [[gnu::noinline]] void dropTo(size_t pos) {
    if (map_ == nullptr) {
      nextDrop_ = SIZE_MAX;
      return;
    }
    const size_t to = pos - pos % platform::Mapping::kDropStep;
    // A drop that fails leaves the pages resident; the scan is the same.
    (void)file_->DropPages(*map_, dropped_, to - dropped_);
    platform::progress::done(static_cast<int64_t>(to - dropped_));
    if (at_ != nullptr) at_->reported = to;
    dropped_ = to;
    nextDrop_ = to + platform::Mapping::kDropStep;
  }

  const std::byte* base_;
  platform::ReadFile* file_;
  platform::Mapping* map_;
  position* at_;
  size_t dropped_ = 0;
  size_t nextDrop_ = platform::Mapping::kDropStep;
  Error ok_;
};

// The segment read by positional reads into a buffer: the bytes at
// [start_, start_ + have_) are in it.
class readSource {
 public:
  static constexpr bool kFaults = false;

  readSource(byteSource& src, size_t size, size_t buffer)
      : src_(src), size_(size), cap_(std::max<size_t>(buffer, 16)) {}

  const std::byte* at(size_t pos) const { return buf_.get() + (pos - start_); }
  // Makes the `n` bytes at `pos` (all before the size) lie in the buffer
  // together. False when they cannot be had; error() says why.
  bool need(size_t pos, size_t n) {
    if (pos + n <= start_ + have_) [[likely]]
      return true;
    return fill(pos, n);
  }
  void advance(size_t /*pos*/) {}
  uint32_t extendLong(const crc::Crc32c& crc, uint32_t chain, std::span<const std::byte> p,
                      size_t /*pos*/) {
    return crc.Extend(chain, p);
  }
  const Error& error() const { return err_; }

 private:
  [[gnu::noinline]] bool fill(size_t pos, size_t n) {
    // What the buffer already holds from `pos` moves to its front.
    const size_t keep = pos < start_ + have_ ? start_ + have_ - pos : 0;
    if (n > cap_ || buf_ == nullptr) {
      const size_t cap = std::max(n, cap_);
      std::unique_ptr<std::byte[]> grown(new (std::nothrow) std::byte[cap]);
      if (grown == nullptr) {
        err_ = errFrameTooLarge;
        return false;
      }
      if (keep != 0) std::memcpy(grown.get(), at(pos), keep);
      buf_ = std::move(grown);
      cap_ = cap;
    } else if (keep != 0 && pos != start_) {
      std::memmove(buf_.get(), at(pos), keep);
    }
    start_ = pos;
    have_ = keep;
    const size_t want = std::min(cap_, size_ - start_);
    while (have_ < n) {
      auto got = src_.ReadAt(static_cast<int64_t>(start_ + have_),
                             std::span<std::byte>(buf_.get() + have_, want - have_));
      if (!got) {
        err_ = got.error();
        return false;
      }
      if (*got == 0) {
        err_ = errSegmentShrank;
        return false;
      }
      have_ += *got;
      platform::progress::done(static_cast<int64_t>(*got));
    }
    return true;
  }

  byteSource& src_;
  size_t size_;
  size_t cap_;
  std::unique_ptr<std::byte[]> buf_;
  size_t start_ = 0;
  size_t have_ = 0;
  Error err_;
};

// Nothing but plain values lives across a frame, so that a jump out of a
// fault skips no destructor that matters; results are built only on the
// way out.
template <bool kVisit, bool kHw, class Source>
scanResult scanLoop(Source& src, size_t size, const frameVisitor* visit, position& at) {
  const crc::Crc32c crc;
  size_t pos = 0;
  int64_t records = 0;
  trail t;
  uint32_t& chain = t.chain;
  walpb::RecordView rec;
  for (;;) {
    if constexpr (Source::kFaults) {
      at.frame = static_cast<int64_t>(pos);
      at.records = records;
    }
    src.advance(pos);
    const size_t left = size - pos;
    const auto spos = static_cast<int64_t>(pos);
    if (left < frameHeaderSize) {
      return stop(left == 0 ? platform::ErrEndOfInput : platform::ErrUnexpectedEndOfInput, spos,
                  records, t);
    }
    if (!src.need(pos, frameHeaderSize)) [[unlikely]]
      return stop(src.error(), spos, records, t);
    const auto len = static_cast<int64_t>(loadFrameLength(src.at(pos)));
    if (len < 0) return stop(errNegativeFrameLength, spos, records, t);
    if (static_cast<uint64_t>(len) > left - frameHeaderSize) {
      return stop(platform::ErrUnexpectedEndOfInput, spos, records, t, len);
    }
    const auto ulen = static_cast<size_t>(len);
    if (!src.need(pos, frameHeaderSize + ulen)) [[unlikely]]
      return stop(src.error(), spos, records, t, len);
    const std::byte* const b = src.at(pos) + frameHeaderSize;
    const uint32_t before = chain;
    if constexpr (!kVisit) {
      // The short frame in the writer's layout: type, Crc and payload
      // bounds in locals (as ParseCanonicalView reads them).
      uint64_t type;
      uint64_t stored;
      uint64_t dlen = 0;
      size_t i = 1;
      const std::span<const std::byte> body(b, ulen);
      if (ulen < kShortBody && ulen >= 4 && b[0] == std::byte{0x08} &&
          walpb::detail::ShortVarint<8>(body, i, type) && i < ulen && b[i] == std::byte{0x10} &&
          walpb::detail::ShortVarint<5>(body, ++i, stored) &&
          (i == ulen || (b[i] == std::byte{0x1a} &&
                         walpb::detail::ShortVarint<5>(body, ++i, dlen) && dlen == ulen - i)))
          [[likely]] {
        const auto rcrc = static_cast<uint32_t>(stored);
        if (static_cast<int64_t>(type) == checksumType) {
          if (chain != 0 && rcrc != chain) return mismatch(spos, records, t, len, rcrc, true);
          chain = rcrc;
          if (spos == 0) t.firstChecksum = rcrc;
        } else {
          if (dlen != 0) chain = extendShort<kHw>(crc, chain, b + i, static_cast<size_t>(dlen));
          if (rcrc != chain) return mismatch(spos, records, t, len, rcrc, false);
        }
        ++records;
        if (len != 0) t.emptyFrom = spos + frameHeaderSize + len;
        t.lastFrame = spos;
        t.chainBeforeLast = before;
        pos += frameHeaderSize + ulen;
        continue;
      }
    }
    const std::span<const std::byte> body(b, ulen);
    if (!walpb::ParseCanonicalView(rec, body)) [[unlikely]] {
      if (Error err = rec.Parse(body)) return stop(std::move(err), spos, records, t, len);
    }
    if (rec.Type == checksumType) {
      // A fresh chain (0) takes any checksum record as its starting point.
      if (chain != 0 && rec.Crc != chain) return mismatch(spos, records, t, len, rec.Crc, true);
      chain = rec.Crc;
      if (spos == 0) t.firstChecksum = rec.Crc;
    } else if (rec.Data && !rec.Data->empty()) {
      const std::span<const std::byte> payload = *rec.Data;
      if (payload.size() < crc::Crc32c::kSmall) [[likely]] {
        chain = extendShort<kHw>(crc, chain, payload.data(), payload.size());
      } else {
        chain = src.extendLong(crc, chain, payload,
                               pos + static_cast<size_t>(payload.data() - src.at(pos)));
      }
    }
    if (rec.Type != checksumType && rec.Crc != chain) {
      // The chain has taken the failing record's payload.
      return mismatch(spos, records, t, len, rec.Crc, false);
    }
    ++records;
    if (len != 0) t.emptyFrom = spos + frameHeaderSize + len;
    t.lastFrame = spos;
    t.chainBeforeLast = before;
    if constexpr (kVisit) (*visit)(frameInfo{spos, len, rec, chain});
    pos += frameHeaderSize + ulen;
  }
}

bool hasCrcInstruction() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
#else
  return false;
#endif
}

template <class Source>
scanResult scanWith(Source& src, size_t size, const frameVisitor& visit, position& at) {
  if (visit) return scanLoop<true, false>(src, size, &visit, at);
  if (hasCrcInstruction()) return scanLoop<false, true>(src, size, nullptr, at);
  return scanLoop<false, false>(src, size, nullptr, at);
}

// Positional reads of an open file.
class preadBytes final : public byteSource {
 public:
  explicit preadBytes(platform::ReadFile& f) : f_(f) {}
  platform::Result<size_t> ReadAt(int64_t offset, std::span<std::byte> dst) override {
    return f_.ReadAt(dst, offset);
  }

 private:
  platform::ReadFile& f_;
};

}  // namespace

scanResult scanBytes(std::span<const std::byte> seg, const frameVisitor& visit) {
  position at;
  memorySource src(seg, nullptr, nullptr);
  return scanWith(src, seg.size(), visit, at);
}

std::optional<scanResult> scanMapped(platform::ReadFile& f, int64_t size,
                                     const frameVisitor& visit) {
  auto mapped = f.Map(size);
  if (!mapped) return std::nullopt;
  platform::Mapping& m = **mapped;
  position at;
  // What was mapped has been read, or its reading given up, when the scan
  // ends.
  const auto reportRest = [&] {
    platform::progress::done(static_cast<int64_t>(m.bytes().size() - at.reported));
  };
  platform::FaultGuard guard(m.bytes());
  if (sigsetjmp(guard.env, 1) != 0) {
    // A page behind the mapping could not be had: the file shrank, or the
    // disk failed to give it.
    reportRest();
    const int64_t frame = at.frame;
    const int64_t records = at.records;
    auto now = f.Stat();
    if (now && now->size < size) return stop(errSegmentShrank, frame, records);
    return stop(Error::FromErrno(fmt::format("read {} at offset {}", f.name(),
                                             static_cast<size_t>(guard.faultOffset)),
                                 EIO),
                frame, records);
  }
  memorySource src(m.bytes(), &f, &m, &at);
  scanResult res = scanWith(src, m.bytes().size(), visit, at);
  reportRest();
  // Truncated to inside a page, the file reads as zeros up to the page's
  // end instead of faulting: whatever the scan made of those, the bytes
  // were not the segment's.
  auto now = f.Stat();
  if (now && now->size < size)
    return stop(errSegmentShrank, std::min(res.n, now->size), res.records);
  return res;
}

scanResult scanRead(byteSource& src, int64_t size, const frameVisitor& visit, size_t buffer) {
  position at;
  const auto n = static_cast<size_t>(std::max<int64_t>(size, 0));
  readSource source(src, n, buffer);
  return scanWith(source, n, visit, at);
}

bool mostlyCached(platform::ReadFile& f, int64_t size) {
  if (size <= 0) return false;
  auto cached = f.CachedBytes(size);
  // Three quarters: a few pages read back in a fault each cost less than
  // copying all the others.
  return cached && *cached >= size - size / 4;
}

scanResult scanFileBytes(platform::ReadFile& f, int64_t size, const frameVisitor& visit,
                         readWay way) {
  if (way == readWay::asHeld && mostlyCached(f, size)) {
    if (std::optional<scanResult> mapped = scanMapped(f, size, visit)) return std::move(*mapped);
  }
  preadBytes bytes(f);
  return scanRead(bytes, size, visit);
}

}  // namespace wal
