/*
 * Reads a name from left to right, each number or literal starting at the byte where the last one
 * stopped, and passes the first error on unchanged.
 */
#include "platform/scan.h"

namespace platform {
namespace {

constexpr size_t kHexWidth = 16;

bool IsSkippedSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Matches the literal `lit` at `in[pos]`, advancing `pos` past it.
Error MatchLiteral(std::string_view in, size_t& pos, std::string_view lit) {
  // Near the end substr gives a shorter view, which compares unequal, so a truncated name fails
  // here.
  if (in.substr(pos, lit.size()) != lit) return Error::New("input does not match format");
  pos += lit.size();
  return {};
}

}  // namespace

Result<HexScan> ScanHex16(std::string_view in) {
  // The width limits white space and digits alike.
  const std::string_view field = in.substr(0, kHexWidth);
  size_t pos = 0;
  while (pos < field.size() && IsSkippedSpace(field[pos])) ++pos;
  if (pos < field.size() && field[pos] == '\n') return Fail(Error::New("unexpected newline"));
  // Tested against the whole input, not the field: sixteen spaces before a digit are no end of
  // input and fail below as a missing integer.
  if (pos == in.size()) return Fail(Error::New("unexpected end of input"));

  HexScan out;
  const size_t digits_start = pos;
  for (int d; pos < field.size() && (d = HexDigit(field[pos])) >= 0; ++pos) {
    // Each digit shifts the value four bits: "a2" gives 0xa, then 0xa2.
    out.value = out.value << 4 | static_cast<uint64_t>(d);
  }
  if (pos == digits_start) return Fail(Error::New("expected integer"));
  out.consumed = pos;
  return out;
}

Result<std::pair<uint64_t, uint64_t>> ScanSegmentName(std::string_view name) {
  size_t pos = 0;
  auto seq = ScanHex16(name);
  if (!seq) return Fail(seq.error());
  pos += seq->consumed;
  if (Error err = MatchLiteral(name, pos, "-")) return Fail(err);

  auto index = ScanHex16(name.substr(pos));
  if (!index) return Fail(index.error());
  // The count is relative to the substring, hence the addition.
  pos += index->consumed;
  if (Error err = MatchLiteral(name, pos, ".wal")) return Fail(err);

  return std::pair{seq->value, index->value};
}

}  // namespace platform
