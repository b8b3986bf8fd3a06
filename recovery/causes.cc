/*
 * Turns a cause for refusing a repair, with the facts its caller found, into the error lines a
 * user reads. A constant table holds a row for each cause; renderCause finds the row by the
 * enumerator's number, fills in its message and next step, and wraps the next step in a closing
 * sentence that the row selects. Facts are matched to templates by name, so a row and the code
 * that picks its cause must agree on those names; a missing one surfaces as a Panic when the row
 * is rendered. Nothing here changes after compilation, so the functions need no order of calls.
 */
#include "recovery/causes.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include "platform/panic.h"

namespace wal {

namespace {

// A next step of a blocked row is written without a final full stop, since renderCause sets it
// between a colon and ", then run again". With kFix the line ends "not at fault: fix the cause
// named above, then run again".
constexpr std::string_view kPath =
    "give the path of the directory that holds the WAL's .wal segments";
// "Above" relies on renderCause putting the message first: the rows that use this step carry the
// cause in their message, as {err} or {why}.
constexpr std::string_view kFix = "fix the cause named above";
constexpr std::string_view kStop = "stop {who}, the process that uses the WAL";
// For rows where {who} would not fit into "stop {who}". The messages of writerUnnamed and
// readerUnnamed still print {who}, so it must be given there too; lockHeldUnnamed does not name it
// at all.
constexpr std::string_view kStopUnnamed = "stop the process that uses the WAL";
// Needs {what} and {owner}; the rows for an unknown owner use kAnyone, which needs {what} alone.
// The fact is {what} rather than {dir} or {seg} because the same words serve the rows for the
// directory, the segment and the backup's directory.
constexpr std::string_view kOwner = "run as the owner of {what}, {owner}, or as root";
constexpr std::string_view kAnyone = "run as a user who may read and write {what}, or as root";
constexpr std::string_view kRemount = "{what} is on a read-only file system: remount it read-write";
// Names no fact. The damaged and hidden rows share it, and their closing lines put it last,
// without "then run again".
constexpr std::string_view kRestore = "restore this node from a replica or a snapshot";
// Names {dir} even in the rows about a segment, so their callers must give {dir} and {err} besides
// what the next step names. For segmentNotAFile that makes four facts: dir, err, seg and entry.
constexpr std::string_view kOpenFailed = "could not repair {dir} ({err}); nothing was changed";
// Takes its reason as {why}, not {err}. A row adds the facts of its own next step:
// earlierBackupAttribute needs seg, why, flag and backup.
constexpr std::string_view kBackupFailed =
    "could not repair {seg}, failed to create backup file ({why}); nothing was changed";

using enum cause;

// clang-format off
constexpr causeRow kRows[] = {
    {dirDenied, refusal::permission, closing::blocked, kOpenFailed, kOwner},
    {dirDeniedUnknownOwner, refusal::permission, closing::blocked, kOpenFailed, kAnyone},
    {dirReadOnly, refusal::readOnly, closing::blocked, kOpenFailed, kRemount},
    {dirUnusable, refusal::noDirectory, closing::blocked, kOpenFailed, kPath},
    {noSegment, refusal::noSegment, closing::blocked, "could not repair {dir} ({err})",
     "{dir} holds no segment: give the path of the directory that holds the WAL's .wal segments"},
    {noSegmentButSubdirs, refusal::noSegment, closing::blocked, "could not repair {dir} ({err})",
     "{dir} holds no segment, did you mean {subs}? Give that path"},
    {strayLastName, refusal::nonCanonical, closing::blocked,
     "could not repair {dir}, the entry {entry} sorts last but is not a segment name of the form "
     "%016x-%016x.wal; nothing was changed",
     "move {entry} out of {dir} if it is not a segment"},
    {busy, refusal::busy, closing::blocked,
     "could not repair {seg}, file is busy ({err}): another process is repairing it; nothing was "
     "changed",
     "let the other run finish"},
    {attribute, refusal::readOnly, closing::blocked,
     "could not repair {dir} ({err}); {seg} has the {attribute} attribute; nothing was changed",
     "clear it (chattr -{flag} {seg}) if nothing else needs it"},
    {segmentDenied, refusal::permission, closing::blocked, kOpenFailed, kOwner},
    {segmentDeniedUnknownOwner, refusal::permission, closing::blocked, kOpenFailed, kAnyone},
    {segmentReadOnly, refusal::readOnly, closing::blocked, kOpenFailed, kRemount},
    {segmentNotAFile, refusal::cannotOpen, closing::blocked, kOpenFailed,
     "{seg} is not a regular file: move {entry} out of {dir} if it is not a segment"},
    {segmentUnopenable, refusal::cannotOpen, closing::blocked, kOpenFailed, kFix},
    {writer, refusal::inUse, closing::blocked, "could not repair {seg}, file is {how} by {who}; nothing was changed",
     kStop},
    {writerUnnamed, refusal::inUse, closing::blocked,
     "could not repair {seg}, file is {how} by {who}; nothing was changed", kStopUnnamed},
    {lockHeld, refusal::inUse, closing::blocked,
     "could not repair {seg}, {err} ({how} held by {who}); nothing was changed", kStop},
    {lockHeldUnnamed, refusal::inUse, closing::blocked, "could not repair {seg}, {err}; nothing was changed",
     kStopUnnamed},
    {reader, refusal::inUse, closing::blocked,
     "could not repair {seg}, file is open for reading by {who}: a cut while another process has "
     "the segment open is not safe; nothing was changed",
     kStop},
    {readerUnnamed, refusal::inUse, closing::blocked,
     "could not repair {seg}, file is open for reading by {who}: a cut while another process has "
     "the segment open is not safe; nothing was changed",
     kStopUnnamed},
    {unseenWriter, refusal::inUse, closing::blocked,
     "could not repair {seg}, file is open for writing by another process that this run cannot "
     "see (another user's process, a descriptor in flight in a unix socket, an io_uring file or "
     "a shared mapping); nothing was changed",
     "stop the process that writes the WAL"},
    {searchFailed, refusal::inUse, closing::blocked,
     "could not repair {seg}, failed to find the processes that use it ({err}); nothing was "
     "changed",
     kFix},
    {statFailed, refusal::unreadable, closing::none,
     "could not repair {seg}, failed to read file ({err}); nothing was changed", ""},
    {renamed, refusal::inUse, closing::blocked,
     "could not repair {seg}, segment changed during repair (another file took its name); "
     "nothing was changed",
     "let nothing else rename files in {dir}"},
    {lockFailed, refusal::inUse, closing::blocked,
     "could not repair {seg}, failed to lock file ({err}); nothing was changed", kFix},
    {leaseFailed, refusal::inUse, closing::blocked,
     "could not repair {seg}, failed to lease file ({err}); nothing was changed", kFix},
    {frameTooLarge, refusal::tooLarge, closing::blocked,
     "could not repair {seg}, the frame at offset {offset} announces {length} bytes, more than "
     "this process can allocate; nothing was changed",
     "run where the process may allocate that much (see ulimit -v)"},
    {checksumRecord, refusal::damaged, closing::damaged,
     "could not repair {seg}, checksum record does not match ({err}) at offset {offset}",
     kRestore},
    {recordBehindLength, refusal::damaged, closing::damaged,
     "could not repair {seg}, the frame at offset {offset} announces {length} bytes, of which "
     "{present} are there, but a complete record that continues the checksum chain begins "
     "behind its length, at offset {at}; its length is wrong",
     kRestore},
    {frameBehindLength, refusal::damaged, closing::damaged,
     "could not repair {seg}, the frame at offset {offset} announces {length} bytes, of which "
     "{present} are there, but a committed frame lies behind it: the frame at offset {at} is "
     "complete and continues the checksum chain; its length is wrong",
     kRestore},
    {framesBehindLength, refusal::damaged, closing::damaged,
     "could not repair {seg}, the frame at offset {offset} announces {length} bytes, of which "
     "{present} are there, but committed frames lie behind it: the frame at offset {at} is "
     "complete and ends exactly at the end of the segment, where no torn write ends; its length "
     "is wrong",
     kRestore},
    {chainedInTornFrame, refusal::framesInTornFrame, closing::hidden,
     "could not repair {seg}, the frame at offset {offset} announces {length} bytes, of which "
     "{present} are there, and inside them the frame at offset {at} and the one after it are "
     "complete and their checksums chain: either a value stored in that frame holds such bytes, "
     "or a garbled frame hides committed ones",
     kRestore},
    {tooManyInTornFrame, refusal::framesInTornFrame, closing::hidden,
     "could not repair {seg}, the frame at offset {offset} announces {length} bytes, of which "
     "{present} are there, and inside them so many complete frames overlap, from offset {at}, "
     "that they cannot all be followed: either a value stored in that frame holds such bytes, or "
     "a garbled frame hides committed ones",
     kRestore},
    {bytesBehindZeros, refusal::damaged, closing::damaged,
     "could not repair {seg}, {zeros} (offset {offset}) are followed by other bytes at offset {at}",
     kRestore},
    {recordInsideField, refusal::damaged, closing::damaged,
     "could not repair {seg}, the frame at offset {offset} ({length} bytes) is complete but its "
     "record ends inside a field, and {after} bytes follow it",
     kRestore},
    {readError, refusal::unreadable, closing::readError,
     "could not repair error ({err}) in {seg} at offset {offset}",
     "check the disk and the kernel log"},
    {damage, refusal::damaged, closing::damaged, "could not repair error ({err}) in {seg} at offset {offset}",
     kRestore},
    {backupFailed, refusal::backup, closing::blocked, kBackupFailed, kFix},
    {backupInTheWay, refusal::backup, closing::blocked, kBackupFailed, "move {backup} out of {dir}"},
    {backupDirImmutable, refusal::readOnly, closing::blocked, kBackupFailed,
     "clear the attribute (chattr -i {where})"},
    {backupDirDenied, refusal::permission, closing::blocked, kBackupFailed, kOwner},
    {backupDirDeniedUnknownOwner, refusal::permission, closing::blocked, kBackupFailed, kAnyone},
    {backupDirReadOnly, refusal::readOnly, closing::blocked, kBackupFailed, kRemount},
    {backupDirAppendOnly, refusal::readOnly, closing::blocked, kBackupFailed,
     "move {backup} out of {where}, or clear the attribute (chattr -a {where})"},
    {earlierBackupAttribute, refusal::readOnly, closing::blocked, kBackupFailed,
     "clear the attribute (chattr -{flag} {backup})"},
    {noSpace, refusal::noSpace, closing::blocked,
     "could not repair {seg}, not enough free space for the backup in {where}: {need} bytes "
     "needed, {free} free; nothing was changed",
     "free at least {more} more bytes on the file system of {where}, or give --backup-dir DIR, "
     "a directory on another file system with {need} bytes free"},
    {noInodes, refusal::noInodes, closing::blocked,
     "could not repair {seg}, no free inode for the backup in {where}: 1 needed, 0 free; nothing "
     "was changed",
     "free an inode on the file system of {where} (remove a file there)"},
    {backupPlaceUnsafe, refusal::backup, closing::blocked,
     "could not repair {seg}, the backup would not be safe: {why}; nothing was changed",
     "let only the segment's owner or root write {where} (chmod go-w {where}), or give "
     "--backup-dir DIR, a directory only they can write"},
    {leased, refusal::busy, closing::blocked,
     "could not repair {seg}, busy: a repair is running ({who}); nothing was changed",
     "let the other run finish"},
    {leaseLookupFailed, refusal::busy, closing::blocked,
     "could not repair {seg}, failed to look for a lease on it ({err}): an open could break a "
     "repair's lease; nothing was changed",
     kFix},
    {scopeFailed, refusal::inUse, closing::blocked,
     "could not repair {seg}, failed to learn what file system it is on ({err}); nothing was "
     "changed",
     kFix},
    {unseenUse, refusal::unseen, closing::blocked,
     "could not repair {seg}, could not tell whether another process writes it: {kernel}, and "
     "the search of /proc {missed}; nothing was changed",
     "{advice}"},
    {changedWhileRead, refusal::changed, closing::none,
     "could not repair {seg}, it changed while it was read (size {was}, now {now}); nothing was "
     "changed: {seg} changed while it was read: run again",
     ""},
};
// clang-format on

constexpr bool inEnumOrder() {
  // Compares each enumerator's number with the row's index. That works because the enum sets no
  // values of its own and so counts from 0: row 0 must be dirDenied, row 1 dirDeniedUnknownOwner,
  // and so on.
  for (size_t i = 0; i < std::size(kRows); ++i) {
    if (static_cast<size_t>(kRows[i].id) != i) return false;
  }
  return true;
}
// rowOf indexes the table without a search, so a row out of place would give a cause the words and
// the refusal kind of another. Swapping two rows, or adding one at a position other than its
// enumerator's, stops the build here.
static_assert(inEnumOrder(), "the rows follow the enum, one each");

// Facts are looked up by name: their order does not matter, and those a template does not name are
// ignored. This lets renderCause pass one set to the message, the next step and the closing line.
// With who = "pid 7", kStop becomes "stop pid 7, the process that uses the WAL".
std::string fill(std::string_view tmpl, const causeFacts& facts) {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  // The values are text already, so the caller decides how a number looks. A number format in a
  // template, such as {offset:x}, would make vformat throw.
  for (const auto& [name, value] : facts) args.push_back(fmt::arg(name, value));
  // The template is known only at run time, so fmt cannot check it while compiling and reports a
  // mismatch by throwing. For noSpace with seg as the only fact, the message fails at {where}, and
  // the Panic quotes the whole template.
  try {
    return fmt::vformat(tmpl, args);
  } catch (const fmt::format_error& e) {
    // A template that names a fact its caller does not give.
    throw platform::Panic(fmt::format("cause template \"{}\": {}", tmpl, e.what()));
  }
}

}  // namespace

// The span refers to the constant array and the rows' string_views to literals, so both stay valid
// for the whole run.
std::span<const causeRow> causeTable() { return kRows; }

// `c` must be one of the enumerators, since its number is used as the index unchecked. The
// reference is into the table itself and may be kept.
const causeRow& rowOf(cause c) { return kRows[static_cast<size_t>(c)]; }

// Both templates of the row are filled before the closing is chosen, so the facts must cover the
// next step as well as the message. The damaged, hidden and readError closings also name {seg}.
// The result has one line with closing::none and two otherwise.
std::vector<std::string> renderCause(cause c, const causeFacts& facts) {
  const causeRow& row = rowOf(c);
  std::vector<std::string> lines{fill(row.message, facts)};
  // With closing::none the template is empty, and the empty result is not used.
  const std::string next = fill(row.next, facts);
  switch (row.close) {
    case closing::none: break;
    case closing::blocked:
      // `next` is an argument and not part of the format string, so braces in a path it contains
      // are printed as they are. The sentence names no fact, since rows such as dirDenied do not
      // name {seg}. It does not say that nothing was changed either: a blocked row says so in its
      // own message.
      lines.push_back(fmt::format(
          "the repair is blocked, the log's bytes are not at fault: {}, then run again", next));
      break;
    // The messages of the rows that close this way leave out "nothing was changed", because the
    // closing line says it. The same goes for hidden and readError.
    case closing::damaged:
      lines.push_back(
          fill("{seg} is damaged: this is not a torn tail, and nothing was changed; {next}", [&] {
            // The caller's facts are const, so the filled next step joins a copy of them under the
            // name "next". vformat does not look for templates inside values, so a brace that came
            // in with a fact is not expanded a second time.
            causeFacts f = facts;
            f.emplace_back("next", next);
            return f;
          }()));
      break;
    // Says "may" because the rows with this closing cannot tell a stored value that happens to
    // look like frames from frames that were committed.
    case closing::hidden:
      lines.push_back(
          fill("{seg} may hide committed frames behind a garbled one, which a cut would lose, and "
               "nothing was changed; {next}",
               [&] {
                 causeFacts f = facts;
                 f.emplace_back("next", next);
                 return f;
               }()));
      break;
    // Makes no claim of damage: a read that failed does not show what the bytes are.
    case closing::readError:
      lines.push_back(fill("{seg} could not be read to its end; nothing was changed; {next}", [&] {
        causeFacts f = facts;
        f.emplace_back("next", next);
        return f;
      }()));
      break;
  }
  return lines;
}

std::string documentedForm(std::string_view tmpl) {
  std::string out;
  // Swaps each brace on its own without parsing: "{seg} is {how}" gives "<seg> is <how>". This
  // equals what fill makes of facts written as "<name>" only while the templates keep to bare
  // names, with no doubled braces and no format after a colon.
  for (char ch : tmpl) {
    if (ch == '{') {
      out += '<';
    } else if (ch == '}') {
      out += '>';
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace wal
