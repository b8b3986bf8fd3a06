/*
 * Sets up the package logger on the first call of init; later calls return without effect.
 */
#include "pkg/pbutil/pbutil.h"

#include "platform/startup.h"
#include "scriv/log_hijack.h"

namespace pbutil {

void init() {
  static bool done = false;
  if (done) return;
  done = true;
  scriv::init();
  plog = scriv::NewPackageLogger("vorl/pkg", "flags");
  platform::startup::Completed("pbutil");
}

}  // namespace pbutil
