#include "vorlwal/inspect.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "pkg/fileutil/fileutil.h"
#include "pkg/fileutil/lock_unix.h"
#include "platform/path.h"
#include "vorlwal/status.h"
#include "wal/decoder.h"
#include "wal/plan.h"
#include "wal/tail.h"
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

segmentScan scanOpened(platform::Result<std::unique_ptr<platform::ReadFile>> opened,
                       const wal::frameVisitor& visit) {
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
  s.size = *size;
  f->AdviseSequential();

  wal::decoder d(*f);
  // The last frame that is not empty: a zero tail begins behind it.
  std::optional<int64_t> lastWritten;
  wal::scanResult res = wal::scanSegment(d, [&](const wal::frameInfo& fi) {
    if (fi.offset == 0 && fi.rec.Type == wal::checksumType) s.firstChecksum = fi.rec.Crc;
    s.lastFrame = fi.offset;
    if (fi.length != 0) lastWritten = fi.offset;
    s.chain = fi.chain;
    if (visit) visit(fi);
  });
  wal::fileBytes bytes(*f);
  res = wal::judgeTail(res, *s.size, bytes);
  if (res.zeroTail || res.err == wal::errBytesBehindZeros) s.lastFrame = lastWritten;
  s.zeroTail = res.zeroTail;
  if (res.crcMismatch)
    s.crcMismatch = segmentScan::mismatch{res.crcMismatch->stored, res.crcMismatch->expected};
  (void)d.close();

  s.records = res.records;
  s.end = res.n;
  s.checksumBreak = res.checksumBreak;
  if (res.err == platform::ErrEndOfInput) {
    s.state = segState::clean;
  } else if (wal::isTornTail(res, *s.size)) {
    s.state = segState::torn;
  } else {
    s.err = res.err;
    // A failed system call is a read failure; anything else is what the
    // bytes say.
    s.state = res.err.sys_errno() != 0 ? segState::unreadable : segState::damaged;
  }
  return s;
}

repairVerdict fromPlan(const wal::repairPlan& p) {
  repairVerdict v;
  v.segment = p.segment;
  switch (p.action) {
    case wal::verdict::clean: v.action = repairAction::none; break;
    case wal::verdict::cut:
      v.action = repairAction::cut;
      v.keep = p.keep;
      v.size = p.size;
      v.backup = p.backup;
      v.earlierBackup = p.earlierBackup;
      v.zeroTail = p.zeroTail;
      break;
    case wal::verdict::refuse:
      v.action = repairAction::refuse;
      v.lines = p.errors;
      if (!p.errors.empty()) v.reason = p.errors.front();
      v.lockedBy = p.holder;
      break;
  }
  return v;
}

}  // namespace

segmentScan scanFile(const std::string& path, platform::FileSystem& fs,
                     const wal::frameVisitor& visit) {
  return scanOpened(fs.OpenReadOnly(path), visit);
}

segmentScan scanEntry(platform::Dir& dir, const std::string& entry, const std::string& path,
                      const wal::frameVisitor& visit) {
  return scanOpened(dir.OpenReadOnly(entry, path), visit);
}

dirReport inspectDir(const std::string& dirpath, platform::FileSystem& fs) {
  dirReport r;
  r.dir = dirpath;
  // The verdict is the repair's own plan; its directory handle then serves
  // the listing and the scans, so all of them see the same directory.
  wal::preparedRepair plan = wal::planRepair(dirpath, fs, wal::planMode::inspect);
  r.repair = fromPlan(plan.plan);
  r.nonCanonical = plan.plan.nonCanonical;
  r.warnings = plan.plan.warnings;
  if (plan.plan.why == wal::refusal::noDirectory) {
    r.listErr = plan.plan.err;
    return r;
  }
  plan.inspected.reset();
  auto names = fileutil::ReadDir(*plan.dir);
  if (!names) {
    r.listErr = names.error();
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
    seg.path = wal::segmentPath(dirpath, name);
    seg.scan = scanEntry(*plan.dir, name, seg.path);
    if (!r.segments.empty() && seg.scan.firstChecksum) {
      const segmentScan& prev = r.segments.back().scan;
      if (prev.state == segState::clean || prev.state == segState::torn) {
        seg.link = chainLink{prev.chain, *seg.scan.firstChecksum};
      }
    }
    r.segments.push_back(std::move(seg));
  }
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
  // A stray name sorting last: the repair refuses, whatever the bytes say.
  if (std::find(nonCanonical.begin(), nonCanonical.end(), segments.back().name) !=
      nonCanonical.end()) {
    return exitDamaged;
  }
  switch (segments.back().scan.state) {
    case segState::clean: return exitClean;
    case segState::torn: return repair.action == repairAction::cut ? exitTorn : exitDamaged;
    default: return exitDamaged;
  }
}

}  // namespace vorlwal
