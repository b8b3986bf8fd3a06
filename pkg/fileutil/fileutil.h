// File utilities of the WAL side: the sorted directory listing.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "scriv/pkg_logger.h"

namespace fileutil {

// Set by init(); nothing in this tool logs through it.
inline scriv::PackageLogger* plog = nullptr;

// The names of all entries of `dirpath` (files, directories, links; not
// "." and ".."), sorted by bytes. On error no names.
[[nodiscard]] platform::Result<std::vector<std::string>> ReadDir(
    const std::string& dirpath, platform::FileSystem& fs = platform::PosixFileSystem());
// The same for a directory already open.
[[nodiscard]] platform::Result<std::vector<std::string>> ReadDir(platform::ReadOnlyDir& dir);

void init();

}  // namespace fileutil
