/*
 * Tells segments from other files by name, builds their paths, and opens or measures the segments
 * of a directory. parseWalName decides what counts as a segment for the rest. "Last" means last in
 * the order that fileutil::ReadDir returns, which checkWalNames keeps.
 */
#include "wal/util.h"

#include <fmt/format.h>

#include "pkg/fileutil/fileutil.h"
#include "platform/path.h"
#include "platform/scan.h"
#include "wal/wal.h"

namespace wal {

platform::Result<walName> parseWalName(std::string_view str) {
  if (!str.ends_with(".wal")) return platform::Fail(badWalName);
  auto nums = platform::ScanSegmentName(str);
  if (!nums) return platform::Fail(nums.error());
  return walName{nums->first, nums->second};
}

std::vector<std::string> checkWalNames(const std::vector<std::string>& names) {
  std::vector<std::string> wnames;
  for (const auto& name : names) {
    if (!parseWalName(name)) {
      plog->Warningf("ignored file {} in wal", name);
      continue;
    }
    wnames.push_back(name);
  }
  return wnames;
}

// Formatting the numbers again turns down other spellings: index 10 must read 000000000000000a, in
// lower case and padded to 16 digits.
bool isCanonicalWalName(std::string_view name) {
  auto parsed = parseWalName(name);
  return parsed && fmt::format("{:016x}-{:016x}.wal", parsed->seq, parsed->index) == name;
}

// After a symbolic link, ".." leads to the parent of the link's target, so shortening such a path
// as text could name another directory. It is therefore kept as given.
std::string segmentPath(std::string_view dir, std::string_view name) {
  bool dotdot = false;
  for (size_t i = 0; i <= dir.size();) {
    size_t j = dir.find('/', i);
    if (j == std::string_view::npos) j = dir.size();
    // Whole components are compared, so a directory named "a..b" does not count.
    if (dir.substr(i, j - i) == "..") dotdot = true;
    i = j + 1;
  }
  if (!dotdot) return platform::JoinPath(dir, name);
  std::string p(dir);
  if (!p.ends_with('/')) p.push_back('/');
  p.append(name);
  return p;
}

platform::Result<std::unique_ptr<platform::WriteFile>> openLast(const std::string& dirpath,
                                                                platform::FileSystem& fs) {
  auto dir = fs.OpenDir(dirpath);
  if (!dir) return platform::Fail(dir.error());
  auto names = fileutil::ReadDir(**dir);
  if (!names) return platform::Fail(names.error());
  auto wnames = checkWalNames(*names);
  if (wnames.empty()) return platform::Fail(ErrFileNotFound);
  return (*dir)->OpenReadWrite(wnames.back(), segmentPath(dirpath, wnames.back()));
}

// Failures are not reported: an unreadable directory gives the defaults, and an entry that cannot
// be examined or is no regular file is left out. Sizes 10 and 20 give `all` 30 and `last` 20.
segmentSizes measureSegments(const std::string& dirpath, platform::FileSystem& fs) {
  segmentSizes out;
  auto dir = fs.OpenReadOnlyDir(dirpath);
  if (!dir) return out;
  auto names = fileutil::ReadDir(**dir);
  if (!names) return out;
  for (const auto& n : *names) {
    if (!parseWalName(n)) continue;
    auto at = (*dir)->StatEntry(n);
    if (!at || !*at || !(*at)->isRegular()) continue;
    out.all += (*at)->size;
    out.last = (*at)->size;
    out.lastName = n;
  }
  return out;
}

}  // namespace wal
