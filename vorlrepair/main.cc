// vorlrepair DIR: repairs the torn tail of the last segment of a WAL
// directory. Exit status: 0 when the last segment ended cleanly or has been
// repaired, 1 when it could not be repaired or the arguments are wrong,
// 2 on an internal error (a panic).
#include <cstdio>
#include <memory>

#include "platform/panic.h"
#include "scriv/pkg_logger.h"
#include "vorlrepair/stderr_formatter.h"
#include "wal/repair.h"
#include "wal/wal.h"

int main(int argc, char** argv) {
  try {
    // Start-up runs in full before the arguments are looked at.
    wal::init();

    if (argc != 2) {
      std::fputs("You must provide a single directory to repair\n", stderr);
      return 1;
    }
    scriv::SetFormatter(std::make_unique<vorlrepair::stderrFormatter>());
    return wal::Repair(argv[1]) ? 0 : 1;
  } catch (const platform::Panic& p) {
    std::fprintf(stderr, "panic: %s\n", p.value());
    return 2;
  }
}
