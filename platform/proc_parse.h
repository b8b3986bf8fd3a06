// Parsers of the texts of /proc that tell who uses a file: the lock table
// (/proc/locks, which lists the leases too), a descriptor's fdinfo, a
// process's mountinfo and maps, and its command name. They read only the
// text they are given and do no I/O; the walk (proc_walk.h) fetches the
// texts. A line that does not have its table's shape is passed over, never
// guessed at: the texts come from a kernel, but also from whatever is
// mounted at the place a procfs is looked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The kinds of use by another process that make cutting a file unsafe.
enum class holdKind { flock, posixLock, ofdLock, writer, mapping, reader };
// "flock", "POSIX lock", "open file description lock", "open for writing",
// "mapped for writing", "open for reading".
std::string_view holdKindName(holdKind k);

struct holder {
  holdKind kind;
  long pid;  // the process id; -1 when the kernel does not say
  friend bool operator==(const holder&, const holder&) = default;
};

// One entry of the lock table, "1: POSIX  ADVISORY  WRITE 1234 fd:01:56789
// 0 EOF", as the table and an fdinfo's "lock:" lines give it. The views
// point into the text parsed.
struct LockLine {
  holdKind kind;
  long pid;  // the pid column; -1 for -1 or 0 (the kernel does not say)
  unsigned major, minor;
  uint64_t ino;
  // With the kind and the pid column these tell one lock from another.
  std::string_view access, start, end;
  bool lease = false;  // a lease (then `kind` means nothing)

  bool SameLock(const LockLine& o) const;
  bool On(unsigned ma, unsigned mi, uint64_t in) const {
    return major == ma && minor == mi && ino == in;
  }
};
// The entry of one line; nothing for a waiter (a line with "->"), a
// delegation or any other line that is not a lock or a lease.
std::optional<LockLine> ParseLockLine(std::string_view line);

// The locks (not the leases) on the file `major:minor:ino` in a table in
// the format of /proc/locks, in the order of the table; views into it.
std::vector<LockLine> LocksOn(std::string_view table, unsigned major, unsigned minor, uint64_t ino);
// Every holder of a lock on the file `major:minor:ino` in a table in the
// format of /proc/locks, one entry per (kind, pid), in the order of the
// table. Waiters (the lines with "->") hold nothing and are skipped, as are
// leases and lines that do not have the table's shape. A pid column of -1
// or 0 (an open-file-description lock, a holder outside this pid namespace)
// gives pid -1.
std::vector<holder> parseLockTable(std::string_view table, unsigned major, unsigned minor,
                                   uint64_t ino);
// The pids of the lease holders of that file in such a table (active
// leases and leases being broken), each once, in the order of the table;
// -1 where the table gives none.
std::vector<long> parseLeaseTable(std::string_view table, unsigned major, unsigned minor,
                                  uint64_t ino);

// The decimal value of the fdinfo field `key` ("mnt_id:", "ino:"), if
// present (the last line with it).
std::optional<uint64_t> FdinfoField(std::string_view fdinfo, std::string_view key);
// The access mode (O_RDONLY, O_WRONLY, O_RDWR) of the first "flags:" line
// (octal); nothing without one, or for a descriptor opened with O_PATH,
// which neither reads nor writes.
std::optional<int> FdinfoAccess(std::string_view fdinfo);
// The locks on the file `major:minor:ino` that the fdinfo's "lock:" lines
// show held through the descriptor, leases left out; views into `fdinfo`.
std::vector<LockLine> FdinfoLocks(std::string_view fdinfo, unsigned major, unsigned minor,
                                  uint64_t ino);

// The device ("major:minor", decimal) of the mount `id` in a mountinfo
// text, as a dev_t.
std::optional<uint64_t> MountDevice(std::string_view mountinfo, uint64_t id);

// Whether a maps text has a shared writable mapping ("rw?s") of the file
// `ino` on the device `dev` (as st_dev; the text gives it in hexadecimal).
bool MapsShareForWriting(std::string_view maps, uint64_t dev, uint64_t ino);

// Whether an fdinfo text describes a descriptor of the file `ino` on the
// device `dev` (as st_dev), given the mountinfo text of the same process;
// nullopt if not, else its access mode (O_RDONLY, O_WRONLY, O_RDWR).
// Descriptors opened with O_PATH neither read nor write and never match.
std::optional<int> matchDescriptor(std::string_view fdinfo, std::string_view mountinfo,
                                   uint64_t dev, uint64_t ino);

// The number an entry of /proc, of a task directory or of an fd directory
// is named by (a pid, a thread id, a descriptor); nothing for other names.
std::optional<long> ProcNumber(std::string_view entry);

// "pid N (comm)" for the text of /proc/<pid>/comm (its newline dropped),
// "pid N" where there is none or it is empty.
std::string ProcessName(long pid, std::optional<std::string_view> comm);

}  // namespace platform
