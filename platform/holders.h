// Who else is using a file: other processes that hold a lock on it or have
// it open for writing, as far as the kernel tells this process.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

// The kinds of use by another process that make cutting a file unsafe.
enum class holdKind { flock, posixLock, ofdLock, writer };
std::string_view holdKindName(holdKind k);

struct holder {
  holdKind kind;
  long pid;  // the process id; -1 when the kernel does not say
  friend bool operator==(const holder&, const holder&) = default;
};

// Every holder of a lock on the file major:minor:ino in a table in the
// format of /proc/locks.
std::vector<holder> parseLockTable(std::string_view table, unsigned major, unsigned minor,
                                   uint64_t ino);

// The other processes that hold a lock of any kind on the file open as
// `fd`, or have it open for writing. The calling process is never listed.
std::vector<holder> findHolders(int fd);

}  // namespace platform
