// The read-only inspection of a WAL directory behind `vorlwal check`.
//
// inspectDir makes the repair's own plan (recovery/plan.h) in inspect mode, then
// checks every segment with the wal package's one classification
// (recovery/classify.h): the last segment's scan is the plan's own, the others
// are scanned once each, in parallel, and the chain links between them are
// checked after, in order. The outcome and the exit status come from the
// plan and that classification only (recovery/outcome.h). Files are only ever
// opened for reading; nothing is created, locked, leased or written, and
// a last segment that another process holds a lease on is not opened. The report
// holds plain values and refers to no open file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "recovery/classify.h"
#include "recovery/outcome.h"
#include "recovery/plan.h"

namespace vorlwal {

struct dirReport {
  std::string dir;
  wal::repairPlan plan;                     // what `vorlrepair DIR` would do
  std::vector<wal::segmentCheck> segments;  // in name order
  std::vector<std::string> ignored;         // entries that are not segments, in name order
  std::optional<wal::damageAt> damage;      // the first damage before the last segment's end
  // Asked for the stopped state (--stopped): a running store blocks, as it
  // blocks the repair, instead of being healthy.
  bool stopped = false;

  wal::outcome outcome() const { return wal::checkOutcome(plan, damage, stopped); }
  std::string_view reason() const { return wal::checkReason(plan, damage, stopped); }
  // A live process writes the last segment or locks it, and nothing else
  // is wrong: the store is running, and its tail is not judged.
  bool running() const { return !stopped && !damage && wal::storeRunning(plan); }
  // The exit status of `check`: the outcome's number (status.h).
  int status() const { return static_cast<int>(outcome()); }
};

// `threads`: at most this many segments are scanned at once; 0 for as many
// as suit this machine. `backupDir`: the --backup-dir the repair would be
// given; empty for beside the segment.
dirReport inspectDir(const std::string& dirpath,
                     platform::FileSystem& fs = platform::PosixFileSystem(), unsigned threads = 0,
                     const std::string& backupDir = "");

}  // namespace vorlwal
