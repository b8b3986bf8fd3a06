// Reset keeps the payload's storage for the next Unmarshal; these tests pin
// down that nothing of it shows: the record is the zero record in every
// observable way, and what is decoded next is exactly what the body holds.
#include <gtest/gtest.h>

#include <vector>

#include "wal/walpb/record.h"

namespace walpb {
namespace {

using Bytes = std::vector<std::byte>;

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

}  // namespace
}  // namespace walpb
