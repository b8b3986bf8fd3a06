// Undoing a repair: the bytes a repair cut put back at the segment's end.
//
// Undo makes the plan a repair makes (plan.h), so the directory, the last
// segment, the lock, the write lease and the writer checks are the
// repair's own; then it opens the backup ("<segment>.broken", beside the
// segment or in the backup directory given), requires it to be one that
// nobody but the segment's owner or root could have written, in a place
// nobody else could have replaced it in (backup.h), and requires the
// segment to be exactly the first bytes of it, from offset 0: a repair
// cuts, so anything else was written since, and putting the backup back
// would lose it. The bytes the segment lacks are then written at its end
// through the repair's own descriptor, under the write lease, each piece
// only while nobody has opened the segment since the last look, and the
// segment is flushed. The segment keeps its inode: a store that waited on
// the lease opens the very file the bytes went to. Nothing is renamed and
// no other file is made. A crash part way leaves the segment a shorter
// prefix of the backup, which the next undo completes. The backup itself
// is never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace wal {

struct undoReport {
  bool done = false;  // the backup is back, or the segment already held it
  // A stable code: "undone", "nothing-to-undo", a plan's refusal code
  // (outcome.h) or one of the codes below.
  std::string reason;
  std::string dir;                     // the directory as given
  std::string segment;                 // the last segment; empty without one
  std::string backup;                  // the backup's path; empty before it is known
  std::optional<int64_t> segmentSize;  // before the undo
  std::optional<int64_t> backupSize;
  std::optional<long> holder;  // in-use: the other process, when known
  std::vector<std::string> warnings;
};

inline constexpr std::string_view reasonUndone = "undone";
// The segment already holds every byte of the backup.
inline constexpr std::string_view reasonNothingToUndo = "nothing-to-undo";
inline constexpr std::string_view reasonNoBackup = "no-backup";
inline constexpr std::string_view reasonBackupUnreadable = "backup-unreadable";
// The backup, or the directory it is in, could have been written by
// another user.
inline constexpr std::string_view reasonBackupUntrusted = "backup-untrusted";
// The segment is longer than its backup or differs from its first bytes.
inline constexpr std::string_view reasonSegmentChanged = "segment-changed";
inline constexpr std::string_view reasonUndoFailed = "undo-failed";

// Logs what it does or why not, one line each (NOTICE, ERROR; WARNING for
// the plan's warnings).
undoReport Undo(const std::string& dirpath, platform::FileSystem& fs,
                const std::string& backupDir = "");

// For read-only tools: when Undo would put a backup back now (the segment
// is a proper prefix of it, and the backup and its place pass the undo's
// test of who could have written them), the one line that says so;
// nullopt when not, or when that cannot be told. `backupDir` is the one
// the repair was given. Takes no lock and changes nothing.
std::optional<std::string> undoPossible(const std::string& dirpath, platform::FileSystem& fs,
                                        const std::string& backupDir = "");

}  // namespace wal
