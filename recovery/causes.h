// Every cause for which a repair refuses, in one table: its kind (and so
// the exit status and reason code), the message that says what was found,
// and the next step that the closing line gives. The plan names a cause and
// the facts it found; the lines are rendered from the table, so a cause's
// words live here alone. README.md's table of causes is held against this
// one by a test.
//
// Templates name their facts in braces ("{seg}", "{err}"); a fact a
// template names must be given. The closing line is chosen by the row:
//
//   blocked    the repair is blocked, the log's bytes are not at fault:
//              <next>, then run again
//   damaged    <seg> is damaged: this is not a torn tail, and nothing was
//              changed; <next>
//   readError  <seg> could not be read to its end; nothing was changed;
//              <next>
//   hidden     <seg> may hide committed frames behind a garbled one, which
//              a cut would lose, and nothing was changed; <next>
//   none       no closing line (the message alone)
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recovery/plan.h"

namespace wal {

enum class cause {
  dirDenied,
  dirDeniedUnknownOwner,
  dirReadOnly,
  dirUnusable,
  noSegment,
  noSegmentButSubdirs,
  strayLastName,
  busy,
  attribute,
  segmentDenied,
  segmentDeniedUnknownOwner,
  segmentReadOnly,
  segmentNotAFile,
  segmentUnopenable,
  writer,
  writerUnnamed,
  lockHeld,
  lockHeldUnnamed,
  reader,
  readerUnnamed,
  unseenWriter,
  searchFailed,
  statFailed,
  renamed,
  lockFailed,
  leaseFailed,
  frameTooLarge,
  checksumRecord,
  recordBehindLength,
  frameBehindLength,
  framesBehindLength,
  chainedInTornFrame,
  tooManyInTornFrame,
  bytesBehindZeros,
  recordInsideField,
  readError,
  damage,
  backupFailed,
  backupInTheWay,
  backupDirImmutable,
  backupDirDenied,
  backupDirDeniedUnknownOwner,
  backupDirReadOnly,
  backupDirAppendOnly,
  earlierBackupAttribute,
  noSpace,
  noInodes,
  backupPlaceUnsafe,
  leased,
  leaseLookupFailed,
  scopeFailed,
  unseenUse,
  changedWhileRead,
};

enum class closing { none, blocked, damaged, readError, hidden };

struct causeRow {
  cause id;
  refusal kind;  // the exit status and the reason code follow from it
  closing close;
  std::string_view message;
  std::string_view next;  // empty with closing::none
};

// Every row, in the order of the enum.
std::span<const causeRow> causeTable();
const causeRow& rowOf(cause c);

// Named facts for the templates; the names are string literals.
using causeFacts = std::vector<std::pair<const char*, std::string>>;

// The ERROR lines of a refusal for `c`: the message, then the closing line
// (none with closing::none).
std::vector<std::string> renderCause(cause c, const causeFacts& facts);

// A template with each "{name}" written as "<name>", as the README shows it.
std::string documentedForm(std::string_view tmpl);

}  // namespace wal
