#include "vorlwal/inspect.h"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "pkg/fileutil/fileutil.h"
#include "pkg/fileutil/lock_unix.h"
#include "platform/path.h"
#include "vorlwal/probe.h"
#include "vorlwal/status.h"
#include "wal/decoder.h"
#include "wal/util.h"
#include "wal/wal.h"
#include "wal/walpb/record.h"

namespace vorlwal {

std::string_view stateName(segState s) {
  switch (s) {
    case segState::clean: return "clean";
    case segState::torn: return "torn";
    case segState::damaged: return "damaged";
    case segState::unreadable: return "unreadable";
  }
  return "?";
}

std::string_view actionName(repairAction a) {
  switch (a) {
    case repairAction::none: return "none";
    case repairAction::cut: return "cut";
    case repairAction::refuse: return "refuse";
  }
  return "?";
}

namespace {

// The decoder drops a record that fails its checksum test, so the failing
// frame is read once more, on its own, to show both values. The chain
// before it is `chain`, the value after the last complete frame.
std::optional<segmentScan::mismatch> storedAndExpected(platform::File& f, int64_t offset,
                                                       int64_t length, uint32_t chain,
                                                       bool checksumRecord) {
  if (f.SeekStart(offset + wal::frameHeaderSize)) return std::nullopt;
  std::vector<std::byte> body(static_cast<size_t>(length));
  if (platform::ReadFull(f, body)) return std::nullopt;
  walpb::Record rec;
  if (rec.Unmarshal(body)) return std::nullopt;
  uint32_t expected = chain;
  if (!checksumRecord && rec.Data) expected = crc::Update(chain, wal::crcTable, *rec.Data);
  return segmentScan::mismatch{rec.Crc, expected};
}

}  // namespace

segmentScan scanFile(const std::string& path, platform::FileSystem& fs,
                     const wal::frameVisitor& visit) {
  segmentScan s;
  auto opened = fs.OpenReadOnly(path);
  if (!opened) {
    s.err = opened.error();
    return s;
  }
  std::unique_ptr<platform::File> f = std::move(*opened);
  s.opened = true;
  auto size = f->Size();
  if (!size) {
    s.err = size.error();
    return s;
  }
  s.size = *size;
  f->AdviseSequential();

  wal::decoder d(*f);
  wal::scanResult res = wal::scanSegment(d, [&](const wal::frameInfo& fi) {
    if (fi.offset == 0 && fi.rec.Type == wal::checksumType) s.firstChecksum = fi.rec.Crc;
    s.lastFrame = fi.offset;
    s.chain = fi.chain;
    if (visit) visit(fi);
  });
  if (res.err == walpb::ErrCRCMismatch) {
    s.crcMismatch = storedAndExpected(*f, res.n, d.frameLength(), s.chain, res.checksumBreak);
  }
  (void)d.close();

  s.records = res.records;
  s.end = res.n;
  s.checksumBreak = res.checksumBreak;
  if (res.err == platform::ErrEndOfInput) {
    s.state = segState::clean;
  } else if (res.err == platform::ErrUnexpectedEndOfInput) {
    s.state = segState::torn;
  } else {
    s.err = res.err;
    // A failed system call is a read failure; anything else is what the
    // bytes say.
    s.state = res.err.sys_errno() != 0 ? segState::unreadable : segState::damaged;
  }
  return s;
}

namespace {

// The repair's decision, step by step in the repair's own order: open the
// last segment for writing, lock it, scan it, and for a torn tail create
// the backup. Each refusal carries the message the repair logs for it.
repairVerdict decide(const std::string& dirpath, const segmentReport* last) {
  repairVerdict v;
  if (last == nullptr) {
    v.reason = fmt::format("could not repair {} ({})", dirpath, wal::ErrFileNotFound);
    return v;
  }
  v.segment = last->path;
  const segmentScan& s = last->scan;

  platform::Error openErr = probe::readWriteOpenError(last->path);
  if (!openErr && !s.opened) openErr = s.err;
  if (openErr) {
    v.reason = fmt::format("could not repair {} ({})", dirpath, openErr);
    return v;
  }
  if (auto pid = probe::flockHolder(last->path)) {
    v.reason = fmt::format("could not repair {}, {}", last->path, fileutil::ErrLocked);
    v.lockedBy = pid;
    return v;
  }

  switch (s.state) {
    case segState::clean: v.action = repairAction::none; return v;
    case segState::torn: break;
    case segState::damaged:
    case segState::unreadable:
      v.reason = s.checksumBreak
                     ? fmt::format("could not repair {}, checksum record does not match ({})",
                                   last->path, s.err)
                     : fmt::format("could not repair error ({})", s.err);
      return v;
  }

  v.backup = last->path + ".broken";
  if (probe::createError(v.backup)) {
    v.reason = fmt::format("could not repair {}, failed to create backup file", last->path);
    v.backup.clear();
    return v;
  }
  v.overwritesBackup = probe::kindAt(v.backup) == probe::entryKind::regular;
  v.action = repairAction::cut;
  v.keep = s.end;
  v.size = *s.size;
  return v;
}

}  // namespace

dirReport inspectDir(const std::string& dirpath, platform::FileSystem& fs) {
  dirReport r;
  r.dir = dirpath;
  auto names = fileutil::ReadDir(dirpath, fs);
  if (!names) {
    r.listErr = names.error();
    r.repair.reason = fmt::format("could not repair {} ({})", dirpath, r.listErr);
    return r;
  }
  // The repair's own name test. It logs every name it rejects; with no
  // formatter installed those records are dropped, and the report lists
  // the names instead. The kept names are a subsequence of the listing.
  const std::vector<std::string> wnames = wal::checkWalNames(*names);
  size_t k = 0;
  for (const auto& name : *names) {
    if (k < wnames.size() && wnames[k] == name) {
      ++k;
    } else {
      r.ignored.push_back(name);
    }
  }

  for (const auto& name : wnames) {
    segmentReport seg;
    seg.name = name;
    seg.path = platform::JoinPath(dirpath, name);
    seg.scan = scanFile(seg.path, fs);
    if (!r.segments.empty() && seg.scan.firstChecksum) {
      const segmentScan& prev = r.segments.back().scan;
      if (prev.state == segState::clean || prev.state == segState::torn) {
        seg.link = chainLink{prev.chain, *seg.scan.firstChecksum};
      }
    }
    r.segments.push_back(std::move(seg));
  }
  r.repair = decide(dirpath, r.segments.empty() ? nullptr : &r.segments.back());
  return r;
}

int dirReport::status() const {
  if (listErr || segments.empty()) return exitDamaged;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i].scan.state != segState::clean) return exitDamaged;
  }
  for (const auto& s : segments) {
    if (s.link && !s.link->ok()) return exitDamaged;
  }
  switch (segments.back().scan.state) {
    case segState::clean: return exitClean;
    case segState::torn: return repair.action == repairAction::cut ? exitTorn : exitDamaged;
    default: return exitDamaged;
  }
}

}  // namespace vorlwal
