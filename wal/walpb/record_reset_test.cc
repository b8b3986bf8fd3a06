// Reset keeps the payload's storage for the next Unmarshal; these tests pin
// down that nothing of it shows: the record is the zero record in every
// observable way, and what is decoded next is exactly what the body holds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "wal/testing/segments.h"
#include "wal/walpb/record.h"

namespace walpb {
namespace {

using wal::testing::Bytes;
using wal::testing::Hex;

Bytes Body(int64_t type, uint32_t crc, std::optional<Bytes> data) {
  Record r{type, crc, std::move(data), std::nullopt};
  return r.Marshal().value();
}

void ExpectZero(const Record& r) {
  const Record zero;
  EXPECT_EQ(r, zero);
  EXPECT_EQ(r.Type, 0);
  EXPECT_EQ(r.Crc, 0u);
  EXPECT_FALSE(r.Data.has_value());
  EXPECT_FALSE(r.XXX_unrecognized.has_value());
  EXPECT_EQ(r.Size(), zero.Size());
  EXPECT_EQ(r.String(), "type:0 crc:0");
  EXPECT_EQ(r.Marshal().value(), zero.Marshal().value());
}

TEST(RecordReset, IsTheZeroRecordWhateverItHeld) {
  Record r{7, 99, Bytes(1000, std::byte{0x41}), Bytes{std::byte{0x20}, std::byte{0x01}}};
  r.Reset();
  ExpectZero(r);

  // Also after Unmarshal filled it, and after a failed Validate.
  ASSERT_FALSE(r.Unmarshal(Body(1, 5, Bytes(300, std::byte{0x42}))));
  r.Reset();
  ExpectZero(r);
  ASSERT_FALSE(r.Unmarshal(Body(1, 5, Bytes(300, std::byte{0x42}))));
  EXPECT_EQ(r.Validate(6), ErrCRCMismatch);
  ExpectZero(r);
}

TEST(RecordReset, NextUnmarshalSeesOnlyTheNewBody) {
  Record r;
  ASSERT_FALSE(r.Unmarshal(Body(1, 1, Bytes(4096, std::byte{0x5A}))));

  struct Case {
    const char* name;
    std::optional<Bytes> data;
  } cases[] = {
      {"shorter payload", Bytes{std::byte{0x01}, std::byte{0x02}}},
      {"present but empty", Bytes{}},
      {"absent", std::nullopt},
      {"longer payload", Bytes(5000, std::byte{0x33})},
  };
  for (const auto& c : cases) {
    r.Reset();
    ASSERT_FALSE(r.Unmarshal(Body(2, 3, c.data))) << c.name;
    EXPECT_EQ(r, (Record{2, 3, c.data, std::nullopt})) << c.name;
  }

  // The storage is reused: a payload that fits takes no new allocation.
  Record s;
  ASSERT_FALSE(s.Unmarshal(Body(1, 1, Bytes(4096, std::byte{0x5A}))));
  const std::byte* storage = s.Data->data();
  s.Reset();
  ASSERT_FALSE(s.Unmarshal(Body(1, 1, Bytes(64, std::byte{0x11}))));
  EXPECT_EQ(s.Data->data(), storage);
  EXPECT_EQ(*s.Data, Bytes(64, std::byte{0x11}));
}

TEST(RecordReset, CopiesAreIndependentValues) {
  Record r;
  ASSERT_FALSE(r.Unmarshal(Body(1, 9, Bytes(100, std::byte{0x61}))));
  r.Reset();
  ASSERT_FALSE(r.Unmarshal(Body(1, 9, Bytes(10, std::byte{0x62}))));
  Record copy = r;
  EXPECT_EQ(copy, r);
  r.Reset();
  ExpectZero(r);
  EXPECT_EQ(copy, (Record{1, 9, Bytes(10, std::byte{0x62}), std::nullopt}));
}

// The decoder's fused step must leave exactly what Reset then Unmarshal
// leave, from any previous state and for any body, errors included.
TEST(RecordReset, ResetAndUnmarshalEqualsResetThenUnmarshal) {
  const std::vector<Record> before = {
      Record{},
      Record{5, 6, Bytes(200, std::byte{0x77}), std::nullopt},
      Record{5, 6, Bytes{}, Hex("20 01")},
      Record{5, 6, std::nullopt, Hex("20 01")},
  };
  const std::vector<Bytes> bodies = {
      Body(1, 2, Bytes(64, std::byte{0x41})),
      Body(1, 2, Bytes{}),
      Body(1, 2, std::nullopt),
      {},
      Hex("1A 01 61 10 02 08 01"),           // fields out of order
      Hex("08 01 10 02 1A 01 61 1A 01 62"),  // Data twice: the last wins
      Hex("08 01 10 02 1A 01 61 20 05"),     // an unknown field behind
      Hex("08 01 10 02 1A 05 61"),           // payload overruns the body
      Hex("08 01 10"),                       // ends inside a varint
      Hex("08 01 12 00"),                    // wrong wire type for Crc
      Hex("88 00 01"),                       // a key in two bytes
  };
  for (size_t b = 0; b < before.size(); b++) {
    for (size_t d = 0; d < bodies.size(); d++) {
      Record want = before[b];
      want.Reset();
      const platform::Error wantErr = want.Unmarshal(bodies[d]);
      Record got = before[b];
      const platform::Error gotErr = got.ResetAndUnmarshal(bodies[d]);
      EXPECT_EQ(got, want) << "state " << b << " body " << d;
      EXPECT_EQ(got.Data.has_value(), want.Data.has_value()) << "state " << b << " body " << d;
      EXPECT_EQ(gotErr.message(), wantErr.message()) << "state " << b << " body " << d;
      EXPECT_EQ(static_cast<bool>(gotErr), static_cast<bool>(wantErr));
    }
  }
}

}  // namespace
}  // namespace walpb
