#include "platform/scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

using Numbers = std::pair<uint64_t, uint64_t>;

struct NameCase {
  std::string in;
  std::optional<Numbers> want;  // nullopt: the scan fails
};

std::string Spaces(size_t n) { return std::string(n, ' '); }

TEST(ScanSegmentName, Table) {
  const std::string canonical = "0000000000000001-00000000000000a2.wal";
  const NameCase cases[] = {
      {canonical, Numbers{1, 0xa2}},
      {"0000000000000000-0000000000000000.wal", Numbers{0, 0}},
      {"ffffffffffffffff-ffffffffffffffff.wal", Numbers{UINT64_MAX, UINT64_MAX}},
      {"0123456789abcdef-fedcba9876543210.wal", Numbers{0x0123456789abcdef, 0xfedcba9876543210}},
      // Fewer digits and either letter case.
      {"1-2.wal", Numbers{1, 2}},
      {"ABCDEF-abcDEF.wal", Numbers{0xabcdef, 0xabcdef}},
      // White space before a number is skipped and counts against the 16.
      {" 1-2.wal", Numbers{1, 2}},
      {Spaces(15) + "1-2.wal", Numbers{1, 2}},
      {Spaces(16) + "1-2.wal", std::nullopt},
      {" 0000000000000001-2.wal", std::nullopt},  // the 16th digit is left unread
      {"1- 2.wal", Numbers{1, 2}},
      {"1-" + Spaces(15) + "2.wal", Numbers{1, 2}},
      {"1- 0000000000000002.wal", std::nullopt},
      {"\t1-\t2.wal", Numbers{1, 2}},
      {"\r\v\f1-2.wal", Numbers{1, 2}},
      // A line break is not skipped.
      {"\n1-2.wal", std::nullopt},
      {"1-\n2.wal", std::nullopt},
      {"\r\n1-2.wal", std::nullopt},
      // Only ASCII white space counts: a UTF-8 no-break space does not.
      {"\xc2\xa0"
       "1-2.wal",
       std::nullopt},
      // White space is skipped before numbers only, not before literals.
      {"1 -2.wal", std::nullopt},
      {"1-2 .wal", std::nullopt},
      // Seventeen digits: the last is left for "-", which it does not match.
      {"00000000000000001-0000000000000002.wal", std::nullopt},
      {"0000000000000001-00000000000000002.wal", std::nullopt},
      // No sign, no radix prefix, no missing number.
      {"-1-2.wal", std::nullopt},
      {"+1-2.wal", std::nullopt},
      {"1-+2.wal", std::nullopt},
      {"1--2.wal", std::nullopt},
      {"0x1-2.wal", std::nullopt},  // reads 0, then "x" is not "-"
      {"1-0x2.wal", std::nullopt},
      {"g-1.wal", std::nullopt},
      {"1-g.wal", std::nullopt},
      // The literals and the end of input.
      {"", std::nullopt},
      {".wal", std::nullopt},
      {"1", std::nullopt},
      {"1-", std::nullopt},
      {"1-2", std::nullopt},
      {"1-2.wa", std::nullopt},
      {"1-2.WAL", std::nullopt},
      {"1_2.wal", std::nullopt},
      // Whatever follows the first ".wal" is not examined.
      {canonical + ".wal", Numbers{1, 0xa2}},
      {canonical + ".broken", Numbers{1, 0xa2}},
      {"1-2.wal\n", Numbers{1, 2}},
  };
  for (const auto& c : cases) {
    auto got = ScanSegmentName(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << '"' << c.in << "\": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << '"' << c.in << '"';
    } else {
      EXPECT_FALSE(got.has_value()) << '"' << c.in << "\" scanned";
      if (!got) {
        EXPECT_FALSE(got.error().message().empty());
      }
    }
  }
}

TEST(ScanHex16, ReportsBytesConsumed) {
  auto got = ScanHex16("  aB-rest");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, 0xabu);
  EXPECT_EQ(got->consumed, 4u);

  got = ScanHex16("0123456789abcdef0");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, 0x0123456789abcdefu);
  EXPECT_EQ(got->consumed, 16u);
}

TEST(ScanHex16, Errors) {
  EXPECT_EQ(ScanHex16("").error().message(), "unexpected end of input");
  EXPECT_EQ(ScanHex16("   ").error().message(), "unexpected end of input");
  EXPECT_EQ(ScanHex16(" \nff").error().message(), "unexpected newline");
  EXPECT_EQ(ScanHex16("x").error().message(), "expected integer");
  EXPECT_EQ(ScanHex16(Spaces(16) + "f").error().message(), "expected integer");
  EXPECT_EQ(ScanSegmentName("1+2.wal").error().message(), "input does not match format");
}

}  // namespace
}  // namespace platform
