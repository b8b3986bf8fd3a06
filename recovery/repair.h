// Repair of the last segment of a WAL directory.
//
// Repair carries out the plan that prepareRepair (plan.h) makes:
//   - clean: nothing to do; one NOTICE line says so; true.
//   - cut (a torn tail): the whole segment, exactly the bytes that were
//     scanned, is copied into a new file that has no name yet, with the
//     segment's permission bits and, where the process may, its owner;
//     the copy is flushed; an earlier backup is moved to the first free
//     "<segment>.broken.N"; the copy is named "<segment>.broken" and the
//     directory flushed. Only then, if the segment is still as it was
//     scanned, is it cut back to the end of the last complete frame and
//     flushed. True, or false when any of these steps fails.
//   - refuse: the plan's ERROR lines are logged; false; nothing changed.
// The segment is changed only by the cut, and the cut comes only after a
// complete, durable backup exists under its name. A failed repair leaves
// no partial backup behind, and no earlier backup is ever overwritten.
//
// The reading half, scanSegment, is in segment_scan.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "recovery/classify.h"
#include "recovery/plan.h"
#include "recovery/segment_scan.h"
#include "wal/decoder.h"
#include "wal/walpb/record.h"

namespace wal {

// What a run of Repair decided and did, for callers that report it.
struct repairReport {
  repairPlan plan;  // the plan it carried out (inspect mode for a dry run)
  bool dryRun = false;
  bool cutMade = false;   // the segment was cut (its flush may still have failed)
  bool repaired = false;  // the cut was made and flushed
  // The earlier backup's new name, once it has been moved there (the plan's
  // name may have been taken meanwhile); empty when none was moved.
  std::string earlierMovedTo;
  // The first damage before the end of the last segment, in the segments
  // checked after a clean run, a repair or its dry run.
  std::optional<damageAt> earlierDamage;
  // True when the run did what was asked: nothing to do, repaired, or, in
  // a dry run, the plan was made (whatever it says).
  bool ok() const;
};

bool Repair(const std::string& dirpath);
// The same on a given file system (tests inject failures through it).
bool Repair(const std::string& dirpath, platform::FileSystem& fs);
// With options. A dry run logs what a repair would do, in the lines a
// repair logs ("would cut ..." for the cut), and changes nothing.
repairReport Repair(const std::string& dirpath, platform::FileSystem& fs,
                    const repairOptions& opts);

}  // namespace wal
