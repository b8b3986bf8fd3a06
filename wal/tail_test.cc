#include "wal/tail.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "pkg/crc/crc.h"
#include "platform/io.h"
#include "wal/encoder.h"
#include "wal/testing/segments.h"
#include "wal/wal.h"

namespace wal {
namespace {

using platform::Error;
using testing::Bytes;
using testing::Cat;
using testing::Cut;
using testing::FrameA;
using testing::FrameB;
using testing::Hex;

constexpr uint32_t kChainAB = 0xE2A22936;

Bytes Checksum(uint32_t crc) {
  walpb::Record rec;
  rec.Type = checksumType;
  rec.Crc = crc;
  Bytes out;
  encoder::appendFrame(out, rec);
  return out;
}

scanResult Judge(const Bytes& seg) {
  platform::MemoryReader r(seg);
  decoder d(r);
  memoryBytes bytes(seg);
  return judgeTail(scanSegment(d), static_cast<int64_t>(seg.size()), bytes);
}

Bytes Garbage(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::byte>(gen());
  return out;
}

class TailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init(); }
};

TEST_F(TailTest, Table) {
  const Bytes ab = Cat({FrameA(), FrameB()});
  const testing::Built five = testing::Records(5);
  Bytes abc = ab;
  encoder(kChainAB).appendRecord(abc, 1, Hex("63 63"));
  auto flipped = [](Bytes b, size_t at, uint64_t mask) {
    testing::XorLength(b, at, mask);
    return b;
  };
  // A fresh segment's first checksum record carries 0, which every chain
  // takes: only the frames behind it can show that its length lies.
  Bytes restarted = Checksum(0);
  const size_t chk = restarted.size();
  restarted.insert(restarted.end(), ab.begin(), ab.end());
  // A frame of 32 bytes chained behind A.
  Bytes after32;
  encoder(0xC1D04330).appendRecord(after32, 1, Bytes(22, std::byte{0x70}));
  // A data record with an empty payload, chained from 0.
  const Bytes emptyData = testing::Frame(Hex("08 01 10 00 1A 00"));
  // A, then a record that begins with an unknown group, then C and D.
  Bytes grouped = FrameA();
  uint32_t chain = crc::Update(0xC1D04330, crc::MakeTable(crc::Castagnoli), Hex("67"));
  {
    walpb::Record g;
    g.Type = 1;
    g.Crc = chain;
    g.Data = Hex("67");
    auto body = g.Marshal();
    grouped = Cat({grouped, testing::Frame(Cat({Hex("23 24"), *body}))});
  }
  const size_t groupedC = grouped.size();
  walpb::Record chkA;
  chkA.Type = checksumType;
  chkA.Crc = 0xC1D04330;
  const Bytes groupedChk = testing::Frame(Cat({Hex("23 24"), *chkA.Marshal()}));
  encoder tail(chain);
  tail.appendRecord(grouped, 1, Hex("63"));
  tail.appendRecord(grouped, 1, Hex("64"));
  // Garbage whose first 8 bytes announce far more than there is.
  Bytes garbage = Garbage(300, 7);
  garbage[7] = std::byte{0x10};

  const Error torn = platform::ErrUnexpectedEndOfInput;
  struct Case {
    const char* what;
    Bytes seg;
    Error err;
    int64_t n;
    int64_t records;
    std::optional<int64_t> zeroTail = {};
    std::optional<int64_t> foundAt = {};
  };
  const std::vector<Case> cases = {
      // Zero tails: a cut, whatever the chain value.
      {"8 zero bytes", Cat({ab, Bytes(8)}), torn, 38, 2, 8},
      {"9 zero bytes", Cat({ab, Bytes(9)}), torn, 38, 2, 9},
      {"4096 zero bytes", Cat({ab, Bytes(4096)}), torn, 38, 2, 4096},
      {"only zero bytes", Bytes(64), torn, 0, 0, 64},
      {"only zero bytes, not a whole number of frames", Bytes(21), torn, 0, 0, 21},
      {"zero bytes behind a checksum record of 0", Cat({Checksum(0), Bytes(24)}), torn,
       static_cast<int64_t>(chk), 1, 24},
      {"fewer than 8 zero bytes are a torn prefix", Cat({ab, Bytes(7)}), torn, 38, 2},
      // Zero bytes followed by another byte stay damage.
      {"zeros then a byte, chain not 0", Cat({ab, Bytes(40), Hex("01")}), walpb::ErrCRCMismatch, 38,
       2},
      {"zeros then a byte, chain 0",
       Cat({Bytes(40), Hex("01")}),
       errBytesBehindZeros,
       0,
       0,
       {},
       40},
      {"zeros then a byte in the last prefix",
       Cat({Bytes(16), Hex("00 00 05")}),
       errBytesBehindZeros,
       0,
       0,
       {},
       18},
      // Torn tails that stay torn.
      {"torn body", Cut(abc, 45), torn, 38, 2},
      {"torn body of a long frame", Cut(five.bytes, five.starts[4] + 20), torn,
       static_cast<int64_t>(five.starts[4]), 4},
      {"garbage behind the last frame", Cat({ab, garbage}), torn, 38, 2},
      {"a short length with zero bytes behind it",
       Cat({ab, Hex("05 00 00 00 00 00 00 00"), Bytes(3)}), torn, 38, 2},
      // A length that runs over what was committed behind it.
      {"last frame's length too long",
       flipped(abc, 38, uint64_t{1} << 40),
       errRecordBehindLength,
       38,
       2,
       {},
       46},
      {"middle frame's length too long",
       flipped(five.bytes, five.starts[2], 0x80),
       errRecordBehindLength,
       static_cast<int64_t>(five.starts[2]),
       2,
       {},
       static_cast<int64_t>(five.starts[2] + 8)},
      {"long length, torn frame behind",
       Cut(flipped(abc, 19, 0x40), 50),
       errRecordBehindLength,
       19,
       1,
       {},
       27},
      {"checksum record of 0 with a long length",
       flipped(restarted, 0, uint64_t{1} << 56),
       errRecordBehindLength,
       0,
       0,
       {},
       8},
      // A length too short by the empty payload's field: the record still
      // passes, and the scan stops inside the frame after it.
      {"a length too short",
       flipped(Cat({emptyData, FrameA()}), 0, 2),
       errRecordBehindLength,
       12,
       1,
       {},
       20},
      // Two bytes too many take "20 00" from the next prefix: an unknown
      // field, so the record passes, and the scan stops 2 bytes into the
      // next frame.
      {"a length a little too long",
       flipped(Cat({FrameA(), after32}), 0, 0x0B ^ 0x0D),
       errFrameBehindLength,
       21,
       1,
       {},
       19},
      {"a frame behind continues the chain",
       flipped(Cat({FrameA(), groupedChk, FrameB()}), 19, 0x80),
       errFrameBehindLength,
       19,
       1,
       {},
       static_cast<int64_t>(19 + groupedChk.size())},
      // A record the store does not write (an unknown group first) hides
      // itself from the look behind its length; the two frames behind it
      // still chain.
      {"two frames behind chain",
       flipped(grouped, 19, uint64_t{1} << 33),
       errFramesBehindLength,
       19,
       1,
       {},
       static_cast<int64_t>(groupedC)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const scanResult s = Judge(c.seg);
    EXPECT_EQ(s.err, c.err) << s.err;
    EXPECT_EQ(s.n, c.n);
    EXPECT_EQ(s.records, c.records);
    EXPECT_EQ(s.zeroTail, c.zeroTail);
    EXPECT_EQ(s.foundAt, c.foundAt);
    EXPECT_EQ(isTornTail(s, static_cast<int64_t>(c.seg.size())), c.err == torn);
  }
}

// Valid segments of records chained by the encoder, one length prefix
// changed (one bit, a small step or any value): a torn tail, if that is the
// verdict, never reaches into a frame that was built, but the changed one
// when it was the last.
TEST_F(TailTest, ChangedLengthNeverCutsCommittedFrames) {
  std::mt19937_64 gen(15);
  int torn = 0, damage = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes seg;
    std::vector<size_t> starts;
    const bool restart = gen() % 4 == 0;
    encoder enc(restart ? static_cast<uint32_t>(gen()) : 0);
    if (restart) {
      starts.push_back(seg.size());
      enc.appendChecksum(seg);
    }
    for (int i = 0, n = 1 + static_cast<int>(gen() % 24); i < n; ++i) {
      Bytes payload(gen() % 48);
      for (auto& b : payload) b = static_cast<std::byte>(gen());
      starts.push_back(seg.size());
      enc.appendRecord(seg, 1, payload);
    }
    const size_t complete = seg.size();
    const size_t k = gen() % starts.size();
    uint64_t mask = 0;
    switch (gen() % 3) {
      case 0: mask = uint64_t{1} << (gen() % 63); break;
      case 1: {
        uint64_t len = 0;
        std::memcpy(&len, &seg[starts[k]], 8);
        mask = len ^ (len + 1 + gen() % 16);
        break;
      }
      default: mask = gen() & ~(uint64_t{1} << 63); break;
    }
    testing::XorLength(seg, starts[k], mask == 0 ? 1 : mask);
    switch (gen() % 3) {
      case 0: {  // a torn frame behind
        Bytes more;
        enc.appendRecord(more, 1, Garbage(1 + gen() % 40, static_cast<unsigned>(gen())));
        seg.insert(seg.end(), more.begin(),
                   more.begin() + 1 + static_cast<long>(gen() % (more.size() - 1)));
        break;
      }
      case 1: seg.resize(seg.size() + gen() % 200); break;  // zero bytes
      default: break;
    }
    SCOPED_TRACE(fmt::format("round {}", round));
    const scanResult s = Judge(seg);
    if (!isTornTail(s, static_cast<int64_t>(seg.size()))) {
      ++damage;
      continue;
    }
    ++torn;
    const size_t last = starts.back();
    EXPECT_GE(static_cast<size_t>(s.n), starts[k] == last ? last : complete)
        << s.err << ", frame " << k << " of " << starts.size() << ", mask " << mask;
  }
  // Both verdicts occur: a changed last length is often still a torn tail.
  EXPECT_GT(torn, 0);
  EXPECT_GT(damage, 0);
}

// What judgeTail reads fails: the scan ends with that failure.
TEST_F(TailTest, ReadFailureEndsTheScan) {
  class failing final : public byteSource {
   public:
    platform::Result<size_t> ReadAt(int64_t /*offset*/, std::span<std::byte> /*dst*/) override {
      return platform::Fail(Error::FromErrno("read", EIO));
    }
  } src;
  for (const Bytes& seg : {Cat({FrameA(), Bytes(8)}), Cat({FrameA(), Hex("FF 00 00 00 00 00 00 "
                                                                         "00 01")})}) {
    platform::MemoryReader r(seg);
    decoder d(r);
    const scanResult s = judgeTail(scanSegment(d), static_cast<int64_t>(seg.size()), src);
    EXPECT_EQ(s.err.sys_errno(), EIO);
    EXPECT_EQ(s.n, 19);
  }
}

}  // namespace
}  // namespace wal
