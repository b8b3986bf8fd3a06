/*
 * Checks the CRC-32C code at two levels against published values and a slow bit-at-a-time
 * reference. The parameterized suite calls the function pointer of each entry in the
 * implementation table directly, so the choice by length plays no part there. The plain tests then
 * go through the public entry points, where that choice, the shared tables and the digest come in.
 * Expected values for random input come from the reference, which takes and returns finished CRCs
 * just as the tested functions do, so the two can be compared from any starting value.
 */
#include "pkg/crc/crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

#include "pkg/crc/crc32c_impl.h"
#include "platform/startup.h"

namespace crc {
namespace internal {
// Test names and failure messages show the implementation by name.
void PrintTo(const Crc32cImpl& impl, std::ostream* os) { *os << impl.name; }
}  // namespace internal

namespace {

using internal::Crc32cImpl;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  // A fixed seed gives the same bytes on every run, so a failing length or cut can be reproduced.
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Bit at a time, straight from the polynomial: shares no table or code with
// the implementations under test.
uint32_t BitwiseCrc32c(uint32_t crc, const uint8_t* p, size_t n) {
  // Inverting here and again on return makes the result a finished CRC that can be passed back in,
  // which lets a test build up the reference one byte at a time.
  uint32_t v = ~crc;
  for (size_t i = 0; i < n; i++) {
    v ^= p[i];
    for (int k = 0; k < 8; k++) v = (v & 1) != 0 ? (v >> 1) ^ Castagnoli : v >> 1;
  }
  return ~v;
}

// The span borrows the vector's storage. Passing a temporary works only while the full expression
// that uses the span is still running.
std::span<const std::byte> AsBytes(const std::vector<uint8_t>& v) {
  return std::as_bytes(std::span(v));
}

class Crc32cImplTest : public testing::TestWithParam<Crc32cImpl> {
 protected:
  // A skip in SetUp keeps the test body from running, so instructions this CPU lacks are not
  // executed.
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " not supported by this CPU";
  }
  // Calling the pointer directly also gives the folding versions inputs under 256 bytes, which the
  // choice by length would hand to another implementation.
  uint32_t Extend(uint32_t crc, const uint8_t* p, size_t n) const {
    return GetParam().extend(crc, p, n);
  }
  uint32_t Extend(uint32_t crc, const std::vector<uint8_t>& b) const {
    return Extend(crc, b.data(), b.size());
  }
};

TEST_P(Crc32cImplTest, PublishedVectors) {
  std::vector<uint8_t> ascending(32);
  std::iota(ascending.begin(), ascending.end(), uint8_t{0});
  std::vector<uint8_t> descending(ascending.rbegin(), ascending.rend());
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    uint32_t want;
  } cases[] = {
      {"check string", Bytes("123456789"), 0xE3069283},
      {"32 zeros", std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
      {"32 ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {"0..31", ascending, 0x46DD794E},
      {"31..0", descending, 0x113FDB5C},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Extend(0, c.input), c.want) << c.name;
}

TEST_P(Crc32cImplTest, ChainsFromFinishedValue) {
  uint32_t first = Extend(0, Bytes("1234"));
  EXPECT_EQ(first, 0xF63AF4EEu);
  EXPECT_EQ(Extend(first, Bytes("56789")), 0xE3069283u);
  // With length 0 the null pointer is not read, and the two inversions cancel, so the starting
  // value must come back unchanged.
  EXPECT_EQ(Extend(0x12345678, nullptr, 0), 0x12345678u);
}

// Sizes chosen to cross the single-stream, short three-way and long
// three-way paths and the folding lanes.
TEST_P(Crc32cImplTest, EverySplitGivesTheSameCrc) {
  // 100 bytes stay below the 192 at which three streams start and the 256 at which folding starts;
  // 2000 bytes reach both. The cuts include 0 and the full size, so an empty head and an empty
  // tail are covered.
  for (size_t size : {std::size_t{100}, std::size_t{2000}}) {
    auto buf = RandomBytes(size, static_cast<uint32_t>(size));
    uint32_t whole = BitwiseCrc32c(0, buf.data(), buf.size());
    for (size_t cut = 0; cut <= buf.size(); cut++) {
      uint32_t head = Extend(0, buf.data(), cut);
      ASSERT_EQ(Extend(head, buf.data() + cut, buf.size() - cut), whole)
          << "size " << size << " cut " << cut;
    }
  }
  auto big = RandomBytes(70000, 7);
  uint32_t whole = BitwiseCrc32c(0, big.data(), big.size());
  // Three 8192-byte blocks need 24576 bytes, which 70000 exceeds. The odd step of 997 moves the
  // cut through different alignments without trying each position.
  for (size_t cut = 0; cut <= big.size(); cut += 997) {
    uint32_t head = Extend(0, big.data(), cut);
    ASSERT_EQ(Extend(head, big.data() + cut, big.size() - cut), whole) << "cut " << cut;
  }
}

TEST_P(Crc32cImplTest, EveryLengthAndAlignmentMatchesReference) {
  // The 16 extra bytes are all needed: at offset 15 the last pass of the inner loop still extends
  // the reference over index 15 + 4100 = 4115, the final byte of the buffer.
  auto buf = RandomBytes(4100 + 16, 1);
  for (size_t offset = 0; offset < 16; offset++) {
    const uint8_t* p = buf.data() + offset;
    const uint32_t seed = static_cast<uint32_t>(offset * 2654435761u);
    uint32_t want = seed;  // reference over p[0, len), extended one byte per step
    for (size_t len = 0; len <= 4100; len++) {
      ASSERT_EQ(Extend(seed, p, len), want) << "offset " << offset << " len " << len;
      // Carrying the reference forward by one byte keeps its cost linear; recomputing it for each
      // length would make it quadratic. It must come after the assertion, which expects the value
      // over exactly len bytes.
      want = BitwiseCrc32c(want, p + len, 1);
    }
  }
}

TEST_P(Crc32cImplTest, LongRandomBuffersMatchReference) {
  std::mt19937 rng(42);
  // 24576 is 3 * 8192, the shortest input that enters the long three-stream loop, so the first
  // three lengths sit just below, on and just above that edge.
  for (size_t len : {24575, 24576, 24577, 100000, 1 << 20}) {
    auto buf = RandomBytes(len + 8, static_cast<uint32_t>(len));
    size_t offset = rng() % 8;
    uint32_t seed = static_cast<uint32_t>(rng());
    ASSERT_EQ(Extend(seed, buf.data() + offset, len), BitwiseCrc32c(seed, buf.data() + offset, len))
        << "len " << len;
  }
}

// The implementation's name becomes part of the test name, so names in the table must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(AllImpls, Crc32cImplTest, testing::ValuesIn(internal::Crc32cImpls()),
                         [](const testing::TestParamInfo<Crc32cImpl>& info) {
                           return std::string(info.param.name);
                         });

TEST(MakeTable, CastagnoliIsTheOneSharedTable) {
  const Table* t = MakeTable(Castagnoli);
  EXPECT_EQ(t, MakeTable(Castagnoli));
  EXPECT_EQ((*t)[0], 0u);
  EXPECT_EQ((*t)[128], Castagnoli);  // one set bit, shifted out on the last round
  EXPECT_EQ((*t)[1], 0xF26B8303u);
  EXPECT_EQ((*t)[255], 0xAD7D5351u);
}

TEST(MakeTable, OtherPolynomialsAreBuiltOnceAndUseTheirTable) {
  constexpr uint32_t kIEEE = 0xedb88320;
  const Table* t = MakeTable(kIEEE);
  EXPECT_EQ(t, MakeTable(kIEEE));
  // Update picks its path by comparing table addresses, so another polynomial must have a table of
  // its own to reach the byte-wise path.
  EXPECT_NE(t, MakeTable(Castagnoli));
  EXPECT_EQ((*t)[128], kIEEE);
  auto check = Bytes("123456789");
  EXPECT_EQ(Update(0, t, AsBytes(check)), 0xCBF43926u);  // CRC-32 (IEEE) check value
}

TEST(Update, CastagnoliTableDispatchesToAnEquivalentImplementation) {
  EXPECT_TRUE(internal::Crc32cBest().available());
  auto buf = RandomBytes(50000, 3);
  const Table* t = MakeTable(Castagnoli);
  EXPECT_EQ(Update(0, t, AsBytes(buf)), BitwiseCrc32c(0, buf.data(), buf.size()));
  EXPECT_EQ(Update(0, t, AsBytes(Bytes("123456789"))), 0xE3069283u);
}

// Update switches implementation by length; on both sides of every switch
// it must take one this CPU can run and give the reference value.
TEST(Update, EveryLengthUsesAnAvailableImplementation) {
  const Table* t = MakeTable(Castagnoli);
  auto buf = RandomBytes(5000, 11);
  // Single steps up to 1100 cross the switches at 256 and 768 and the end of the dispatch table at
  // 16 * 64 = 1024. Beyond that the choice stays the same, so wider steps are enough.
  for (size_t n = 0; n <= buf.size(); n += (n < 1100 ? 1 : 97)) {
    const auto& impl = internal::Crc32cBestFor(n);
    ASSERT_TRUE(impl.available()) << impl.name << " at " << n;
    // Compares the table lookup with the direct choice. For n = 300 the lookup reads entry 300 /
    // 64 = 4, which was filled for length 256.
    ASSERT_EQ(internal::Crc32cExtendFor(n), impl.extend) << n;
    ASSERT_EQ(Update(0x9E3779B9, t, std::span(AsBytes(buf).data(), n)),
              BitwiseCrc32c(0x9E3779B9, buf.data(), n))
        << impl.name << " at " << n;
  }
  // Upper limits are exclusive and an open-ended one is SIZE_MAX, so SIZE_MAX - 1 is the largest
  // length that an open-ended implementation still accepts.
  EXPECT_EQ(&internal::Crc32cBest(), &internal::Crc32cBestFor(SIZE_MAX - 1));
}

// The loop entry point takes one implementation for every short length;
// it must be the one Update would take there, and agree with the
// reference on both sides of kSmall.
TEST(Crc32c, SmallPathIsTheBestForEveryShortLengthAndMatchesReference) {
  for (size_t n = 1; n < Crc32c::kSmall; ++n) {
    // The constructor stores the function chosen for length 0 and uses it for all lengths below
    // kSmall. A new switch point below 256 would make this fail.
    ASSERT_EQ(internal::Crc32cExtendFor(n), internal::Crc32cExtendFor(0)) << n;
  }
  const Crc32c c;
  auto buf = RandomBytes(70000, 5);
  // 255 goes through the stored pointer and 256 through the dispatch table; 767 and 768 lie on
  // either side of the four-lane folding's upper limit.
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, Crc32c::kSmall - 1, Crc32c::kSmall,
                   size_t{767}, size_t{768}, size_t{8193}, buf.size()}) {
    ASSERT_EQ(c.Extend(0x12345678, std::span(AsBytes(buf).data(), n)),
              BitwiseCrc32c(0x12345678, buf.data(), n))
        << n;
  }
}

TEST(Digest, Behaviour) {
  const Table* t = MakeTable(Castagnoli);
  auto d = NewDigest(0, t);
  EXPECT_EQ(d->BlockSize(), 1);
  EXPECT_EQ(d->Size(), 4);

  auto digits = Bytes("123456789");
  auto n = d->Write(AsBytes(digits));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, digits.size());
  EXPECT_EQ(d->Sum32(), 0xE3069283u);

  using B = std::byte;
  EXPECT_EQ(d->Sum({}), (std::vector<B>{B{0xE3}, B{0x06}, B{0x92}, B{0x83}}));
  // Bytes already in the vector must stay in front of the four appended ones.
  EXPECT_EQ(d->Sum({B{0x01}}), (std::vector<B>{B{0x01}, B{0xE3}, B{0x06}, B{0x92}, B{0x83}}));
  EXPECT_EQ(d->Sum32(), 0xE3069283u) << "Sum must not change the value";

  auto empty = d->Write({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(d->Sum32(), 0xE3069283u);
}

TEST(Digest, ChainsAcrossDigests) {
  const Table* t = MakeTable(Castagnoli);
  auto first = NewDigest(0, t);
  ASSERT_TRUE(first->Write(AsBytes(Bytes("1234"))).has_value());
  EXPECT_EQ(first->Sum32(), 0xF63AF4EEu);
  // The finished value of the first digest is all the state the second needs, so the result equals
  // one pass over all nine digits.
  auto second = NewDigest(first->Sum32(), t);
  ASSERT_TRUE(second->Write(AsBytes(Bytes("56789"))).has_value());
  EXPECT_EQ(second->Sum32(), 0xE3069283u);
}

TEST(Digest, StartsFromPrevAndResetsToZero) {
  // A nonzero start is needed here to tell a reset to 0 from a return to the starting value.
  auto d = NewDigest(0x12345678, MakeTable(Castagnoli));
  EXPECT_EQ(d->Sum32(), 0x12345678u);
  d->Reset();
  EXPECT_EQ(d->Sum32(), 0u);
}

TEST(CrcInit, RunsOnce) {
  init();
  init();
  const auto& steps = platform::startup::CompletedSteps();
  // The flag in init lasts for the whole process, so the count is 1 even if init had already run
  // before this test.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "crc"), 1);
}

}  // namespace
}  // namespace crc
