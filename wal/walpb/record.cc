/*
 * Checks a record against its expected checksum, clearing it on a mismatch, and reports start-up
 * once.
 */
#include "wal/walpb/record.h"

#include "platform/startup.h"

namespace walpb {

platform::Error Record::Validate(uint32_t crc) {
  if (Crc == crc) return {};
  Reset();
  return ErrCRCMismatch;
}

void init() {
  static bool done = false;
  if (done) return;
  done = true;
  platform::startup::Completed("walpb");
}

}  // namespace walpb
