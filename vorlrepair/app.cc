#include "vorlrepair/app.h"

#include <cstdio>
#include <memory>

#include "platform/panic.h"
#include "scriv/pkg_logger.h"
#include "vorlrepair/stderr_formatter.h"
#include "wal/repair.h"
#include "wal/wal.h"

namespace vorlrepair {

int run(int argc, const char* const* argv) {
  try {
    // Start-up runs in full before the arguments are looked at.
    wal::init();

    if (argc != 2) {
      std::fputs(usageLine, stderr);
      return 1;
    }
    scriv::SetFormatter(std::make_unique<stderrFormatter>());
    return wal::Repair(argv[1]) ? 0 : 1;
  } catch (const platform::Panic& p) {
    std::fprintf(stderr, "panic: %s\n", p.value());
    return 2;
  }
}

}  // namespace vorlrepair
