// Who else holds a lock on a file or has it open: the names of users that
// the kernel's own answer (writers.h) has already shown to exist.
//
// A writer may protect itself with any of the three kinds of advisory lock
// the kernel keeps (flock, POSIX record locks, open-file-description locks)
// or with none at all. The kernel tells about each in a different place:
// fcntl's lock test on a descriptor of the file, the lock table
// /proc/locks, every thread's descriptor table (/proc/<pid>/task/<tid>/fd
// and fdinfo: a thread that called unshare(CLONE_FILES) has its own) and
// every process's mappings (/proc/<pid>/maps). The search asks all of them,
// and reads only: it takes no lock, opens no second descriptor of the file
// (closing one would drop this process's POSIX locks on it), never waits
// for another process, and never follows another process's descriptor
// link (on a network or FUSE mount whose server is gone that can wait
// forever): a descriptor is matched by the inode and mount id its fdinfo
// gives, the mount id read through that process's own mountinfo (another
// mount namespace numbers its mounts otherwise).
//
// The search is made of layers: the parsers of /proc's texts
// (proc_parse.h), the walk over a source of /proc's entries (proc_walk.h),
// and the helper process it runs in (bounded_run.h). This unit puts them
// together: fcntl's answer, which passes a query asks for (WalkFor), and
// what reaches the caller of what the helper found.
//
// What an unprivileged process may see of other users' processes is
// limited: their descriptors and mappings stay hidden, their locks show in
// /proc/locks only. As root every process is seen. What no walk sees: a
// descriptor in flight in a unix socket, an io_uring registered file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/proc_parse.h"
#include "platform/proc_walk.h"

namespace platform {

// The other processes that hold a lock of any kind on the file open as
// `fd`, or have it open for writing, as far as this process may see, sorted
// by kind and then pid, one entry per (kind, pid). The calling process is
// never listed.
//
// Sources: fcntl F_OFD_GETLK and F_GETLK on `fd` (a POSIX holder's pid, or
// that an open-file-description lock exists); the lock table (flock and
// POSIX holders with their pids, open-file-description locks without);
// and each descriptor of each readable /proc/<pid>/fd that reaches the same
// device and inode: its fdinfo flags tell a writer (O_WRONLY or O_RDWR),
// its fdinfo "lock:" lines the locks held through it, which gives the pid
// of an open-file-description lock's holder and of whoever holds a flock
// now. Processes that end during the scan are passed over. Without a
// procfs at /proc only what fcntl tells is reported: POSIX holders, and an
// open-file-description lock with pid -1.
//
// Reading the lock table is slow (about 10 ms measured, even for an empty
// table), so a caller that will take the locks itself, and learns of any
// conflicting one that way, may skip it (lockTable::skip): flock holders
// whose descriptors are hidden are then not reported.
enum class lockTable { read, skip };
std::vector<holder> findHolders(int fd, lockTable table = lockTable::read);
// The same with the procfs looked for at `procRoot` instead of /proc.
std::vector<holder> findHolders(int fd, const std::string& procRoot,
                                lockTable table = lockTable::read);

// What a search looks for, and for how long.
struct holderQuery {
  lockTable table = lockTable::read;
  bool readers = false;  // also processes that only read the file
  // Also shared writable mappings, looked for only when no descriptor
  // shows a writer (reading another process's mappings waits for its
  // address-space lock).
  bool mappings = true;
  // The walk stops when this much time has passed, and says so. It runs in
  // a helper process ("proc-search"), which keeps none of the caller's
  // descriptors: a read of another process's /proc files can wait without
  // end (on that process's locks, or on a file system mounted over one),
  // and the caller stops waiting for the helper half a second after the
  // deadline, keeping what it had sent so far, even if the helper cannot
  // be killed.
  std::chrono::milliseconds deadline{3000};
  std::string procRoot = "/proc";
};

struct holderSearch {
  std::vector<holder> holders;  // sorted by kind, then pid
  // Processes whose descriptors could not be read (another user's, a
  // non-dumpable one), and the first of them.
  long hidden = 0;
  long firstHidden = -1;
  bool timedOut = false;  // the deadline ended the walk
  bool procfs = true;     // a procfs was found at all
  // The walk broke off for another reason; what it found before is kept.
  Error err;
  // "pid N (comm)" of each process above (the command name as
  // /proc/<pid>/comm gives it), read by the walk's helper.
  std::map<long, std::string> names;
  // That name of `pid`; "pid N" where the walk read none, "another
  // process" for a pid of -1.
  std::string nameOf(long pid) const;
};
holderSearch searchHolders(int fd, const holderQuery& q);

// The passes of a walk that `q` asks for, in their order, made through `w`:
// the descriptor tables (readers too if asked), the mappings where asked
// and no descriptor showed a writer, and the locks (the lock table unless
// skipped). searchHolders makes them in its helper process.
void WalkFor(ProcWalk& w, const holderQuery& q);

}  // namespace platform
