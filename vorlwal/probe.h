// What the repair would meet beyond the bytes of the last segment, found
// without opening anything for writing and without taking a lock.
//
// The repair opens the last segment for reading and writing, takes an
// exclusive advisory lock on it (flock) and, for a cut, creates the backup
// file beside it. The inspector reads instead: it asks the kernel whether
// the write open would be allowed, looks for the lock in the kernel's lock
// table (/proc/locks), and looks at what is at the backup path. These are
// the operating system's answers at one instant; the repair asks again.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"

namespace vorlwal::probe {

// The error that opening `path` for reading and writing would give, as far
// as the kernel tells without the open: a directory (EISDIR), or no write
// access (EACCES, EROFS, ...). No error when the open is expected to work;
// a missing file or a symbolic link is left to the read-only open, which
// fails the same way.
platform::Error readWriteOpenError(const std::string& path);

// The process id of a holder of a flock on the file at `path`, if any.
std::optional<long> flockHolder(const std::string& path);

// Parses the lock table text (the format of /proc/locks) for a flock on
// device `major`:`minor`, inode `ino`; returns its holder's process id.
std::optional<long> findFlock(const std::string& table, unsigned major, unsigned minor,
                              unsigned long ino);

// The error that creating or emptying the regular file `path` for reading
// and writing would give: something other than a regular file is there,
// a file that has other names (hard links), or the file or its directory
// is not writable.
platform::Error createError(const std::string& path);

enum class entryKind { none, regular, other };
// What is at `path`, without following a symbolic link.
entryKind kindAt(const std::string& path);

}  // namespace vorlwal::probe
