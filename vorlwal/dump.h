// `vorlwal dump FILE`: every frame of one segment file, as the repair's
// scan reads it, and how the file ends.
//
// The file is read once from byte 0, so that the chain value after each
// frame is the one the repair computes; --from only decides where printing
// begins and must be the offset of a frame (or the end of the complete
// frames), and --limit how many frames are printed. The file is read to its
// end in either case, so the end is always reported.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace vorlwal {

struct dumpOptions {
  int64_t from = 0;
  std::optional<int64_t> limit;
  bool json = false;
};

// The number of payload bytes shown for each frame: a line of the usual
// sizes then fits 80 columns.
inline constexpr size_t dumpHeadBytes = 8;

// Writes the dump to `out` and problems that stop it to `err`; returns the
// exit status (status.h): by how the file ends, exitUsage for a --from that
// is not a frame boundary, exitDamaged for a file that cannot be opened.
int dump(const std::string& path, const dumpOptions& opt, std::FILE* out, std::FILE* err,
         platform::FileSystem& fs = platform::PosixFileSystem());

// `vorlwal dump --salvage DIR`: every segment of the directory, in name
// order, read on past damage (recovery/salvage.h): the frames as dump prints
// them, each one behind the first damage marked with that damage and its
// unverified chain start, a line for each damage, and a summary. Opens
// files for reading only and writes none. Returns exitClean when nothing
// is damaged, exitTorn when the log only ends in a torn tail, exitDamaged
// otherwise and when the directory cannot be read or holds no segment.
int dumpSalvage(const std::string& dir, bool json, std::FILE* out, std::FILE* err,
                platform::FileSystem& fs = platform::PosixFileSystem());

}  // namespace vorlwal
