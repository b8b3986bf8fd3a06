// What makes a backup fit to be put back, and a write lease taken again
// after a reader broke it.
//
// A backup is restored into the log, so whoever can change it can write
// into the log. It is trusted only when the segment's owner (or root) owns
// it, nobody else may write it, and it lies in a directory that no other
// user can write, or one with the sticky bit that the segment's owner or
// root owns (where nobody else can remove or rename it). With an ACL, the
// group bits are its mask, which bounds every named entry: permission bits
// without group or other write leave nobody else a way to write. Both
// tests take what fstat says of the descriptors that were opened, never a
// path looked up again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"

namespace wal {

// "user NAME (uid N)", or "uid N" for a uid without a name: how messages
// name a file's owner.
std::string userName(uint32_t uid);

// Why `dir` is a place where another user could replace or rename a backup
// of a segment owned by `owner`; nullopt when it is not. `where` names it.
std::optional<std::string> untrustedPlace(const platform::FileInfo& dir, uint32_t owner,
                                          std::string_view where);

// Why the file `backup` could have been written by someone other than the
// segment's owner `owner` or root; nullopt when it could not. `path` names
// it.
std::optional<std::string> untrustedBackup(const platform::FileInfo& backup, uint32_t owner,
                                           std::string_view path);

// The first offset at which the first `n` bytes of `a` and `b` differ;
// nullopt when they agree. Both are read from their start.
platform::Result<std::optional<int64_t>> firstDifference(platform::ReadFile& a,
                                                         platform::ReadFile& b, int64_t n);

// After the write lease on `f` was broken by another open: lets go of it,
// so that an opener that waits may go on, and takes it again a few times
// over a short while. No error once it is held again and the file is still
// as `as` says (ErrFileChanged when not); ErrLeaseBroken when another
// process still has it open at the end.
platform::Error regainLease(platform::WriteFile& f, const platform::FileInfo& as);

}  // namespace wal
