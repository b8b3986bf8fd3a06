#include "vorlwal/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace vorlwal::probe {

platform::Error readWriteOpenError(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) return {};
  // open(2) refuses a directory for writing before it checks permissions.
  if (S_ISDIR(st.st_mode)) return platform::Error::FromErrno("open " + path, EISDIR);
  if (S_ISLNK(st.st_mode)) return {};
  // The effective ids, as the open would check them.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) < 0) {
    return platform::Error::FromErrno("open " + path, errno);
  }
  return {};
}

std::optional<long> findFlock(const std::string& table, unsigned major, unsigned minor,
                              unsigned long ino) {
  // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:56789 0 EOF"; a waiter's line
  // has "->" after the number and holds nothing.
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string id, kind, mode, access, dev;
    long pid = 0;
    if (!(f >> id >> kind) || kind != "FLOCK") continue;
    if (!(f >> mode >> access >> pid >> dev)) continue;
    unsigned ma = 0, mi = 0;
    unsigned long in = 0;
    if (std::sscanf(dev.c_str(), "%x:%x:%lu", &ma, &mi, &in) != 3) continue;
    if (ma == major && mi == minor && in == ino) return pid;
  }
  return std::nullopt;
}

std::optional<long> flockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0) return std::nullopt;
  std::ifstream in("/proc/locks");
  if (!in) return std::nullopt;
  std::stringstream table;
  table << in.rdbuf();
  return findFlock(table.str(), ::major(st.st_dev), ::minor(st.st_dev),
                   static_cast<unsigned long>(st.st_ino));
}

platform::Error createError(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // The create follows no symbolic link and empties only a regular file.
    if (S_ISLNK(st.st_mode)) return platform::Error::FromErrno("open " + path, ELOOP);
    if (!S_ISREG(st.st_mode)) {
      platform::Error e = readWriteOpenError(path);  // a directory: EISDIR
      return e ? e : platform::ErrNotRegularFile;
    }
    // Emptying it would empty the file under its other names too.
    if (st.st_nlink > 1) return platform::ErrHasOtherNames;
    return readWriteOpenError(path);
  }
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) < 0) {
    return platform::Error::FromErrno("open " + path, errno);
  }
  return {};
}

entryKind kindAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) return entryKind::none;
  return S_ISREG(st.st_mode) ? entryKind::regular : entryKind::other;
}

}  // namespace vorlwal::probe
