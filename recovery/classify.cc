/*
 * Scans WAL segments, sorts each into a state, and finds the first fault in a sequence of them. An
 * opened file goes through the frame scanner and judgeTail to classify, which turns the error that
 * ended the scan into a state. checkSegments does this for many segments, on several threads if
 * asked, and links neighbours by checksum once all scans are done. firstDamage then walks the
 * finished list in order.
 */
#include "recovery/classify.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/progress.h"
#include "recovery/scan.h"
#include "recovery/tail.h"
#include "wal/decoder.h"
#include "wal/util.h"

namespace wal {

std::string_view stateName(segmentState s) {
  switch (s) {
    case segmentState::clean: return "clean";
    case segmentState::torn: return "torn";
    case segmentState::damaged: return "damaged";
    case segmentState::unreadable: return "unreadable";
    case segmentState::busy: return "busy";
  }
  return "?";
}

// The order of the tests matters: a torn tail also ends in an error, so it must be recognised
// before the errors are sorted. System errors, frames too large and a segment that shrank say
// nothing certain about the bytes, so they give unreadable and not damaged.
segmentState classify(const scanResult& s, int64_t size) {
  if (s.err == platform::ErrEndOfInput) return segmentState::clean;
  if (isTornTail(s, size)) return segmentState::torn;
  if (s.err.sys_errno() != 0 || s.err == errFrameTooLarge || s.err == errSegmentShrank)
    return segmentState::unreadable;
  return segmentState::damaged;
}

std::string tornDetail(const segmentScan& s) {
  if (s.state != segmentState::torn || !s.size) return "";
  // zeroSuffix is an offset, so the count is what lies behind it: size 1000 and zeroSuffix 900
  // pass 100 and 900.
  if (s.zeroSuffix) return zeroSuffixText(*s.size - *s.zeroSuffix, *s.zeroSuffix);
  // True when the announced length is exactly what follows the header of the frame at `end`. The
  // file is not too short then, so the text gives the other reason.
  if (!s.zeroTail && s.stopLength && *s.stopLength == *s.size - s.end - frameHeaderSize) {
    return fmt::format(
        "every one of the {} bytes the last frame's length announced was there, but its record "
        "ends inside a field",
        *s.stopLength);
  }
  return "";
}

// A field added to segmentScan must be added here by hand, or scans that differ in it alone
// compare equal.
bool segmentScan::operator==(const segmentScan& o) const {
  auto mm = [](const std::optional<scanResult::mismatch>& m) {
    return m ? std::optional<std::pair<uint32_t, uint32_t>>({m->stored, m->expected})
             : std::nullopt;
  };
  return opened == o.opened && size == o.size && state == o.state && records == o.records &&
         end == o.end && stopLength == o.stopLength && lastFrame == o.lastFrame &&
         chain == o.chain && firstChecksum == o.firstChecksum && err == o.err &&
         checksumBreak == o.checksumBreak && mm(crcMismatch) == mm(o.crcMismatch) &&
         zeroTail == o.zeroTail && foundAt == o.foundAt && zeroSuffix == o.zeroSuffix;
}

namespace {

// Failures can be told apart by the result: `opened` is false when the open failed, and true
// without a `size` when the size could not be read.
segmentScan scanOpened(platform::Result<std::unique_ptr<platform::ReadFile>> opened,
                       const frameVisitor& visit, readWay way) {
  segmentScan s;
  if (!opened) {
    s.err = opened.error();
    return s;
  }
  std::unique_ptr<platform::ReadFile> f = std::move(*opened);
  s.opened = true;
  auto size = f->Size();
  if (!size) {
    s.err = size.error();
    return s;
  }
  f->AdviseSequential();
  return scanBytes(*f, *size, visit, way);
}

}  // namespace

segmentScan scanBytes(platform::ReadFile& f, int64_t size, const frameVisitor& visit, readWay way) {
  platform::progress::working(f.name());
  segmentScan s;
  s.opened = true;
  s.size = size;
  // The last frame that is not empty: a zero tail begins behind it.
  std::optional<int64_t> lastWritten;
  const frameVisitor track = [&](const frameInfo& fi) {
    if (fi.length != 0) lastWritten = fi.offset;
    if (visit) visit(fi);
  };
  auto scan = [&](const frameVisitor& v) { return scanFileBytes(f, size, v, way); };
  // A visitor costs a call per frame; without one of the caller's, the
  // last written frame is looked for only when a zero tail needs it.
  scanResult res = scan(visit ? track : frameVisitor{});
  // Whether empty frames end the scan; judgeTail drops them from `n`.
  const bool emptyFrames = res.emptyFrom != res.n;
  fileBytes bytes(f);
  res = judgeTail(res, size, bytes);
  // A caller's visitor was wrapped in `track`, so lastWritten is known already. Without one, the
  // file is read a second time, only to find the last frame with a length; the result of that pass
  // is dropped.
  if (!visit && (res.zeroTail || res.err == errBytesBehindZeros) && emptyFrames) {
    (void)scan(track);
  } else if (!visit) {
    lastWritten = res.lastFrame;
  }
  s.state = classify(res, size);
  s.records = res.records;
  s.end = res.n;
  s.stopLength = res.stopLength;
  s.lastFrame = res.lastFrame;
  // With a written frame at 0 and only empty ones after it, this gives 0 and not the offset of an
  // empty frame. If no frame has a length, it is nullopt.
  if (res.zeroTail || res.err == errBytesBehindZeros) s.lastFrame = lastWritten;
  s.chain = res.chain;
  s.firstChecksum = res.firstChecksum;
  s.checksumBreak = res.checksumBreak;
  s.crcMismatch = res.crcMismatch;
  s.zeroTail = res.zeroTail;
  s.foundAt = res.foundAt;
  s.zeroSuffix = res.zeroSuffix;
  // The error that ended a clean or torn scan is dropped, so `err` is set only where the state is
  // a failure.
  if (s.state != segmentState::clean && s.state != segmentState::torn) s.err = res.err;
  return s;
}

segmentScan scanFile(const std::string& path, platform::FileSystem& fs, const frameVisitor& visit) {
  return scanOpened(fs.OpenReadOnly(path), visit, readWay::asHeld);
}

segmentScan scanEntry(platform::ReadOnlyDir& dir, const std::string& entry, const std::string& path,
                      const frameVisitor& visit, readWay way) {
  return scanOpened(dir.OpenReadOnly(entry, path), visit, way);
}

unsigned checkThreads(size_t n) {
  // A scan reads at memory speed; a few threads reach the storage's limit
  // and more only compete with the rest of the host.
  constexpr unsigned kMax = 8;
  // hardware_concurrency may return 0 when it does not know. With 16 CPUs, 3 segments get 3
  // threads and 100 get 8.
  const unsigned hw = std::max(1U, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<size_t>({n, hw, kMax}));
}

unsigned checkThreads(const platform::FileSystem& fs, size_t n) {
  // Compares addresses: any object other than the process's POSIX file system gets one thread.
  return &fs == &platform::PosixFileSystem() ? checkThreads(n) : 1;
}

namespace {

// Checks `names` on up to `threads` threads: the last one from `last` (a
// scan already made) or `lastFile`, when given; then links them in order.
std::vector<segmentCheck> checkAll(platform::ReadOnlyDir& d, const std::string& dirpath,
                                   const std::vector<std::string>& names, const segmentScan* last,
                                   platform::ReadFile* lastFile, int64_t lastSize,
                                   unsigned threads) {
  // Sized before the threads start and never resized while they run, so each can write its own
  // elements without a lock.
  std::vector<segmentCheck> segs(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    segs[i].name = names[i];
    segs[i].path = segmentPath(dirpath, names[i]);
  }
  const bool given = last != nullptr && !names.empty();
  const size_t todo = given ? names.size() - 1 : names.size();
  if (given) segs.back().scan = *last;
  // With nothing to scan, as when the only segment's scan was given, this is still 1 and work()
  // returns at once.
  const unsigned n = std::max(1U, std::min<unsigned>(threads, static_cast<unsigned>(todo)));
  // Threads side by side read by pread: a mapping of their own would make
  // every drop of its pages interrupt the CPUs of all the others.
  const readWay way = n > 1 ? readWay::pread : readWay::asHeld;
  // Each segment is scanned with a fresh chain, so the scans are
  // independent; the links are checked after, in order. The last segment
  // goes first: the verdict hangs on it most.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < todo;) {
      // With lastFile and 5 segments, k = 0, 1, 2, 3, 4 scans i = 4, 0, 1, 2, 3; each index is
      // taken once.
      const size_t i = lastFile != nullptr ? (k == 0 ? todo - 1 : k - 1) : k;
      if (lastFile != nullptr && i + 1 == names.size()) {
        segs[i].scan = scanBytes(*lastFile, lastSize, {}, way);
      } else {
        // Several threads may be in this call at once, so `d` must allow concurrent opens.
        segs[i].scan = scanEntry(d, segs[i].name, segs[i].path, {}, way);
      }
    }
  };
  if (n <= 1) {
    work();
  } else {
    // The calling thread works too, hence n - 1. The jthreads join at the end of this block, so
    // every scan is finished before the links are read.
    std::vector<std::jthread> pool;
    pool.reserve(n - 1);
    for (unsigned t = 1; t < n; ++t) pool.emplace_back(work);
    work();
  }
  for (size_t i = 1; i < segs.size(); ++i) {
    const segmentScan& prev = segs[i - 1].scan;
    const segmentScan& cur = segs[i].scan;
    if (!cur.firstChecksum) continue;
    // Only after a clean or torn scan is `chain` the value that the next segment has to continue.
    // Otherwise the link stays empty and firstDamage passes over it.
    if (prev.state == segmentState::clean || prev.state == segmentState::torn) {
      segs[i].link = chainLink{prev.chain, *cur.firstChecksum};
    }
  }
  return segs;
}

}  // namespace

std::vector<segmentCheck> checkSegments(platform::ReadOnlyDir& d, const std::string& dirpath,
                                        const std::vector<std::string>& names,
                                        const segmentScan* last, unsigned threads) {
  return checkAll(d, dirpath, names, last, nullptr, 0, threads);
}

// lastFile must be the file of the last name: its scan is stored under that name, and the name is
// not opened again.
std::vector<segmentCheck> checkSegments(platform::ReadOnlyDir& d, const std::string& dirpath,
                                        const std::vector<std::string>& names,
                                        platform::ReadFile& lastFile, int64_t lastSize,
                                        unsigned threads) {
  if (names.empty()) return {};
  return checkAll(d, dirpath, names, nullptr, &lastFile, lastSize, threads);
}

std::optional<damageAt> firstDamage(const std::vector<segmentCheck>& segs) {
  for (size_t i = 0; i < segs.size(); ++i) {
    const segmentCheck& seg = segs[i];
    const segmentScan& s = seg.scan;
    // Tested before the state and before the loop ends, so a broken link into the last segment
    // counts although that segment's own state does not. With three segments, a torn third gives
    // nullopt, a torn second gives index 1.
    if (seg.link && !seg.link->ok()) {
      return damageAt{i, 0, true, false,
                      fmt::format("its checksum record {:08x} does not continue the segment "
                                  "before it, which ends at {:08x} (a segment missing in "
                                  "between, or one of the two replaced)",
                                  seg.link->stored, seg.link->previous)};
    }
    if (i + 1 == segs.size()) break;
    switch (s.state) {
      case segmentState::clean:
      case segmentState::busy: continue;
      case segmentState::torn:
        return damageAt{i, s.end, false, false, "a torn frame, and later segments follow it"};
      case segmentState::damaged:
        return damageAt{i, s.end, false, false,
                        s.checksumBreak
                            ? fmt::format("checksum record does not match the chain ({})", s.err)
                            : fmt::format("{}", s.err)};
      case segmentState::unreadable:
        return damageAt{i, s.end, false, true, fmt::format("{}", s.err)};
    }
  }
  return std::nullopt;
}

}  // namespace wal
