/*
 * Checks the record codec against hand-written wire bytes: encoding, decoding, measuring of
 * fields, checksum comparison and text output. Tables pair a hex string with the record it stands
 * for; Hex turns the string into bytes and Rec builds the record. The decode tables go through
 * CheckDecode, which feeds one body to both Record::Unmarshal and RecordView::Parse and holds both
 * to the same expected fields and error. Unmarshal merges into the record it is called on, so
 * cases that expect only the body's fields start from a new Record.
 */
#include "wal/walpb/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/panic.h"
#include "platform/startup.h"
#include "wal/testing/segments.h"

namespace walpb {

// Failure messages show records in their text form.
void PrintTo(const Record& r, std::ostream* os) { *os << r.String(); }

namespace {

using platform::ErrUnexpectedEndOfInput;
using wal::testing::Bytes;
using wal::testing::Hex;

// Makes byte mismatches readable as spaced upper-case hex, the form the tables use. The bytes AC
// 02 come out as "AC 02": the separator goes in front of each byte except the first, so four chars
// hold a space, two digits and the terminating NUL.
std::string ToHex(const Bytes& b) {
  std::string out;
  for (std::byte x : b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", static_cast<unsigned>(x));
    out += buf;
  }
  return out;
}

Bytes Text(std::string_view s) {
  Bytes out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

// Leaving out data or unknown means the field is absent. Passing Bytes{} for data means present
// but empty, which encodes differently: the second writes 1A 00, the first writes nothing.
Record Rec(int64_t type, uint32_t crc, std::optional<Bytes> data = std::nullopt,
           std::optional<Bytes> unknown = std::nullopt) {
  return Record{type, crc, std::move(data), std::move(unknown)};
}

// Type and Crc are written even when zero, so the zero record takes four bytes. In the payload
// case 300 is 2 * 128 + 44: the low seven bits go first with the continuation bit set (AC), then
// 02. A negative type is encoded as its 64-bit two's complement, hence ten varint bytes for -1.
TEST(Record, EncodesCanonicalForm) {
  struct Case {
    const char* name;
    Record rec;
    const char* hex;
  } cases[] = {
      {"type 1", Rec(1, 0), "08 01 10 00"},
      {"with payload", Rec(2, 300, Text("ab")), "08 02 10 AC 02 1A 02 61 62"},
      {"negative type", Rec(-1, 0), "08 FF FF FF FF FF FF FF FF FF 01 10 00"},
      {"min type", Rec(std::numeric_limits<int64_t>::min(), 0),
       "08 80 80 80 80 80 80 80 80 80 01 10 00"},
      {"max crc", Rec(0, 0xFFFFFFFF), "08 00 10 FF FF FF FF 0F"},
      {"zero record", Rec(0, 0), "08 00 10 00"},
      {"present empty payload", Rec(0, 0, Bytes{}), "08 00 10 00 1A 00"},
      {"kept bytes last", Rec(1, 0, std::nullopt, Hex("20 05")), "08 01 10 00 20 05"},
      {"payload then kept", Rec(4, 7, Text("x"), Hex("23 24")), "08 04 10 07 1A 01 78 23 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = Hex(c.hex);
    auto got = c.rec.Marshal();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(ToHex(*got), ToHex(want));
    EXPECT_EQ(c.rec.Size(), static_cast<int>(want.size()));

    // The buffer is larger than needed, so MarshalTo must return the count it wrote rather than
    // the buffer's size, and the first spare byte must still hold its filler.
    Bytes big(want.size() + 3, std::byte{0xEE});
    auto n = c.rec.MarshalTo(big);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, static_cast<int>(want.size()));
    EXPECT_EQ(big[want.size()], std::byte{0xEE}) << "wrote past its size";

    Record back;
    ASSERT_FALSE(back.Unmarshal(want));
    EXPECT_EQ(back, c.rec);
  }
}

TEST(Record, LongPayloadSizesMatchEncoding) {
  // These lengths sit on both sides of the points where the payload's length prefix grows: 127
  // takes one byte, 128 and 16383 take two, 16384 takes three. With type 3 and crc 99 taking two
  // bytes each, a payload of 127 gives 2 + 2 + 1 + 1 + 127 = 133 bytes, and one of 128 gives 135.
  for (size_t len : {127, 128, 16383, 16384, 70000}) {
    Record r = Rec(3, 99, Bytes(len, std::byte{0x5A}));
    auto got = r.Marshal();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(static_cast<int>(got->size()), r.Size()) << len;
    Record back;
    ASSERT_FALSE(back.Unmarshal(*got));
    EXPECT_EQ(back, r) << len;
  }
}

TEST(Record, MarshalToPanicsOnShortBuffer) {
  Record r = Rec(1, 2, Text("abc"));
  // The record needs nine bytes (2 for type, 2 for crc, 5 for the payload field), so eight is the
  // largest buffer that is still too short.
  Bytes small(static_cast<size_t>(r.Size()) - 1);
  EXPECT_THROW((void)r.MarshalTo(small), platform::Panic);
}

// How a decode case must fail: not at all, with a fixed error value
// (compared by identity), or with a new error of the given text.
struct DecodeCase {
  const char* name;
  const char* body;
  Record want;  // the record afterwards, also on error
  // Used only when text is null; the default, an empty error, means that decoding must succeed.
  platform::Error err = {};
  const char* text = nullptr;
};

// The view of `body`, materialised: what Unmarshal must have copied.
Record FromView(const RecordView& v, std::span<const std::byte> body) {
  // An empty span is accepted wherever it points, since it refers to no bytes of the body.
  const auto within = [&](std::span<const std::byte> s) {
    return s.empty() ||
           (s.data() >= body.data() && s.data() + s.size() <= body.data() + body.size());
  };
  EXPECT_TRUE(!v.Data || within(*v.Data)) << "payload is not a span of the input";
  EXPECT_TRUE(within(v.unknown)) << "unknown fields are not a span of the input";
  Record r = Rec(v.Type, v.Crc);
  if (v.Data) r.Data.emplace(v.Data->begin(), v.Data->end());
  // Unknown fields can be separated by known ones, as in 20 01 08 03 28 02, so one span of the
  // input cannot hold just the unknown bytes. AppendUnknown therefore gathers them, and the
  // optional stays absent when there are none.
  if (!v.unknown.empty()) v.AppendUnknown(r.XXX_unrecognized.emplace());
  return r;
}

// Unmarshal and the view parse, which it is built on, must fail alike and
// leave the same fields.
void CheckDecode(const DecodeCase& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + c.body);
  // The view keeps spans into this buffer, so it needs a name and must live until FromView has
  // read them. A temporary passed straight to Parse would be gone by then.
  const Bytes body = Hex(c.body);
  Record r;
  platform::Error got = r.Unmarshal(body);
  RecordView v;
  platform::Error viewed = v.Parse(body);
  // Besides the text, these checks make sure the error is not one of the shared values, which
  // callers recognise by identity. A failed ASSERT leaves only this helper, so the caller's loop
  // goes on with the next case.
  if (c.text != nullptr) {
    ASSERT_TRUE(got);
    EXPECT_EQ(got.message(), c.text);
    EXPECT_NE(got, ErrUnexpectedEndOfInput);
    EXPECT_NE(got, ErrInvalidLengthRecord);
    ASSERT_TRUE(viewed);
    EXPECT_EQ(viewed.message(), c.text);
    EXPECT_NE(viewed, ErrUnexpectedEndOfInput);
    EXPECT_NE(viewed, ErrInvalidLengthRecord);
  } else {
    EXPECT_EQ(got, c.err);
    EXPECT_EQ(viewed, c.err);
  }
  // Compared after failures too: fields decoded before the error stay in the record, and a caller
  // must not take a failed decode to have left it untouched.
  EXPECT_EQ(r, c.want);
  EXPECT_EQ(FromView(v, body), c.want);
}

// Several cases guard against narrowing. The key 88 80 80 80 80 01 is 2^35 + 8, so its field
// number is 2^32 + 1; cut to 32 bits it would pass for field 1 and overwrite Type. The long crc
// does the opposite: its set bits above 31 are dropped and 5 remains. Unknown fields are kept with
// their key bytes, in the order they arrived.
TEST(Record, DecodesKnownAndUnknownFields) {
  const DecodeCase cases[] = {
      {"empty body", "", Rec(0, 0)},
      {"all fields", "08 02 10 AC 02 1A 02 61 62", Rec(2, 300, Text("ab"))},
      {"fields out of order", "1A 01 61 10 05 08 03", Rec(3, 5, Text("a"))},
      {"repeated type, last wins", "08 01 08 02", Rec(2, 0)},
      {"repeated payload, last wins", "1A 01 61 1A 00", Rec(0, 0, Bytes{})},
      {"10-byte crc keeps low 32 bits", "10 85 80 80 80 F0 FF FF FF FF 01", Rec(0, 5)},
      {"over-long crc varint", "10 81 80 80 80 80 80 80 80 80 80 80 00", Rec(0, 1)},
      {"over-long key", "88 80 00 07", Rec(7, 0)},
      {"unknown varint", "08 01 20 05", Rec(1, 0, std::nullopt, Hex("20 05"))},
      {"unknowns in arrival order", "20 01 08 03 28 02",
       Rec(3, 0, std::nullopt, Hex("20 01 28 02"))},
      {"field number 0", "00 01", Rec(0, 0, std::nullopt, Hex("00 01"))},
      {"field number past 32 bits", "88 80 80 80 80 01 09",
       Rec(0, 0, std::nullopt, Hex("88 80 80 80 80 01 09"))},
      {"unknown fixed64", "21 01 02 03 04 05 06 07 08",
       Rec(0, 0, std::nullopt, Hex("21 01 02 03 04 05 06 07 08"))},
      {"unknown fixed32", "2D 01 02 03 04", Rec(0, 0, std::nullopt, Hex("2D 01 02 03 04"))},
      {"unknown bytes", "22 02 61 62", Rec(0, 0, std::nullopt, Hex("22 02 61 62"))},
      {"group kept whole", "23 08 01 24", Rec(0, 0, std::nullopt, Hex("23 08 01 24"))},
      {"nested groups", "23 2B 0D 01 02 03 04 2C 24 08 09",
       Rec(9, 0, std::nullopt, Hex("23 2B 0D 01 02 03 04 2C 24"))},
      {"end key number not compared", "23 08 01 2C", Rec(0, 0, std::nullopt, Hex("23 08 01 2C"))},
      {"lone end-group key", "24", Rec(0, 0, std::nullopt, Hex("24"))},
  };
  for (const auto& c : cases) CheckDecode(c);
}

// A length of 2^63-1 added to the current offset would overflow a signed 64-bit sum, so the bounds
// check must hold without relying on it. In the last case the fixed64 fills the body to its final
// byte, yet the group still lacks its end key, so reaching the end exactly is an error inside a
// group.
TEST(Record, RejectsTruncatedBodiesAsUnexpectedEnd) {
  const DecodeCase cases[] = {
      {"key only", "08", Rec(0, 0), ErrUnexpectedEndOfInput},
      {"cut varint", "08 80", Rec(0, 0), ErrUnexpectedEndOfInput},
      {"cut key", "80", Rec(0, 0), ErrUnexpectedEndOfInput},
      {"cut length", "1A 80", Rec(0, 0), ErrUnexpectedEndOfInput},
      {"payload past end", "1A 05 61", Rec(0, 0), ErrUnexpectedEndOfInput},
      {"length 2^63-1 does not wrap", "1A FF FF FF FF FF FF FF FF 7F", Rec(0, 0),
       ErrUnexpectedEndOfInput},
      {"unknown varint cut", "20 80", Rec(0, 0), ErrUnexpectedEndOfInput},
      {"fixed64 with 3 bytes", "21 00 00 00", Rec(0, 0), ErrUnexpectedEndOfInput},
      {"fixed32 with 3 bytes", "25 00 00 00", Rec(0, 0), ErrUnexpectedEndOfInput},
      {"unknown bytes past end", "08 01 22 05 61", Rec(1, 0), ErrUnexpectedEndOfInput},
      {"unknown length 2^63-1", "22 FF FF FF FF FF FF FF FF 7F", Rec(0, 0),
       ErrUnexpectedEndOfInput},
      {"unterminated group", "23 08 01", Rec(0, 0), ErrUnexpectedEndOfInput},
      {"group field past end", "23 22 05 61 24", Rec(0, 0), ErrUnexpectedEndOfInput},
      {"group fixed64 ends exactly at end", "23 21 00 00 00 00 00 00 00 00", Rec(0, 0),
       ErrUnexpectedEndOfInput},
  };
  for (const auto& c : cases) CheckDecode(c);
}

// The low three bits of a key are its wire type: 0A is field 1 with type 2, which Type does not
// accept. Nine bytes of 80 and then 01 decode to 2^63, negative as a signed 64-bit length, and
// this must yield ErrInvalidLengthRecord whether the length belongs to the payload, an unknown
// field or a field within a group.
TEST(Record, RejectsMalformedFields) {
  const DecodeCase cases[] = {
      {"type as bytes", "0A 00", Rec(0, 0), {}, "proto: wrong wireType = 2 for field Type"},
      {"crc as fixed32",
       "15 00 00 00 00",
       Rec(0, 0),
       {},
       "proto: wrong wireType = 5 for field Crc"},
      {"data as varint", "18 01", Rec(0, 0), {}, "proto: wrong wireType = 0 for field Data"},
      {"earlier fields kept",
       "08 01 10 05 1A 01 61 0B",
       Rec(1, 5, Text("a")),
       {},
       "proto: wrong wireType = 3 for field Type"},
      {"illegal 6", "26", Rec(0, 0), {}, "proto: illegal wireType 6"},
      {"illegal 7", "08 01 27", Rec(1, 0), {}, "proto: illegal wireType 7"},
      {"illegal inside group", "23 08 01 26 24", Rec(0, 0), {}, "proto: illegal wireType 6"},
      {"unknowns before the error kept",
       "20 05 08 01 28 06 0A 00",
       Rec(1, 0, std::nullopt, Hex("20 05 28 06")),
       {},
       "proto: wrong wireType = 2 for field Type"},
      // Negative lengths are malformed, not truncated.
      {"negative payload length", "08 05 1A 80 80 80 80 80 80 80 80 80 01", Rec(5, 0),
       ErrInvalidLengthRecord},
      {"negative unknown length", "22 80 80 80 80 80 80 80 80 80 01", Rec(0, 0),
       ErrInvalidLengthRecord},
      {"negative length in group", "23 22 FF FF FF FF FF FF FF FF FF 01 24", Rec(0, 0),
       ErrInvalidLengthRecord},
  };
  for (const auto& c : cases) CheckDecode(c);
}

// Decoding merges: set fields are replaced, unset ones keep their old value, and unknown bytes are
// appended to those already held. Reusing a record without Reset would thus mix two bodies.
TEST(Record, UnmarshalKeepsFieldsTheBodyDoesNotSet) {
  Record r = Rec(7, 8, Text("x"), Hex("20 01"));
  ASSERT_FALSE(r.Unmarshal(Hex("28 02 10 05")));
  EXPECT_EQ(r, Rec(7, 5, Text("x"), Hex("20 01 28 02")));
  // An encoded zero still counts as set. 08 00 turns type 7 into 0, and 1A 00 replaces "x" with a
  // present, empty payload, while the crc stays 5.
  ASSERT_FALSE(r.Unmarshal(Hex("08 00 1A 00")));
  EXPECT_EQ(r, Rec(0, 5, Bytes{}, Hex("20 01 28 02")));
}

TEST(RecordView, PointsIntoTheInputAndForgetsTheLastParse) {
  const Bytes body = Hex("08 01 10 02 1A 02 61 62 20 05");
  RecordView v;
  ASSERT_FALSE(v.Parse(body));
  ASSERT_TRUE(v.Data.has_value());
  // Six bytes precede the payload: 08 01, 10 02, and the key and length 1A 02. The two payload
  // bytes end at offset 8, where the unknown field begins as a single run.
  EXPECT_EQ(v.Data->data(), body.data() + 6);
  EXPECT_EQ(v.Data->size(), 2u);
  EXPECT_EQ(v.unknown.data(), body.data() + 8);
  EXPECT_FALSE(v.unknownSplit);

  // The input is a temporary that dies with this statement, so the checks below look only at
  // scalars and at whether spans are present or empty. Unlike Unmarshal, Parse starts afresh: type
  // 1 from the first body is back to 0, and hasType tells that apart from an encoded zero.
  ASSERT_FALSE(v.Parse(Hex("10 03")));
  EXPECT_EQ(v.Type, 0);
  EXPECT_EQ(v.Crc, 3u);
  EXPECT_FALSE(v.hasType);
  EXPECT_FALSE(v.Data.has_value());
  EXPECT_TRUE(v.unknown.empty());
}

// Errors compare by identity, not by text, so a caller can recognise a wrong wire type only
// through its message.
TEST(Record, WrongWireTypeErrorsAreDistinctValues) {
  Record a;
  Record b;
  platform::Error ea = a.Unmarshal(Hex("0A 00"));
  platform::Error eb = b.Unmarshal(Hex("0A 00"));
  EXPECT_EQ(ea.message(), eb.message());
  EXPECT_NE(ea, eb);
}

TEST(Record, DecodedBytesAreCopies) {
  Bytes body = Hex("1A 01 61 20 05");
  Record r;
  ASSERT_FALSE(r.Unmarshal(body));
  // Wipes the input after decoding; a record that still pointed into it would now show zeros.
  std::fill(body.begin(), body.end(), std::byte{0});
  EXPECT_EQ(r, Rec(0, 0, Text("a"), Hex("20 05")));
}

// 23 opens a group and 24 closes one, so the body is a single field nested a million deep.
// Skipping and printing must track depth without a call per level, or the stack would run out.
TEST(Record, MillionDeepGroupsNeedNoRecursion) {
  constexpr size_t kDepth = 1'000'000;
  Bytes body(kDepth, std::byte{0x23});
  body.insert(body.end(), kDepth, std::byte{0x24});

  auto n = skipRecord(body);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2 * kDepth);

  Record r;
  ASSERT_FALSE(r.Unmarshal(body));
  ASSERT_TRUE(r.XXX_unrecognized.has_value());
  EXPECT_TRUE(*r.XXX_unrecognized == body);
  // The four extra bytes are 08 00 10 00, the type and crc written even when zero.
  EXPECT_EQ(r.Size(), static_cast<int>(4 + body.size()));
  const std::string text = r.String();
  EXPECT_EQ(text.substr(0, 19), "type:0 crc:0 4 {4 {");
  EXPECT_EQ(std::count(text.begin(), text.end(), '}'), static_cast<long>(kDepth));

  body.pop_back();  // one group left open
  Record cut;
  EXPECT_EQ(cut.Unmarshal(body), ErrUnexpectedEndOfInput);
  EXPECT_EQ(skipRecord(body).error(), ErrUnexpectedEndOfInput);
}

// The result is the length the field claims, which can exceed the input: 21 alone gives 9 (key
// plus eight bytes), and 22 05 gives 2 + 5 = 7. Callers must compare it with the bytes they have
// left before using it. Bytes behind the field are ignored, as the FF in the first case shows.
TEST(SkipRecord, MeasuresOneFieldWithoutCheckingFixedLengths) {
  struct Case {
    const char* data;
    uint64_t want;
  } cases[] = {
      {"20 96 01 FF", 3},
      {"21", 9},
      {"25", 5},
      {"22 05", 7},
      {"24 08", 1},
      {"23 24", 2},
      {"23 2C", 2},
      {"23 23 24 24 08", 4},
      {"23 21 00 00 00 00 00 00 00 00 24", 11},
  };
  for (const auto& c : cases) {
    auto n = skipRecord(Hex(c.data));
    ASSERT_TRUE(n.has_value()) << c.data;
    EXPECT_EQ(*n, c.want) << c.data;
  }
}

TEST(RecordVarint, SizesAndEncodings) {
  struct Case {
    uint64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16383, "FF 7F"},
      {16384, "80 80 01"},
      {0xFFFFFFFF, "FF FF FF FF 0F"},
      {(uint64_t{1} << 63) - 1, "FF FF FF FF FF FF FF FF 7F"},
      {uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
      {std::numeric_limits<uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    const Bytes want = Hex(c.hex);
    EXPECT_EQ(sovRecord(c.v), static_cast<int>(want.size())) << c.v;
    // Two bytes of offset plus ten, the longest varint a 64-bit value can need.
    Bytes buf(2 + 10, std::byte{0});
    // The result is the end position in the buffer, not the number of bytes written: 300 encoded
    // at offset 2 gives 4.
    int end = encodeVarintRecord(buf, 2, c.v);
    EXPECT_EQ(end, 2 + static_cast<int>(want.size())) << c.v;
    EXPECT_EQ(ToHex(Bytes(buf.begin() + 2, buf.begin() + end)), ToHex(want)) << c.v;
  }
}

TEST(Record, ValidateComparesAndResetsOnMismatch) {
  Record r = Rec(2, 0xC0FFEE, Text("payload"), Hex("20 01"));
  const Record before = r;
  EXPECT_FALSE(r.Validate(0xC0FFEE));
  EXPECT_EQ(r, before);

  // A mismatch clears the whole record, payload and unknown bytes included, so anything a caller
  // wants to report about it must be read before Validate.
  platform::Error err = r.Validate(0xC0FFEF);
  EXPECT_EQ(err, ErrCRCMismatch);
  EXPECT_EQ(err.message(), "walpb: crc mismatch");
  EXPECT_EQ(r, Record{});
  EXPECT_FALSE(r.Data.has_value());
  EXPECT_FALSE(r.XXX_unrecognized.has_value());
}

// A present, empty payload prints as data:"" while an absent one is left out. Control and
// non-ASCII bytes become escapes, in octal where there is no short form. Unknown fixed-width
// values are read little-endian, so 01 00 00 00 prints as 0x00000001, and bytes that do not parse
// as a field, such as 26, are reported only by their count.
TEST(Record, StringIsCompactText) {
  using B = std::byte;
  struct Case {
    Record rec;
    const char* want;
  } cases[] = {
      {Rec(0, 0), "type:0 crc:0"},
      {Rec(1, 3238019888, Text("a")), "type:1 crc:3238019888 data:\"a\""},
      {Rec(-1, 0, Bytes{}), "type:-1 crc:0 data:\"\""},
      {Rec(0, 0, Bytes{B{'"'}, B{'\\'}, B{'\n'}, B{0x00}, B{0xFF}, B{'A'}}),
       R"(type:0 crc:0 data:"\"\\\n\000\377A")"},
      {Rec(1, 0, std::nullopt, Hex("20 05 22 01 61")), "type:1 crc:0 4:5 4:\"a\""},
      {Rec(0, 0, std::nullopt, Hex("2D 01 00 00 00 29 02 00 00 00 00 00 00 00")),
       "type:0 crc:0 5:0x00000001 5:0x0000000000000002"},
      {Rec(0, 0, std::nullopt, Hex("23 08 01 2B 2C 10 02 24")), "type:0 crc:0 4 {1:1 5 {} 2:2}"},
      {Rec(0, 0, std::nullopt, Hex("26")), "type:0 crc:0 /* 1 unknown bytes */"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rec.String(), c.want);
}

// Repeated calls must leave a single "walpb" entry among the completed steps.
TEST(WalpbInit, RunsOnce) {
  init();
  init();
  const auto& steps = platform::startup::CompletedSteps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "walpb"), 1);
}

}  // namespace
}  // namespace walpb
