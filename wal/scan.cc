#include "wal/scan.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "pkg/crc/crc.h"
#include "platform/mapping.h"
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
};

inline uint64_t loadLE64(const std::byte* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

scanResult stop(Error err, int64_t at, int64_t records, std::optional<int64_t> len = {}) {
  scanResult res;
  res.err = std::move(err);
  res.n = at;
  res.records = records;
  res.stopLength = len;
  return res;
}

// What the scan knows of the frames before where it stopped.
struct trail {
  uint32_t chain = 0;
  int64_t emptyFrom = 0;
  int64_t lastFrame = -1;
  uint32_t chainBeforeLast = 0;
  std::optional<uint32_t> firstChecksum;
};

scanResult stop(Error err, int64_t at, int64_t records, const trail& t,
                std::optional<int64_t> len = {}) {
  scanResult res = stop(std::move(err), at, records, len);
  res.chain = t.chain;
  res.emptyFrom = t.emptyFrom;
  if (t.lastFrame >= 0) res.lastFrame = t.lastFrame;
  res.chainBeforeLast = t.chainBeforeLast;
  res.firstChecksum = t.firstChecksum;
  return res;
}

// Nothing but plain values lives across a frame, so that a jump out of a
// fault skips no destructor that matters; results are built only on the
// way out.
template <bool kVisit>
scanResult scanLoop(std::span<const std::byte> seg, const frameVisitor* visit, platform::Mapping* m,
                    position& at) {
  const crc::Crc32c crc;
  const std::byte* const base = seg.data();
  const size_t size = seg.size();
  size_t pos = 0;
  int64_t records = 0;
  trail t;
  uint32_t& chain = t.chain;
  walpb::RecordView rec;
  for (;;) {
    at.frame = static_cast<int64_t>(pos);
    at.records = records;
    if (m != nullptr) m->advance(pos);
    const size_t left = size - pos;
    const auto spos = static_cast<int64_t>(pos);
    if (left < frameHeaderSize) {
      return stop(left == 0 ? platform::ErrEndOfInput : platform::ErrUnexpectedEndOfInput, spos,
                  records, t);
    }
    const auto len = static_cast<int64_t>(loadLE64(base + pos));
    if (len < 0) return stop(errNegativeFrameLength, spos, records, t);
    if (static_cast<uint64_t>(len) > left - frameHeaderSize) {
      return stop(platform::ErrUnexpectedEndOfInput, spos, records, t, len);
    }
    const std::span<const std::byte> body(base + pos + frameHeaderSize, static_cast<size_t>(len));
    if (!walpb::ParseCanonicalView(rec, body)) [[unlikely]] {
      if (Error err = rec.Parse(body)) return stop(std::move(err), spos, records, t, len);
    }
    uint32_t before = chain;
    if (rec.Type == checksumType) {
      // A fresh chain (0) takes any checksum record as its starting point.
      if (chain != 0 && rec.Crc != chain) {
        scanResult res = stop(walpb::ErrCRCMismatch, spos, records, t, len);
        res.checksumBreak = true;
        res.crcMismatch = scanResult::mismatch{rec.Crc, chain};
        return res;
      }
      chain = rec.Crc;
      if (spos == 0) t.firstChecksum = rec.Crc;
    } else if (rec.Data && !rec.Data->empty()) {
      std::span<const std::byte> payload = *rec.Data;
      if (m == nullptr || payload.size() <= platform::Mapping::kStep) [[likely]] {
        chain = crc.Extend(chain, payload);
      } else {
        // A body of many MiB: the pages behind go while it is summed.
        while (!payload.empty()) {
          const auto piece = payload.first(std::min(payload.size(), platform::Mapping::kStep));
          chain = crc.Extend(chain, piece);
          payload = payload.subspan(piece.size());
          m->advance(static_cast<size_t>(payload.data() - base));
        }
      }
    }
    if (rec.Type != checksumType && rec.Crc != chain) {
      // The chain has taken the failing record's payload.
      scanResult res = stop(walpb::ErrCRCMismatch, spos, records, t, len);
      res.crcMismatch = scanResult::mismatch{rec.Crc, chain};
      return res;
    }
    ++records;
    if (len != 0) t.emptyFrom = spos + frameHeaderSize + len;
    t.lastFrame = spos;
    t.chainBeforeLast = before;
    if constexpr (kVisit) (*visit)(frameInfo{spos, len, rec, chain});
    pos += frameHeaderSize + static_cast<size_t>(len);
  }
}

scanResult scanWith(std::span<const std::byte> seg, const frameVisitor& visit, platform::Mapping* m,
                    position& at) {
  return visit ? scanLoop<true>(seg, &visit, m, at) : scanLoop<false>(seg, nullptr, m, at);
}

}  // namespace

scanResult scanBytes(std::span<const std::byte> seg, const frameVisitor& visit) {
  position at;
  return scanWith(seg, visit, nullptr, at);
}

std::optional<scanResult> scanMapped(platform::ReadFile& f, int64_t size,
                                     const frameVisitor& visit) {
  auto mapped = f.Map(size);
  if (!mapped) return std::nullopt;
  platform::Mapping& m = **mapped;
  position at;
  platform::FaultGuard guard(m.bytes());
  if (sigsetjmp(guard.env, 1) != 0) {
    // A page behind the mapping could not be had: the file shrank, or the
    // disk failed to give it.
    const int64_t frame = at.frame;
    const int64_t records = at.records;
    auto now = f.Stat();
    if (now && now->size < size) return stop(errSegmentShrank, frame, records);
    return stop(Error::FromErrno(fmt::format("read {} at offset {}", f.name(),
                                             static_cast<size_t>(guard.faultOffset)),
                                 EIO),
                frame, records);
  }
  scanResult res = scanWith(m.bytes(), visit, &m, at);
  // Truncated to inside a page, the file reads as zeros up to the page's
  // end instead of faulting: whatever the scan made of those, the bytes
  // were not the segment's.
  auto now = f.Stat();
  if (now && now->size < size)
    return stop(errSegmentShrank, std::min(res.n, now->size), res.records);
  return res;
}

}  // namespace wal
