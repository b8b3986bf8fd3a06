#include "wal/walpb/record.pb.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "platform/panic.h"

namespace walpb {
namespace {

using platform::Error;
using platform::ErrUnexpectedEndOfInput;
using platform::Fail;

constexpr uint64_t kMaxLength = std::numeric_limits<int64_t>::max();

// Reads the varint at data[pos] and moves pos behind it. False when the
// data ends first. Any length is read; bits past 64 are dropped.
bool ReadVarintSlow(std::span<const std::byte> data, size_t& pos, uint64_t& v) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (;;) {
    if (pos >= data.size()) return false;
    const auto b = static_cast<uint8_t>(data[pos++]);
    if (shift < 64) {
      x |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
    }
    if (b < 0x80) break;
  }
  v = x;
  return true;
}

// Keys, types and lengths are mostly one byte, a Crc five: those take the
// inline path, without the loop's bounds and width checks per byte. The
// unrolled path covers the ten bytes of any 64-bit value and leaves longer
// runs (whose extra bits are dropped) to the loop.
[[gnu::always_inline]] inline bool ReadVarint(std::span<const std::byte> data, size_t& pos,
                                              uint64_t& v) {
  const size_t left = data.size() - pos;
  if (left > 0) {
    const auto b0 = static_cast<uint8_t>(data[pos]);
    if (b0 < 0x80) {
      v = b0;
      pos++;
      return true;
    }
  }
  if (left < 10) return ReadVarintSlow(data, pos, v);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + pos;
  uint64_t x = p[0] & 0x7f;
  for (unsigned i = 1; i < 10; i++) {
    const uint64_t b = p[i];
    x |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      v = x;
      pos += i + 1;
      return true;
    }
  }
  // Ten bytes and still not the last: the rest only moves pos.
  size_t end = pos + 10;
  uint64_t rest;
  if (!ReadVarintSlow(data, end, rest)) return false;
  v = x;
  pos = end;
  return true;
}

Error WrongWireType(uint64_t wireType, std::string_view field) {
  return Error::New(fmt::format("proto: wrong wireType = {} for field {}", wireType, field));
}

Error IllegalWireType(uint64_t wireType) {
  return Error::New(fmt::format("proto: illegal wireType {}", wireType));
}

void AppendEscaped(std::string& out, std::span<const std::byte> bytes) {
  for (std::byte b : bytes) {
    const auto c = static_cast<unsigned char>(b);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

uint64_t LoadLE(std::span<const std::byte> p) {
  uint64_t v = 0;
  for (size_t i = p.size(); i-- > 0;) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Renders kept unknown fields by field number. False, with `out` partly
// written, when the bytes are not a sequence of complete fields.
bool AppendUnknown(std::string& out, std::span<const std::byte> data) {
  size_t i = 0;
  size_t depth = 0;  // open groups; counted, not recursed, like skipRecord
  bool space = false;
  while (i < data.size()) {
    uint64_t key;
    if (!ReadVarint(data, i, key)) return false;
    const uint64_t num = key >> 3;
    const uint64_t wt = key & 7;
    if (wt == 4) {
      if (depth == 0) return false;
      depth--;
      out += '}';
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = true;
    const size_t left = data.size() - i;
    switch (wt) {
      case 0: {
        uint64_t v;
        if (!ReadVarint(data, i, v)) return false;
        fmt::format_to(std::back_inserter(out), "{}:{}", num, v);
        break;
      }
      case 1:
      case 5: {
        const size_t width = wt == 1 ? 8 : 4;
        if (left < width) return false;
        fmt::format_to(std::back_inserter(out), "{}:0x{:0{}x}", num, LoadLE(data.subspan(i, width)),
                       2 * width);
        i += width;
        break;
      }
      case 2: {
        uint64_t len;
        if (!ReadVarint(data, i, len) || len > data.size() - i) return false;
        fmt::format_to(std::back_inserter(out), "{}:\"", num);
        AppendEscaped(out, data.subspan(i, len));
        out += '"';
        i += len;
        break;
      }
      case 3:
        fmt::format_to(std::back_inserter(out), "{} {{", num);
        depth++;
        space = false;
        break;
      default: return false;
    }
  }
  return depth == 0;
}

}  // namespace

platform::Result<uint64_t> skipRecord(std::span<const std::byte> data) {
  const size_t l = data.size();
  size_t i = 0;
  // Groups open around the current position. A group's fields are measured
  // one after the other until its end key; counting instead of recursing
  // keeps deep nesting off the stack.
  uint64_t depth = 0;
  for (;;) {
    uint64_t key;
    if (!ReadVarint(data, i, key)) return Fail(ErrUnexpectedEndOfInput);
    uint64_t end;  // behind this field's value
    switch (key & 7) {
      case 0:
        for (;;) {
          if (i >= l) return Fail(ErrUnexpectedEndOfInput);
          if (static_cast<uint8_t>(data[i++]) < 0x80) break;
        }
        end = i;
        break;
      case 1: end = i + uint64_t{8}; break;
      case 2: {
        uint64_t len;
        if (!ReadVarint(data, i, len)) return Fail(ErrUnexpectedEndOfInput);
        if (len > kMaxLength) return Fail(ErrInvalidLengthRecord);
        end = i + len;  // cannot wrap: i < 2^63 and len < 2^63
        break;
      }
      case 3: depth++; continue;
      case 4:
        // A lone end key is a field of its own; otherwise it closes the
        // innermost group, whatever its field number.
        if (depth > 0) depth--;
        if (depth == 0) return i;
        continue;
      case 5: end = i + uint64_t{4}; break;
      default: return Fail(IllegalWireType(key & 7));
    }
    if (depth == 0) return end;
    // Inside a group the next key must follow within the data.
    if (end >= l) return Fail(ErrUnexpectedEndOfInput);
    i = static_cast<size_t>(end);
  }
}

int sovRecord(uint64_t x) {
  int n = 0;
  do {
    n++;
    x >>= 7;
  } while (x != 0);
  return n;
}

int encodeVarintRecord(std::span<std::byte> data, int offset, uint64_t v) {
  while (v >= 0x80) {
    data[offset++] = static_cast<std::byte>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  data[offset++] = static_cast<std::byte>(v);
  return offset;
}

namespace {

// Notes the unknown field data[start, end) in the view. `keep`, when given,
// takes its bytes.
inline void NoteUnknown(RecordView& v, std::span<const std::byte> data, size_t start, size_t end,
                        std::vector<std::byte>* keep) {
  if (v.unknown.empty()) {
    v.unknown = data.subspan(start, end - start);
  } else {
    const auto* first = v.unknown.data();
    if (first + v.unknown.size() != data.data() + start) v.unknownSplit = true;
    v.unknown = {first, static_cast<size_t>(data.data() + end - first)};
  }
  if (keep != nullptr) {
    const auto field = data.subspan(start, end - start);
    keep->insert(keep->end(), field.begin(), field.end());
  }
}

// The general decoding loop, from data[i] on.
[[gnu::noinline]] Error ParseFields(RecordView& v, std::span<const std::byte> data, size_t i,
                                    std::vector<std::byte>* keep) {
  const size_t l = data.size();
  while (i < l) {
    const size_t start = i;
    uint64_t key;
    if (!ReadVarint(data, i, key)) return ErrUnexpectedEndOfInput;
    const uint64_t wireType = key & 7;
    switch (key >> 3) {
      case 1: {
        if (wireType != 0) return WrongWireType(wireType, "Type");
        uint64_t x;
        if (!ReadVarint(data, i, x)) return ErrUnexpectedEndOfInput;
        v.Type = static_cast<int64_t>(x);
        v.hasType = true;
        break;
      }
      case 2: {
        if (wireType != 0) return WrongWireType(wireType, "Crc");
        uint64_t x;
        if (!ReadVarint(data, i, x)) return ErrUnexpectedEndOfInput;
        v.Crc = static_cast<uint32_t>(x);
        v.hasCrc = true;
        break;
      }
      case 3: {
        if (wireType != 2) return WrongWireType(wireType, "Data");
        uint64_t len;
        if (!ReadVarint(data, i, len)) return ErrUnexpectedEndOfInput;
        if (len > kMaxLength) return ErrInvalidLengthRecord;
        if (len > l - i) return ErrUnexpectedEndOfInput;
        v.Data = data.subspan(i, static_cast<size_t>(len));
        i += v.Data->size();
        break;
      }
      default: {
        auto skippy = skipRecord(data.subspan(start));
        if (!skippy) return skippy.error();
        if (*skippy > l - start) return ErrUnexpectedEndOfInput;
        i = start + static_cast<size_t>(*skippy);
        NoteUnknown(v, data, start, i, keep);
        break;
      }
    }
  }
  return {};
}

// The canonical form, field by field in the order Marshal writes it: the
// same steps as the general loop takes for these fields, without its
// dispatch. A field that is not next in that order, or that does not
// decode, is left where it starts, for the loop to take from there.
// Returns where it stopped.
[[gnu::always_inline]] inline size_t ParseCanonical(RecordView& v,
                                                    std::span<const std::byte> data) {
  const size_t l = data.size();
  size_t i = 0;
  if (i < l && data[i] == std::byte{0x08}) {
    size_t j = i + 1;
    uint64_t x;
    if (ReadVarint(data, j, x)) {
      v.Type = static_cast<int64_t>(x);
      v.hasType = true;
      i = j;
    }
  }
  if (i < l && data[i] == std::byte{0x10}) {
    size_t j = i + 1;
    uint64_t x;
    if (ReadVarint(data, j, x)) {
      v.Crc = static_cast<uint32_t>(x);
      v.hasCrc = true;
      i = j;
    }
  }
  if (i < l && data[i] == std::byte{0x1a}) {
    size_t j = i + 1;
    uint64_t len;
    if (ReadVarint(data, j, len) && len <= l - j) {
      v.Data = data.subspan(j, static_cast<size_t>(len));
      i = j + v.Data->size();
    }
  }
  return i;
}

[[gnu::always_inline]] inline void SetData(Record& r, std::span<const std::byte> payload) {
  if (!r.Data) r.Data.emplace(std::move(r.dataStorage));  // leaves dataStorage empty
  r.Data->assign(payload.begin(), payload.end());
}

}  // namespace

namespace {

// Parse, inlined where a record is filled from the view at once.
[[gnu::always_inline]] inline Error ParseInto(RecordView& v, std::span<const std::byte> data) {
  v = RecordView{};
  const size_t i = ParseCanonical(v, data);
  if (i == data.size()) return {};
  return ParseFields(v, data, i, nullptr);
}

[[gnu::always_inline]] inline void Fill(Record& r, const RecordView& v) {
  // A payload refills Data in place rather than moving its storage out to
  // dataStorage and back.
  if (v.Data) {
    SetData(r, *v.Data);
  } else {
    r.Reset();
  }
  r.Type = v.Type;
  r.Crc = v.Crc;
  if (v.unknown.empty()) {
    r.XXX_unrecognized.reset();
  } else {
    r.XXX_unrecognized.emplace();
    v.AppendUnknown(*r.XXX_unrecognized);
  }
}

}  // namespace

platform::Error RecordView::Parse(std::span<const std::byte> data) {
  return ParseInto(*this, data);
}

void RecordView::AppendUnknown(std::vector<std::byte>& out) const {
  if (!unknownSplit) {
    out.insert(out.end(), unknown.begin(), unknown.end());
    return;
  }
  // Every field in the span parsed once already, so this cannot fail.
  RecordView again;
  (void)ParseFields(again, unknown, 0, &out);
}

platform::Error Record::Unmarshal(std::span<const std::byte> data) {
  RecordView v;
  Error err = ParseInto(v, data);
  if (v.hasType) Type = v.Type;
  if (v.hasCrc) Crc = v.Crc;
  if (v.Data) SetData(*this, *v.Data);
  if (!v.unknown.empty()) {
    if (!XXX_unrecognized) XXX_unrecognized.emplace();
    v.AppendUnknown(*XXX_unrecognized);
  }
  return err;
}

platform::Error Record::ResetAndUnmarshal(std::span<const std::byte> data) {
  RecordView v;
  Error err = ParseInto(v, data);
  Fill(*this, v);
  return err;
}

void Record::ResetFrom(const RecordView& v) { Fill(*this, v); }

void Record::Reset() {
  if (Data) {
    Data->clear();
    if (Data->capacity() > dataStorage.capacity()) dataStorage = std::move(*Data);
  }
  Type = 0;
  Crc = 0;
  Data.reset();
  XXX_unrecognized.reset();
}

int Record::Size() const {
  size_t n = 1 + sovRecord(static_cast<uint64_t>(Type)) + 1 + sovRecord(Crc);
  if (Data) n += 1 + sovRecord(Data->size()) + Data->size();
  if (XXX_unrecognized) n += XXX_unrecognized->size();
  return static_cast<int>(n);
}

platform::Result<int> Record::MarshalTo(std::span<std::byte> data) const {
  if (data.size() < static_cast<size_t>(Size())) {
    throw platform::Panic(
        fmt::format("walpb: MarshalTo given {} bytes for a record of {}", data.size(), Size()));
  }
  int i = 0;
  data[i++] = std::byte{0x08};
  i = encodeVarintRecord(data, i, static_cast<uint64_t>(Type));
  data[i++] = std::byte{0x10};
  i = encodeVarintRecord(data, i, Crc);
  if (Data) {
    data[i++] = std::byte{0x1a};
    i = encodeVarintRecord(data, i, Data->size());
    if (!Data->empty()) std::memcpy(data.data() + i, Data->data(), Data->size());
    i += static_cast<int>(Data->size());
  }
  if (XXX_unrecognized && !XXX_unrecognized->empty()) {
    std::memcpy(data.data() + i, XXX_unrecognized->data(), XXX_unrecognized->size());
    i += static_cast<int>(XXX_unrecognized->size());
  }
  return i;
}

platform::Result<std::vector<std::byte>> Record::Marshal() const {
  std::vector<std::byte> data(static_cast<size_t>(Size()));
  auto n = MarshalTo(data);
  if (!n) return Fail(n.error());
  data.resize(static_cast<size_t>(*n));
  return data;
}

std::string Record::String() const {
  std::string out =
      fmt::format("{}:{} {}:{}", kRecordFields[0].name, Type, kRecordFields[1].name, Crc);
  if (Data) {
    fmt::format_to(std::back_inserter(out), " {}:\"", kRecordFields[2].name);
    AppendEscaped(out, *Data);
    out += '"';
  }
  if (XXX_unrecognized && !XXX_unrecognized->empty()) {
    const size_t before = out.size();
    out += ' ';
    if (!AppendUnknown(out, *XXX_unrecognized)) {
      out.resize(before);
      fmt::format_to(std::back_inserter(out), " /* {} unknown bytes */", XXX_unrecognized->size());
    }
  }
  return out;
}

}  // namespace walpb
