/*
 * Lists a directory sorted by name: the path overload opens it and passes it to the overload that
 * reads and sorts, and a failure in either comes back as the error.
 */
#include "pkg/fileutil/fileutil.h"

#include <algorithm>

#include "platform/startup.h"
#include "scriv/log_hijack.h"

namespace fileutil {

platform::Result<std::vector<std::string>> ReadDir(platform::ReadOnlyDir& dir) {
  auto names = dir.ReadNames();
  if (!names) return names;
  std::sort(names->begin(), names->end());
  return names;
}

platform::Result<std::vector<std::string>> ReadDir(const std::string& dirpath,
                                                   platform::FileSystem& fs) {
  auto dir = fs.OpenDir(dirpath);
  // The two Result types hold different values, so the error is wrapped anew.
  if (!dir) return platform::Fail(dir.error());
  return ReadDir(**dir);
}

void init() {
  static bool done = false;
  if (done) return;
  // Set before the calls below, so a nested call returns at once.
  done = true;
  scriv::init();
  plog = scriv::NewPackageLogger("vorl/pkg", "fileutil");
  // ErrLocked is a fixed object (lock_unix.h).
  platform::startup::Completed("fileutil");
}

}  // namespace fileutil
