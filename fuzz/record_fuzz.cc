// Decodes arbitrary bytes as a record. Whatever decodes must encode to
// exactly Size() bytes and decode again to an equal record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wal/walpb/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  walpb::Record first;
  if (first.Unmarshal(std::as_bytes(std::span(data, size)))) return 0;

  auto encoded = first.Marshal();
  if (!encoded) __builtin_trap();
  if (encoded->size() != static_cast<size_t>(first.Size())) __builtin_trap();

  walpb::Record second;
  if (second.Unmarshal(*encoded)) __builtin_trap();
  if (second.Type != first.Type || second.Crc != first.Crc || second.Data != first.Data ||
      second.XXX_unrecognized != first.XXX_unrecognized) {
    __builtin_trap();
  }
  (void)first.String();
  return 0;
}
