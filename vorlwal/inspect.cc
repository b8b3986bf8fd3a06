#include "vorlwal/inspect.h"

#include "pkg/fileutil/fileutil.h"
#include "wal/util.h"

namespace vorlwal {

dirReport inspectDir(const std::string& dirpath, platform::FileSystem& fs, unsigned threads,
                     const std::string& backupDir) {
  dirReport r;
  r.dir = dirpath;
  // The plan's directory handle then serves the listing and the scans, so
  // all of them see the same directory.
  // The plan's scan of the last segment is made in one pool with the
  // others.
  std::optional<std::vector<wal::segmentCheck>> pooled;
  wal::repairOptions opts;
  opts.scanLast = [&](platform::ReadOnlyDir& d, const std::vector<std::string>& names,
                      platform::ReadFile& f, int64_t size) {
    const unsigned n = threads != 0 ? threads : wal::checkThreads(fs, names.size());
    pooled = wal::checkSegments(d, dirpath, names, f, size, n);
    return pooled->back().scan;
  };
  opts.backupDir = backupDir;
  wal::inspectedLog prepared = wal::inspectLog(dirpath, fs, opts);
  r.plan = std::move(prepared.plan);
  prepared.segment.reset();
  if (!prepared.dir) return r;
  if (auto names = fileutil::ReadDir(*prepared.dir)) {
    // The kept names are a subsequence of the listing.
    size_t k = 0;
    for (const auto& name : *names) {
      if (k < r.plan.segments.size() && r.plan.segments[k] == name) {
        ++k;
      } else {
        r.ignored.push_back(name);
      }
    }
  }
  if (r.plan.segments.empty()) return r;
  // A plan that stopped before its scan (the segment in use, not to be
  // opened for writing) leaves the last segment to be read here.
  const wal::segmentScan* last = r.plan.scan ? &*r.plan.scan : nullptr;
  // A leased one is not opened at all: the open would break the lease.
  wal::segmentScan busy;
  busy.state = wal::segmentState::busy;
  if (r.plan.why == wal::refusal::busy && !r.plan.segment.empty()) last = &busy;
  if (threads == 0) threads = wal::checkThreads(fs, r.plan.segments.size());
  r.segments = pooled && pooled->size() == r.plan.segments.size()
                   ? std::move(*pooled)
                   : wal::checkSegments(*prepared.dir, dirpath, r.plan.segments, last, threads);
  // A stray name sorting last is not part of the log: without it, the
  // segment before it is the last one, and may end torn.
  std::vector<wal::segmentCheck> log = r.segments;
  if (r.plan.why == wal::refusal::nonCanonical) log.pop_back();
  r.damage = wal::firstDamage(log);
  return r;
}

}  // namespace vorlwal
