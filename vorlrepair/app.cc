#include "vorlrepair/app.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string_view>

#include "platform/panic.h"
#include "scriv/pkg_logger.h"
#include "vorlrepair/stderr_formatter.h"
#include "wal/repair.h"
#include "wal/wal.h"

namespace vorlrepair {
namespace {

constexpr const char* versionLine =
    "vorlrepair " VORLREPAIR_VERSION "\nLicensed under the Apache License, Version 2.0.\n";

constexpr const char* helpText =
    "Usage: vorlrepair DIR\n"
    "       vorlrepair -h | --help | --version\n"
    "\n"
    "Cuts the torn tail off the last segment of the write-ahead log in DIR, the\n"
    "incomplete frame that a crash in the middle of a write leaves, after saving\n"
    "a complete copy of the segment as <segment>.broken. Any other damage (a\n"
    "checksum mismatch, a malformed record) is reported and nothing is changed.\n"
    "\n"
    "Stop the store first, and run as the user that owns DIR. Look before you\n"
    "repair: 'vorlwal check DIR' tells what vorlrepair would do, without changing\n"
    "anything, and exits 1 when a cut of the last segment is all it takes.\n"
    "\n"
    "Exit status:\n"
    "  0  the last segment ended cleanly, or its torn tail has been cut\n"
    "  1  not repaired (a message on standard error says why), or wrong usage\n"
    "  2  internal error\n"
    "\n"
    "See vorlrepair(1) and vorlwal(1).\n";

// Writes `text` to standard output; 0, or 1 when it could not be written.
int printOut(const char* text) {
  if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("vorlrepair: error writing standard output");
    return 1;
  }
  return 0;
}

}  // namespace

int run(int argc, const char* const* argv) {
  try {
    // Start-up runs in full before the arguments are looked at.
    wal::init();

    if (argc != 2) {
      std::fputs(usageLine, stderr);
      return 1;
    }
    // Only as the one argument: a directory of that name can still be
    // given as ./-h.
    const std::string_view arg = argv[1];
    if (arg == "-h" || arg == "--help") return printOut(helpText);
    if (arg == "--version") return printOut(versionLine);

    scriv::SetFormatter(std::make_unique<stderrFormatter>());
    return wal::Repair(argv[1]) ? 0 : 1;
  } catch (const platform::Panic& p) {
    std::fprintf(stderr, "panic: %s\n", p.value());
    return 2;
  } catch (const std::bad_alloc&) {
    // Every change on disk is one system call made after its checks, so the
    // files are consistent wherever this ends the run.
    std::fputs("vorlrepair: out of memory\n", stderr);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorlrepair: internal error: %s\n", e.what());
    return 2;
  }
}

}  // namespace vorlrepair
