#include "wal/util.h"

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

platform::Result<std::unique_ptr<platform::File>> openLast(const std::string& dirpath,
                                                           platform::FileSystem& fs) {
  auto names = fileutil::ReadDir(dirpath, fs);
  if (!names) return platform::Fail(names.error());
  auto wnames = checkWalNames(*names);
  if (wnames.empty()) return platform::Fail(ErrFileNotFound);
  return fs.OpenReadWrite(platform::JoinPath(dirpath, wnames.back()));
}

}  // namespace wal
