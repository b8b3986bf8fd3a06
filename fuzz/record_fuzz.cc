// Decodes arbitrary bytes as a record, both in place (RecordView) and by
// Unmarshal: the two must fail alike and agree on every field, and the
// view's spans must lie inside the input. Whatever decodes must encode to
// exactly Size() bytes and decode again to an equal record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"
#include "wal/walpb/record.h"

namespace {

bool FixedError(const platform::Error& err) {
  return err == platform::ErrUnexpectedEndOfInput || err == walpb::ErrInvalidLengthRecord;
}

bool Within(std::span<const std::byte> s, std::span<const std::byte> in) {
  return s.empty() || (s.data() >= in.data() && s.data() + s.size() <= in.data() + in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = std::as_bytes(std::span(data, size));
  walpb::RecordView view;
  const platform::Error viewed = view.Parse(input);
  walpb::Record first;
  const platform::Error err = first.Unmarshal(input);

  // The same error: fixed values by identity, the wire-type errors (a new
  // value each time) by text.
  if (static_cast<bool>(viewed) != static_cast<bool>(err)) __builtin_trap();
  if (err) {
    if (FixedError(err) != FixedError(viewed)) __builtin_trap();
    if (FixedError(err) ? viewed != err : viewed.message() != err.message()) __builtin_trap();
  }
  // The same fields, up to the error if there was one.
  if (view.Type != first.Type || view.Crc != first.Crc) __builtin_trap();
  if (view.Data.has_value() != first.Data.has_value()) __builtin_trap();
  if (view.Data) {
    if (!Within(*view.Data, input)) __builtin_trap();
    if (!std::equal(view.Data->begin(), view.Data->end(), first.Data->begin(), first.Data->end()))
      __builtin_trap();
  }
  if (!Within(view.unknown, input)) __builtin_trap();
  if (view.unknown.empty() == first.XXX_unrecognized.has_value()) __builtin_trap();
  std::vector<std::byte> unknown;
  view.AppendUnknown(unknown);
  if (unknown != first.XXX_unrecognized.value_or(std::vector<std::byte>{})) __builtin_trap();
  if (unknown.size() > view.unknown.size()) __builtin_trap();
  if (!view.unknownSplit && unknown.size() != view.unknown.size()) __builtin_trap();
  if (err) return 0;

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
