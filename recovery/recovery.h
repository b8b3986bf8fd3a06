// How this tool judges and mends a WAL directory, step by step. wal/ holds
// the log's format (records, frames, the decoder, segment names); recovery/
// holds what the tool makes of a log, and wal/ never includes it.
//
//   1. Read the bytes: scan.h parses a segment's frames, from a mapping or
//      from positional reads, whichever fits how the page cache holds it;
//      segment_scan.h says how a scan ended (scanResult).
//   2. Judge the tail: tail.h tells a torn write from a length that lies or
//      a zero suffix, with evidence no stored value can forge.
//   3. Classify each segment: classify.h (clean, torn, damaged, unreadable,
//      busy), the chain between segments and the first damage before the end.
//   4. Plan: plan.h decides once what a repair would do, or why not, made
//      with one of two strategies (an inspection, which holds read-only
//      handles, or the repair's); decide.h judges what each step saw, and
//      the refusals and their words are rows of causes.h; backup.h says
//      where a backup may go and which backup may be put back.
//   5. Repair or undo: repair.h carries a plan out (backup, cut, flush);
//      undo.h puts the cut bytes back in place.
//   6. Outcome: outcome.h turns a plan and the directory's damage into the
//      status and reason code both tools give.
//
// salvage.h reads on past damage for `vorlwal dump --salvage`; it changes
// nothing.
#pragma once

#include "recovery/classify.h"
#include "recovery/outcome.h"
#include "recovery/plan.h"
#include "recovery/repair.h"
#include "recovery/tail.h"
#include "recovery/undo.h"
