// `vorlwal check --metrics FILE`: the outcome of a check in the text
// exposition format that a node exporter's textfile collector reads, and
// the one way that file is written.
//
// metricsText only reads the report it is given. writeMetricsFile owns the
// directory handle and the file it creates and closes both; FILE itself is
// never opened: the new file is made without a name (or under a fresh
// hidden one), written in full and flushed, linked at a fresh temporary
// name that nothing is ever replaced at, and renamed over FILE. A reader
// that opens FILE at any moment gets the old file or the new one, whole.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "vorlwal/inspect.h"

namespace vorlwal {

// When the check ran, as the metrics report it.
struct checkTiming {
  double seconds = 0;    // how long the check took
  double timestamp = 0;  // when it ended, in seconds since the Unix epoch
};

// Every family of `vorlwal_check_*` with its # HELP and # TYPE lines, each
// sample labelled with the directory as it was given (dir="..."). Families
// that have nothing to say this time (no torn frame, no damage) are left
// out whole.
std::string metricsText(const dirReport& r, const checkTiming& t);

// A label value as the format writes it between its quotes: backslash,
// double quote and line feed escaped; bytes that are not UTF-8 become
// U+FFFD, as in the JSON of check.
std::string labelValue(std::string_view v);

// The hidden names that writeMetricsFile links its file at before the
// rename: ".vorlwal-" and eight hex digits, then ".tmp". Only a crash
// between the link and the rename leaves one behind; a collector that reads
// "*.prom" files never reads one.
inline constexpr std::string_view metricsTempPrefix = ".vorlwal-";
inline constexpr std::string_view metricsTempSuffix = ".tmp";

// The directory part and the entry of FILE, for messages and checks; the
// entry is empty when FILE names no file (ends in "/", ".", "..").
struct splitPath {
  std::string dir;
  std::string entry;
};
splitPath splitFilePath(const std::string& path);

// Replaces `path` with a file that holds exactly `text`, mode 0644 (the
// collector runs as another user). The file and then the directory are
// flushed. On failure `path` is as it was (unless only the flush of the
// directory failed, which the error says) and no temporary name is left,
// unless its removal failed too, when the error names it. A symbolic link
// at `path` is replaced, not followed.
platform::Error writeMetricsFile(const std::string& path, std::string_view text,
                                 platform::FileSystem& fs = platform::PosixFileSystem());

}  // namespace vorlwal
