#include "platform/holders.h"

#include <fcntl.h>

namespace platform {

std::string_view holdKindName(holdKind k) {
  switch (k) {
    case holdKind::flock: return "flock";
    case holdKind::posixLock: return "POSIX lock";
    case holdKind::ofdLock: return "open file description lock";
    case holdKind::writer: return "open for writing";
  }
  return "?";
}

std::vector<holder> parseLockTable(std::string_view, unsigned, unsigned, uint64_t) { return {}; }

std::vector<holder> findHolders(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  std::vector<holder> out;
  if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
    out.push_back(
        {fl.l_pid > 0 ? holdKind::posixLock : holdKind::ofdLock, fl.l_pid > 0 ? fl.l_pid : -1});
  }
  return out;
}

}  // namespace platform
