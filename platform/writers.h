// Whether anyone else uses a file, as the kernel counts it.
//
// The kernel grants a lease only while the file's open file descriptions
// allow it: a read lease while none, anywhere, has the file open for
// writing; a write lease while no other one has it open at all. That count
// includes what no walk of /proc can see: descriptors of every user and
// namespace, a descriptor in flight in a unix socket, an io_uring
// registered file, a writable shared mapping. probeUse asks that, and walks
// /proc (holders.h) only to name a holder, or where the kernel cannot
// answer: a file system without leases, leases disabled, or a caller that
// neither owns the file nor has CAP_LEASE.
//
// This unit is the policy of the search for other users:
//   - when to walk: probeUse walks at most once, to name a user the kernel
//     counted or to decide where it cannot tell; inspectUse, which takes
//     no lease, always walks;
//   - what to look for: readers where they count (the question `others`,
//     an inspection; a walk that decides as the caller's query says);
//     mappings unless the kernel says nobody writes; the lock table as the
//     caller's query says.
//     The walk makes the passes the query asks for in the order WalkFor
//     (holders.h) gives;
//   - what a walk that did not finish means: complete() and blindSpots
//     (a time limit reached, processes hidden, no procfs, the kernel not
//     asked or not answering).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/holders.h"

namespace platform {

enum class useQuestion {
  writers,  // does any open file description write it?
  others,   // is it open through any description but the one asked with?
};

struct useFinding {
  // Someone else uses the file as asked, by the kernel's count or, where
  // the kernel could not tell, by the walk.
  bool used = false;
  // What the kernel says in particular of `others`: only readers are there.
  bool onlyReaders = false;
  Error leaseErr;  // set when the kernel could not tell; the walk decided
  bool walked = false;
  Error walkErr;        // the walk could not be made
  holderSearch search;  // the walk, when one was made
  // The kernel was not asked at all (an inspection, which takes no lease),
  // and `leaseErr` is set only where the repair would get no answer either.
  bool inspected = false;
  // The first holder named, if the walk found one.
  std::optional<holder> named() const;
  // The walk was made, read every process's descriptor tables and
  // finished: nothing it looks for can have been missed by it.
  bool complete() const;
};

// Asks through `f`, which must be the only description of the file this
// process has open when the question is `others`. Walks at most once: to
// name a holder the kernel counted, or, where the kernel cannot tell, to
// decide as `query` says (readers count as users only if it asks for them).
useFinding probeUse(FileSystem& fs, ReadFile& f, useQuestion q, holderQuery query = {});

// The same question without the kernel: no lease is taken, so no other
// process's open waits or fails for it. Decided by the walk alone, readers
// included. `noLeaseAnswer` is useScope's: where the repair would get no
// answer from the kernel, `leaseErr` says so as the repair's probe would.
useFinding inspectUse(FileSystem& fs, ReadFile& f, int noLeaseAnswer, holderQuery query = {});

// The WARNING lines for what `u` could not check about `file`; none when
// the kernel answered and the walk, if any, saw every process.
std::vector<std::string> blindSpots(const useFinding& u, const std::string& file);

}  // namespace platform
