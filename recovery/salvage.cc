#include "recovery/salvage.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <new>

#include "pkg/crc/crc.h"
#include "pkg/crc/gf2.h"
#include "platform/io.h"
#include "recovery/tail.h"
#include "wal/decoder.h"
#include "wal/util.h"
#include "wal/wal.h"
#include "wal/walpb/record.h"

namespace wal {

namespace {

namespace gf2 = crc::internal::gf2;

// The shortest body of a record with a type and a Crc: "08 tt 10 cc".
constexpr int64_t kMinBody = 4;
// The bytes between two kept CRCs of a segment: the most that one
// candidate checksums, at each end of the Data it tests.
constexpr int64_t kStep = 256;

const crc::Crc32c& crc32c() {
  static const crc::Crc32c c;
  return c;
}

// A finished CRC-32C moved over n bytes: what continuing it over n bytes
// adds beyond the CRC of those bytes from 0. The CRC is affine in its
// starting value, so Extend(c, D) = Extend(0, D) ^ shift(c, |D|).
uint32_t shift(uint32_t v, int64_t n) {
  return gf2::MulMod(v, gf2::XPowMod(8 * static_cast<uint64_t>(n)));
}

// The CRC-32C from 0 of b[0, x) for any x, from values kept every kStep
// bytes: one pass over the segment, then at most kStep bytes per query.
class prefixCrcs {
 public:
  explicit prefixCrcs(std::span<const std::byte> b) : b_(b) {
    kept_.reserve(b.size() / kStep + 1);
    uint32_t c = 0;
    kept_.push_back(c);
    for (size_t at = kStep; at <= b.size(); at += kStep) {
      c = crc32c().Extend(c, b.subspan(at - kStep, kStep));
      kept_.push_back(c);
    }
  }
  uint32_t at(int64_t x) const {
    const auto i = static_cast<size_t>(x / kStep);
    const auto from = static_cast<size_t>(i * kStep);
    return crc32c().Extend(kept_[i], b_.subspan(from, static_cast<size_t>(x) - from));
  }

 private:
  std::span<const std::byte> b_;
  std::vector<uint32_t> kept_;
};

// The complete frame at `o` in the store's layout (canonical record, type
// key first), if one is there.
bool frameAt(std::span<const std::byte> b, int64_t o, int64_t& len, walpb::RecordView& v) {
  const auto size = static_cast<int64_t>(b.size());
  if (size - o < frameHeaderSize + kMinBody) return false;
  const std::byte* p = b.data() + o;
  // A length that fits a file has a zero top byte.
  if (p[7] != std::byte{0}) return false;
  const uint64_t l = loadFrameLength(p);
  if (l < static_cast<uint64_t>(kMinBody) ||
      l > static_cast<uint64_t>(size - o - frameHeaderSize) ||
      p[frameHeaderSize] != std::byte{0x08})
    return false;
  len = static_cast<int64_t>(l);
  return walpb::ParseCanonicalView(
      v, b.subspan(static_cast<size_t>(o + frameHeaderSize), static_cast<size_t>(len)));
}

// A record that follows a chain: whether it continues one that stands at
// `prev`, given the CRC-32C from 0 of its Data (fromZero) and the Data's
// length.
bool continuesFrom(uint32_t prev, int64_t type, uint32_t crc, uint32_t fromZero, int64_t n) {
  if (type == checksumType) return crc == prev;
  return crc == (fromZero ^ shift(prev, n));
}

// `nextFromZero`: the CRC-32C from 0 of next's Data, which is tested
// against many candidates and is computed once per segment.
std::optional<int64_t> searchFrom(std::span<const std::byte> b, int64_t from,
                                  const std::optional<nextRecord>& next, uint32_t nextFromZero,
                                  const prefixCrcs& pre) {
  const auto size = static_cast<int64_t>(b.size());
  walpb::RecordView first, second;
  for (int64_t o = std::max<int64_t>(from, 0); o + frameHeaderSize + kMinBody <= size; ++o) {
    int64_t len1 = 0;
    if (!frameAt(b, o, len1, first)) continue;
    const int64_t o2 = o + frameHeaderSize + len1;
    if (o2 == size) {
      if (next && continuesFrom(first.Crc, next->type, next->crc, nextFromZero,
                                static_cast<int64_t>(next->data.size())))
        return o;
      continue;
    }
    int64_t len2 = 0;
    if (!frameAt(b, o2, len2, second)) continue;
    int64_t at = 0, n = 0;
    if (second.Data) {
      at = second.Data->data() - b.data();
      n = static_cast<int64_t>(second.Data->size());
    }
    // Short Data is checksummed as it is; long Data from the kept CRCs.
    const uint32_t fromZero =
        n <= 2 * kStep
            ? crc32c().Extend(0, b.subspan(static_cast<size_t>(at), static_cast<size_t>(n)))
            : crcBetween(pre.at(at), pre.at(at + n), 0, n);
    if (continuesFrom(first.Crc, second.Type, second.Crc, fromZero, n)) return o;
  }
  return std::nullopt;
}

// A segment's first record, for the test of a frame that ends the one
// before it. Owns its Data.
struct ownedRecord {
  int64_t type = 0;
  uint32_t crc = 0;
  std::vector<std::byte> data;
  nextRecord view() const { return nextRecord{type, crc, data}; }
};

std::optional<ownedRecord> firstRecord(std::span<const std::byte> b) {
  if (b.size() < static_cast<size_t>(frameHeaderSize)) return std::nullopt;
  const uint64_t len = loadFrameLength(b.data());
  if (len > b.size() - frameHeaderSize) return std::nullopt;
  walpb::RecordView v;
  const auto body = b.subspan(frameHeaderSize, static_cast<size_t>(len));
  if (!walpb::ParseCanonicalView(v, body) && (v.Parse(body) || !v.hasType || !v.hasCrc)) {
    return std::nullopt;
  }
  ownedRecord r{v.Type, v.Crc, {}};
  if (v.Data) r.data.assign(v.Data->begin(), v.Data->end());
  return r;
}

// A segment's bytes, read whole through a read-only descriptor.
struct loaded {
  std::vector<std::byte> bytes;
  platform::Error err;
  std::optional<int64_t> size;
};

loaded load(platform::ReadOnlyDir& d, const std::string& name, const std::string& path) {
  loaded l;
  auto f = d.OpenReadOnly(name, path);
  if (!f) {
    l.err = f.error();
    return l;
  }
  auto size = (*f)->Size();
  if (!size) {
    l.err = size.error();
    return l;
  }
  l.size = *size;
  try {
    l.bytes.resize(static_cast<size_t>(*size));
  } catch (const std::bad_alloc&) {
    l.err = errFrameTooLarge;
    return l;
  }
  size_t got = 0;
  while (got < l.bytes.size()) {
    auto n = (*f)->Read(std::span(l.bytes).subspan(got));
    if (!n) {
      l.err = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  // A file that shrank meanwhile is read as far as it goes.
  l.bytes.resize(got);
  return l;
}

// How following a chain from a found frame ended.
struct runEnd {
  enum { end, torn, broken } how = end;
  int64_t at = 0;       // where the frame that broke it starts
  int64_t restart = 0;  // where the search goes on
  std::string what;     // broken: why
  uint32_t chain = 0;   // end: the chain value behind the last frame
  int64_t frames = 0;
};

}  // namespace

uint32_t crcBetween(uint32_t prefixAtStart, uint32_t prefixAtEnd, uint32_t prev, int64_t n) {
  // Extend(prefixAtStart, D) = prefixAtEnd, and Extend(c, D) =
  // Extend(0, D) ^ shift(c, n) for every c.
  return prefixAtEnd ^ shift(prefixAtStart ^ prev, n);
}

std::optional<int64_t> findChained(std::span<const std::byte> b, int64_t from,
                                   const std::optional<nextRecord>& next) {
  const prefixCrcs pre(b);
  return searchFrom(b, from, next, next ? crc32c().Extend(0, next->data) : 0, pre);
}

salvageReport salvageLog(platform::ReadOnlyDir& d, const std::string& dirpath,
                         const std::vector<std::string>& names, const salvageVisitor& visit) {
  salvageReport r;
  bool damaged = false;
  salvageMark mark;
  // The chain value behind the last frame of the segment before, when it
  // was read to its end.
  bool ended = false;
  uint32_t endChain = 0;

  auto emitFrame = [&](size_t seg, const frameInfo& fi) {
    const std::optional<salvageMark> m = damaged ? std::optional(mark) : std::nullopt;
    (damaged ? r.after : r.before) += 1;
    if (visit.frame) visit.frame(seg, fi, m);
  };
  auto emitDamage = [&](const salvageDamage& dmg) {
    r.skipped += dmg.skipped;
    r.damage.push_back(dmg);
    damaged = true;
    mark.damage = dmg.at;
    if (visit.damage) visit.damage(dmg);
  };

  for (size_t i = 0; i < names.size(); ++i) {
    const bool lastSegment = i + 1 == names.size();
    salvageSegment seg{names[i], segmentPath(dirpath, names[i]), std::nullopt};
    loaded l = load(d, seg.name, seg.path);
    seg.size = l.size;
    r.segments.push_back(seg);
    if (visit.segment) visit.segment(i, seg);
    if (l.err) {
      // What could not be read is skipped as a whole.
      emitDamage({{i, static_cast<int64_t>(l.bytes.size())},
                  fmt::format("cannot be read: {}", l.err),
                  l.size.value_or(0) - static_cast<int64_t>(l.bytes.size()),
                  std::nullopt});
      ended = false;
      continue;
    }
    const std::span<const std::byte> b = l.bytes;
    const auto size = static_cast<int64_t>(b.size());

    // A segment that begins with a checksum record continues the one
    // before it only when that record carries the chain value it ended
    // with.
    const std::optional<ownedRecord> head = firstRecord(b);
    const bool restarts = head && head->type == checksumType;
    const bool continues = restarts && ended && head->crc == endChain;
    const bool breaks = restarts && ended && !continues;
    // The record behind a checksum record that breaks the chain, when it
    // continues the segment before: then the checksum record itself is
    // damaged, not the log broken between the two segments.
    bool headDamaged = false;
    if (breaks) {
      const auto len0 = static_cast<size_t>(loadFrameLength(b.data()));
      if (const auto second = firstRecord(b.subspan(frameHeaderSize + len0))) {
        headDamaged =
            second->type != checksumType && crc32c().Extend(endChain, second->data) == second->crc;
      }
    }
    if (breaks && !headDamaged) {
      emitDamage({{i, 0},
                  fmt::format("its checksum record {:08x} does not continue the segment before "
                              "it, which ends at {:08x}",
                              head->crc, endChain),
                  0,
                  0});
    }
    if (damaged && !continues) mark.chainStart = {i, 0};

    salvageDamage dmg;
    int64_t restart = 0;
    if (headDamaged) {
      // Skipped whole; the search finds the records behind it.
      dmg.at = {i, 0};
      dmg.what = fmt::format(
          "its checksum record {:08x} does not continue the segment before it, which ends at "
          "{:08x}, but the record behind it does",
          head->crc, endChain);
      restart = frameHeaderSize + static_cast<int64_t>(loadFrameLength(b.data()));
      ended = false;
    } else {
      // The segment as the check scans it.
      platform::MemoryReader reader(b);
      decoder dec(reader);
      scanResult res = scanSegment(dec, [&](const frameInfo& fi) { emitFrame(i, fi); });
      memoryBytes bytes(b);
      res = judgeTail(res, size, bytes);
      const segmentState state = classify(res, size);
      ended = state == segmentState::clean;
      endChain = res.chain;
      if (ended) continue;
      if (state == segmentState::torn && lastSegment) {
        r.torn = true;
        continue;
      }
      dmg.at = {i, res.n};
      restart = res.n + 1;
      if (state == segmentState::torn) {
        dmg.what = "a torn frame, and later segments follow it";
      } else if (res.checksumBreak) {
        dmg.what = fmt::format("checksum record does not match the chain ({})", res.err);
      } else {
        dmg.what = std::string(res.err.message());
      }
      // A frame that is whole but fails its checksum is skipped whole: what
      // its payload holds is a client's and is not searched.
      if (res.err == walpb::ErrCRCMismatch && res.stopLength &&
          *res.stopLength <= size - res.n - frameHeaderSize) {
        restart = res.n + frameHeaderSize + *res.stopLength;
      }
    }

    std::optional<ownedRecord> after;
    std::optional<nextRecord> next;
    if (!lastSegment) {
      loaded n = load(d, names[i + 1], segmentPath(dirpath, names[i + 1]));
      if (!n.err) after = firstRecord(n.bytes);
      if (after) next = after->view();
    }
    const uint32_t nextFromZero = next ? crc32c().Extend(0, next->data) : 0;
    std::optional<prefixCrcs> pre;
    for (;;) {
      if (!pre) pre.emplace(b);
      const std::optional<int64_t> found = searchFrom(b, restart, next, nextFromZero, *pre);
      dmg.skipped = found.value_or(size) - dmg.at.offset;
      dmg.resumedAt = found;
      emitDamage(dmg);
      if (!found) break;
      mark.chainStart = {i, *found};

      // Read on from the found frame, each record checked against the
      // chain that starts at its Crc.
      int64_t pos = *found;
      uint32_t chain = 0;
      bool first = true;
      runEnd e;
      for (;;) {
        if (pos == size) {
          e.how = runEnd::end;
          e.chain = chain;
          break;
        }
        const int64_t left = size - pos - frameHeaderSize;
        const uint64_t len = left < 0 ? 0 : loadFrameLength(b.data() + pos);
        if (left < 0 || ((len >> 63) == 0 && len > static_cast<uint64_t>(left))) {
          e.how = runEnd::torn;
          e.at = pos;
          e.restart = pos + 1;
          e.what = "the segment ends inside a frame, and later segments follow it";
          break;
        }
        if ((len >> 63) != 0) {
          e = {runEnd::broken, pos, pos + 1, std::string(errNegativeFrameLength.message())};
          break;
        }
        const auto body =
            b.subspan(static_cast<size_t>(pos + frameHeaderSize), static_cast<size_t>(len));
        walpb::RecordView v;
        if (!walpb::ParseCanonicalView(v, body)) {
          if (platform::Error err = v.Parse(body)) {
            e = {runEnd::broken, pos, pos + 1, std::string(err.message())};
            break;
          }
        }
        const int64_t frameEnd = pos + frameHeaderSize + static_cast<int64_t>(len);
        if (first) {
          chain = v.Crc;
          first = false;
        } else if (v.Type == checksumType) {
          if (chain != 0 && v.Crc != chain) {
            e = {runEnd::broken, pos, frameEnd,
                 fmt::format("checksum record does not match the chain ({})",
                             walpb::ErrCRCMismatch)};
            break;
          }
          chain = v.Crc;
        } else {
          const uint32_t c = crc32c().Extend(chain, v.Data.value_or(std::span<const std::byte>()));
          if (c != v.Crc) {
            e = {runEnd::broken, pos, frameEnd, std::string(walpb::ErrCRCMismatch.message())};
            break;
          }
          chain = c;
        }
        emitFrame(i, frameInfo{pos, static_cast<int64_t>(len), v, chain});
        pos = frameEnd;
      }
      if (e.how == runEnd::end) {
        ended = true;
        endChain = e.chain;
        break;
      }
      if (e.how == runEnd::torn && lastSegment) {
        r.torn = true;
        break;
      }
      dmg = salvageDamage{{i, e.at}, e.what, 0, std::nullopt};
      restart = e.restart;
    }
  }
  return r;
}

}  // namespace wal
