// The WAL record message and its protocol-buffer wire encoding.
//
// A Record owns its payload and the kept bytes of unknown fields; decoding
// copies out of the input, so the input buffer may be dropped at once. A
// RecordView is the same decoding without the copies, for a reader that is
// done with the record before the input goes.
// Record is a plain value: copies are independent.
//
// Wire form. A record is a run of fields with nothing before, between or
// after them (the frame supplies the length). Each field is a varint key,
// field number * 8 + wire type, then a value: wire type 0 a varint, 1 eight
// bytes, 2 a varint length and that many bytes, 3 a group (fields up to and
// including a key of wire type 4), 4 the end of a group, 5 four bytes; 6 and
// 7 are illegal. The canonical form, which Marshal writes, is
//   08 <varint Type as 64-bit two's complement, 1-10 bytes>   always
//   10 <varint Crc, 1-5 bytes>                                always
//   1A <varint length> <payload>                              if Data is present
//   <XXX_unrecognized verbatim>                               if present
//
// Decoding reads known fields in any order (the last occurrence wins) and
// keeps every other field verbatim, key included, in arrival order. Varints
// of any length are accepted; bits past the target width are dropped.
//
// Decoding errors:
//   - the body ends inside a key, varint, length, payload, fixed value or
//     group: platform::ErrUnexpectedEndOfInput, the very value a truncated
//     frame gives, because the repair treats it as a torn tail;
//   - a known field with the wrong wire type: a new error "proto: wrong
//     wireType = <n> for field <Type|Crc|Data>";
//   - wire type 6 or 7 in an unknown field or inside an unknown group: a new
//     error "proto: illegal wireType <n>";
//   - a payload or length-delimited length of 2^63 or more (negative as a
//     signed 64-bit value): ErrInvalidLengthRecord. It is deliberately not
//     ErrUnexpectedEndOfInput: a complete body that says so is malformed, not
//     cut short, and must not be mistaken for a torn tail.
// Lengths are compared with the bytes that remain, never added to the
// position first, so no length can wrap the position. Measuring an unknown
// field always moves forward (every key takes at least one byte) and never
// reads outside the body; nested groups are counted with a depth counter,
// not recursion, so no body can exhaust the stack.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace walpb {

inline constexpr platform::ErrorDef kInvalidLengthRecord{
    "proto: negative length found during unmarshaling"};
inline constinit const platform::Error ErrInvalidLengthRecord{kInvalidLengthRecord};

// The declaration of one known field: its number, name in the text form,
// and protocol-buffer tag.
struct FieldDeclaration {
  int32_t number;
  std::string_view name;
  std::string_view tag;
};

inline constexpr std::array<FieldDeclaration, 3> kRecordFields = {{
    {1, "type", "varint,1,opt,name=type"},
    {2, "crc", "varint,2,opt,name=crc"},
    {3, "data", "bytes,3,opt,name=data"},
}};

// A record parsed in place: Data and the unknown fields are spans into the
// parsed bytes and live as long as they do. Record::Unmarshal is this parse
// followed by a copy, so both decode alike, errors included.
struct RecordView {
  int64_t Type = 0;
  uint32_t Crc = 0;
  // The last payload in the body; absent and present-but-empty differ.
  std::optional<std::span<const std::byte>> Data;
  // From the start of the first unknown field to the end of the last one;
  // empty when there is none. When known fields lie between unknown ones
  // (unknownSplit), the span holds them too and AppendUnknown leaves them
  // out.
  std::span<const std::byte> unknown;
  bool unknownSplit = false;
  // Whether the body set Type and Crc: Record::Unmarshal decodes over the
  // fields a record already holds and must leave the others alone.
  bool hasType = false;
  bool hasCrc = false;

  // Makes this the view of `data`, forgetting what it held. Stops at the
  // first error with the errors of the list above; what was parsed before
  // it stays in the view.
  [[nodiscard]] platform::Error Parse(std::span<const std::byte> data);
  // Appends the bytes of every unknown field, in arrival order, to `out`:
  // what Record keeps in XXX_unrecognized.
  void AppendUnknown(std::vector<std::byte>& out) const;
};

namespace detail {
// A varint of at most Max (<= 8) bytes at data[i]; false, with i unchanged,
// when it is longer or runs past the end. With eight bytes at hand it is
// decoded from one word, without a branch per byte.
template <size_t Max>
[[gnu::always_inline]] inline bool ShortVarint(std::span<const std::byte> data, size_t& i,
                                               uint64_t& v) {
  static_assert(Max >= 1 && Max <= 8);
  const std::byte* p = data.data() + i;
  const size_t avail = data.size() - i;
  if (avail == 0) return false;
  const auto b0 = static_cast<uint64_t>(p[0]);
  if (b0 < 0x80) {
    v = b0;
    i += 1;
    return true;
  }
  if (avail >= 8 && std::endian::native == std::endian::little) [[likely]] {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const uint64_t ends = ~w & 0x8080808080808080u;
    if (ends == 0) return false;
    const unsigned bits = static_cast<unsigned>(std::countr_zero(ends)) + 1;  // 8 per byte
    if (bits > 8 * Max) return false;
    if (bits < 64) w &= (uint64_t{1} << bits) - 1;
    uint64_t x = 0;
    for (unsigned k = 0; k < Max; ++k) x |= (w >> k) & (uint64_t{0x7f} << (7 * k));
    v = x;
    i += bits / 8;
    return true;
  }
  uint64_t x = b0 & 0x7f;
  for (size_t j = 1; j < avail && j < Max; ++j) {
    const auto b = static_cast<uint64_t>(p[j]);
    x |= (b & 0x7f) << (7 * j);
    if (b < 0x80) {
      v = x;
      i += j + 1;
      return true;
    }
  }
  return false;
}
}  // namespace detail

// The parse of a record in the layout Marshal writes (Type, Crc, at most
// one payload, nothing else; varints short enough for their field), inlined
// for loops over many records. True when `data` is such a record: `v` is
// then what RecordView::Parse gives. False otherwise, with `v` unspecified:
// the caller then takes Parse, which handles every form.
[[gnu::always_inline]] inline bool ParseCanonicalView(RecordView& v,
                                                      std::span<const std::byte> data) {
  const size_t l = data.size();
  size_t i = 1;
  uint64_t type;
  uint64_t crc;
  if (l < 4 || data[0] != std::byte{0x08} || !detail::ShortVarint<8>(data, i, type) || i >= l ||
      data[i] != std::byte{0x10} || !detail::ShortVarint<5>(data, ++i, crc)) {
    return false;
  }
  v.Type = static_cast<int64_t>(type);
  v.Crc = static_cast<uint32_t>(crc);
  v.hasType = true;
  v.hasCrc = true;
  v.unknown = {};
  v.unknownSplit = false;
  if (i == l) {
    v.Data.reset();
    return true;
  }
  uint64_t len;
  if (data[i] != std::byte{0x1a} || !detail::ShortVarint<5>(data, ++i, len) || len != l - i) {
    return false;
  }
  v.Data = data.subspan(i);
  return true;
}

struct Record {
  int64_t Type = 0;
  uint32_t Crc = 0;
  // Absent and present-but-empty differ: they encode differently.
  std::optional<std::vector<std::byte>> Data;
  // The complete bytes of every unknown field, in arrival order.
  std::optional<std::vector<std::byte>> XXX_unrecognized;

  // Marks Record as a protocol-buffer message; does nothing.
  void ProtoMessage() const {}
  // Back to the zero record. The payload's storage is not released but
  // kept, empty, for the next Unmarshal (see dataStorage).
  void Reset();
  // The compact one-line text form, fields separated by one space:
  //   type:<decimal> crc:<decimal> [data:"<escaped>"] [<unknown fields>]
  // Type and Crc are always shown, as they are always encoded; data only
  // when present (data:"" for a present empty payload). Bytes are escaped
  // as in protocol-buffer text: \n \r \t \" \\, other bytes outside
  // printable ASCII as three octal digits. Unknown fields are shown by
  // number: 4:5 (varint), 4:0x0000000000000001 (fixed64), 4:0x00000001
  // (fixed32), 4:"..." (length-delimited), 4 {1:1} (group); kept bytes that
  // do not parse are shown as /* N unknown bytes */.
  std::string String() const;

  // No error when Crc equals crc. Otherwise the record becomes the zero
  // record and the result is ErrCRCMismatch (record.h).
  [[nodiscard]] platform::Error Validate(uint32_t crc);

  // Decodes `data` into this record, over whatever fields it already holds
  // (callers reset first). Stops at the first error; fields decoded before
  // it keep their values.
  [[nodiscard]] platform::Error Unmarshal(std::span<const std::byte> data);
  // Reset, then Unmarshal: the same result, the payload's storage reused in
  // place.
  [[nodiscard]] platform::Error ResetAndUnmarshal(std::span<const std::byte> data);
  // Reset, then copy what `v` holds: the record that ResetAndUnmarshal
  // gives for the bytes `v` was parsed from, up to the error if there was
  // one.
  void ResetFrom(const RecordView& v);

  // The length of the canonical form, computed without encoding.
  int Size() const;
  // The canonical form in a new buffer of exactly Size() bytes.
  [[nodiscard]] platform::Result<std::vector<std::byte>> Marshal() const;
  // Writes the canonical form at the start of `data`, which must hold at
  // least Size() bytes (a shorter one raises platform::Panic). Returns the
  // number of bytes written.
  [[nodiscard]] platform::Result<int> MarshalTo(std::span<std::byte> data) const;

  // The record's value: dataStorage is not part of it.
  friend bool operator==(const Record& a, const Record& b) {
    return a.Type == b.Type && a.Crc == b.Crc && a.Data == b.Data &&
           a.XXX_unrecognized == b.XXX_unrecognized;
  }

  // Storage that Reset took from Data, always empty, which Unmarshal fills
  // instead of allocating: the decoder resets and refills one record per
  // frame, and an allocation and a free per frame cost as much as decoding
  // a small frame. Nothing reads it as a value; a copy of the record gets an
  // empty one without capacity.
  std::vector<std::byte> dataStorage{};
};

// The length of the field that begins at data[0] (its key), up to 2^64 - 1:
// for fixed and length-delimited values it is not checked against
// data.size(), so a caller compares it with the bytes it has. Errors as in
// the list above.
[[nodiscard]] platform::Result<uint64_t> skipRecord(std::span<const std::byte> data);

// Bytes of x as a minimal varint, 1 to 10.
int sovRecord(uint64_t x);

// Writes v as a minimal varint at data[offset]; returns the offset behind it.
int encodeVarintRecord(std::span<std::byte> data, int offset, uint64_t v);

}  // namespace walpb
