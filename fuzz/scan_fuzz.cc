// Feeds the same bytes to the scan over memory, to the scan read into a
// buffer (of a size taken from the input's length, so that frames fall
// across its end every way) and to scanSegment over the decoder: every
// visit (offset, stored length, record fields, payload, unknown fields,
// chain value) and the final result must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "recovery/testing/scan_agree.h"
#include "wal/wal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (wal::init(), true);
  (void)ready;
  const auto bytes = std::as_bytes(std::span(data, size));
  std::string diff = wal::testing::ScanDisagreement(bytes);
  if (!diff.empty()) {
    std::fprintf(stderr, "scan and decoder disagree: %s\n", diff.c_str());
    std::abort();
  }
  diff = wal::testing::ReadScanDisagreement(bytes, 1 + size % 97);
  if (!diff.empty()) {
    std::fprintf(stderr, "buffered scan and decoder disagree: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
