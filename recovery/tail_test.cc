#include "recovery/tail.h"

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
using testing::Chk;
using testing::Cut;
using testing::FrameA;
using testing::FrameB;
using testing::Hex;
using testing::kChainA;
using testing::kChainAB;
using testing::Next;
using testing::Poison;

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
  const Bytes abc = Cat({ab, Next(kChainAB, Hex("63 63"))});
  auto flipped = [](Bytes b, size_t at, uint64_t mask) {
    testing::XorLength(b, at, mask);
    return b;
  };
  // A fresh segment's first checksum record carries 0, which every chain
  // takes: only the frames behind it can show that its length lies.
  Bytes restarted = Chk(0);
  const size_t chk = restarted.size();
  restarted.insert(restarted.end(), ab.begin(), ab.end());
  // A frame of 32 bytes chained behind A.
  const Bytes after32 = Next(kChainA, Bytes(22, std::byte{0x70}));
  // A data record with an empty payload, chained from 0.
  const Bytes emptyData = testing::Frame(Hex("08 01 10 00 1A 00"));
  // A, then a record that begins with an unknown group, then C and D.
  Bytes grouped = FrameA();
  uint32_t chain = crc::Update(kChainA, crc::MakeTable(crc::Castagnoli), Hex("67"));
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
  chkA.Crc = kChainA;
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
      {"zero bytes behind a checksum record of 0", Cat({Chk(0), Bytes(24)}), torn,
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
      {"the largest length, torn", Cat({ab, Hex("EB FF FF FF FF FF FF 7F 08 01")}), torn, 38, 2},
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
       errFrameBehindLength,
       12,
       1,
       {},
       14},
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
      // itself from the look behind its length; the last frame behind it
      // ends exactly at the end.
      {"frames behind run to the end",
       flipped(grouped, 19, uint64_t{1} << 33),
       errFramesBehindLength,
       19,
       1,
       {},
       static_cast<int64_t>(grouped.size() - FrameA().size())},
      // The same two frames with a torn one behind them: they chain, but
      // only among themselves.
      {"two frames behind chain only among themselves",
       Cut(flipped(Cat({grouped, FrameB()}), 19, uint64_t{1} << 33), grouped.size() + 10),
       errChainedInTornFrame,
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

// Data records chained from `chain`, each with `size` seeded payload bytes
// (or the given payloads): the bytes, each frame's offset and then the end,
// and the chain value before each frame and after the last.
struct Log {
  Bytes bytes;
  std::vector<size_t> starts;
  std::vector<uint32_t> chains;
};

Log Chained(const std::vector<Bytes>& payloads, uint32_t chain = 0) {
  Log l;
  encoder enc(chain);
  for (const Bytes& p : payloads) {
    l.starts.push_back(l.bytes.size());
    l.chains.push_back(enc.chain());
    enc.appendRecord(l.bytes, 1, p);
  }
  l.starts.push_back(l.bytes.size());
  l.chains.push_back(enc.chain());
  return l;
}

Log Chained(int count, size_t size, unsigned seed = 1) {
  std::vector<Bytes> payloads;
  payloads.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    payloads.push_back(Garbage(size, seed + static_cast<unsigned>(i)));
  return Chained(payloads);
}

// A payload of about `size` bytes whose frame's first two bytes read as an
// unknown varint field (key 0x20, 0x28, ... 0x78): a length two bytes too
// long in the frame before it still decodes, taking them.
// With `crcKey`, the first byte is 0x10 instead: the key of the Crc, which
// the taken bytes then set in the record before.
Bytes TakenPrefix(size_t size, uint32_t chain, unsigned seed, bool crcKey = false) {
  for (size_t n = size;; ++n) {
    Bytes payload = Garbage(n, seed);
    const Bytes frame = Next(chain, payload);
    const auto key = static_cast<uint8_t>(frame[0]), value = static_cast<uint8_t>(frame[1]);
    const bool unknown = (key & 7) == 0 && key >= 0x20 && key < 0x80;
    if ((crcKey ? key == 0x10 : unknown) && value < 0x80) return payload;
  }
}

Bytes With(Bytes b, size_t at, const Bytes& part) {
  std::copy(part.begin(), part.end(), b.begin() + static_cast<long>(at));
  return b;
}

Bytes Flip(Bytes b, size_t at, uint8_t mask) {
  b.at(at) ^= static_cast<std::byte>(mask);
  return b;
}

// Every rule at every frame size the store writes: small frames, a few KiB
// and 64 KiB, where the bytes a length covers reach far past one window of
// the reads.
TEST_F(TailTest, RulesAtEveryFrameSize) {
  const Error torn = platform::ErrUnexpectedEndOfInput;
  constexpr uint64_t kFar = uint64_t{1} << 40;  // a flipped bit that runs past any end
  for (const size_t size : {size_t{40}, size_t{3000}, size_t{65536}}) {
    SCOPED_TRACE(fmt::format("payloads of {} bytes", size));
    const Log log = Chained(5, size);
    const auto& at = log.starts;
    auto off = [&](size_t i) { return static_cast<int64_t>(at[i]); };
    // A frame torn halfway.
    auto tornAt = [&](const Bytes& b, size_t i) { return Cut(b, at[i] + 8 + size / 2); };
    auto flipped = [](Bytes b, size_t where, uint64_t mask) {
      testing::XorLength(b, where, mask);
      return b;
    };
    // Frame i's length runs past the end and a payload bit of it is flipped:
    // a garbled frame that no corrected length can re-read.
    auto garbled = [&](const Bytes& b, size_t i) {
      return Flip(flipped(b, at[i], kFar), at[i + 1] - 1, 0x10);
    };
    // Frame i's first 16 bytes overwritten, its length still running past
    // the end.
    auto overwritten = [&](const Bytes& b, size_t i) {
      Bytes junk = Garbage(16, 99);
      junk[6] = std::byte{0x01};
      junk[7] = std::byte{0x00};
      return With(b, at[i], junk);
    };
    // A checksum record first, then frames; the checksum record's length
    // 2 too long takes the next frame's first two bytes.
    Bytes restart = Chk(0x1234abcd);
    const size_t chk = restart.size();
    const Log afterChk = Chained({TakenPrefix(size, 0x1234abcd, 5), Garbage(size, 6)}, 0x1234abcd);
    restart = Cat({restart, afterChk.bytes});
    // The same, where the two bytes taken set the checksum record's Crc: the
    // chain the scan keeps is not the one the frame behind continues.
    const Log crcTaken =
        Chained({TakenPrefix(size, 0x1234abcd, 5, true), Garbage(size, 6)}, 0x1234abcd);
    const Bytes restartCrc = Cat({Cut(restart, chk), crcTaken.bytes});
    const Log dataFirst = Chained({Garbage(size, 7), TakenPrefix(size, 0, 8), Garbage(size, 9)});
    // A stored value that holds two chained frames, in the last committed
    // record or in the torn one.
    const Bytes poisoned = Cat({Garbage(size / 3, 3), Poison(), Garbage(size - size / 3, 4)});
    const size_t behindPoison = size - size / 3;  // payload bytes behind it
    const Log poisonLast =
        Chained({Garbage(size, 1), Garbage(size, 2), poisoned, Garbage(size, 4)});
    const Log poisonTorn =
        Chained({Garbage(size, 1), Garbage(size, 2), Garbage(size, 3), poisoned});
    // The last record's Data length one bit too long: the frame holds every
    // byte its length announces, its record ends inside a field. A value
    // ending in a frame then ends exactly at the end of the segment.
    Bytes endsInFrame = Garbage(size, 4);
    const Bytes single = Next(0x5eed, Hex("6f 6e 65"));
    endsInFrame = With(endsInFrame, size - single.size(), single);
    const Log shortData =
        Chained({Garbage(size, 1), Garbage(size, 2), Garbage(size, 3), endsInFrame});
    // The Data length's last byte sits right before the payload; its bit 6
    // is clear at every size here.
    const size_t dataLenAt = shortData.starts[4] - size - 1;

    struct Case {
      const char* what;
      Bytes seg;
      Error err;
      int64_t n;
      int64_t records;
      std::optional<int64_t> foundAt = {};
    };
    const std::vector<Case> cases = {
        {"a torn last frame", tornAt(log.bytes, 4), torn, off(4), 4},
        // Re-framed at a corrected length: the record behind the length of
        // the frame taken for torn is whole and continues the chain.
        {"re-framed: a middle length, a torn frame behind",
         tornAt(flipped(log.bytes, at[1], kFar), 4), errRecordBehindLength, off(1), 1, off(1) + 8},
        // Continues the chain: the last complete frame took two bytes too
        // many, and the frame behind its real end continues the kept chain.
        {"continues the chain: a checksum record 2 bytes too long",
         Cut(flipped(restart, 0, (chk - 8) ^ (chk - 6)), chk + afterChk.starts[1] + 8 + size / 2),
         errFrameBehindLength, static_cast<int64_t>(chk) + 2, 1, static_cast<int64_t>(chk)},
        {"re-framed: a checksum record 2 bytes too long takes a Crc",
         Cut(flipped(restartCrc, 0, (chk - 8) ^ (chk - 6)),
             chk + crcTaken.starts[1] + 8 + size / 2),
         errFrameBehindLength, static_cast<int64_t>(chk) + 2, 1, static_cast<int64_t>(chk)},
        {"continues the chain: a data record 2 bytes too long",
         Cut(flipped(dataFirst.bytes, 0, (dataFirst.starts[1] - 8) ^ (dataFirst.starts[1] - 6)),
             dataFirst.starts[2] + 8 + size / 2),
         errFrameBehindLength, static_cast<int64_t>(dataFirst.starts[1]) + 2, 1,
         static_cast<int64_t>(dataFirst.starts[1])},
        // Tiles to the end: a garbled frame, one intact frame behind it.
        {"tiles to the end: garbled body", garbled(Cut(log.bytes, at[3]), 1), errFramesBehindLength,
         off(1), 1, off(2)},
        {"tiles to the end: 16 bytes over its start", overwritten(Cut(log.bytes, at[3]), 1),
         errFramesBehindLength, off(1), 1, off(2)},
        // Chains among themselves: a garbled frame, two intact frames, a
        // torn one: refused, as its own finding.
        {"chains among themselves", tornAt(garbled(log.bytes, 1), 4), errChainedInTornFrame, off(1),
         1, off(2)},
        {"a poisoned value in the torn frame",
         Cut(poisonTorn.bytes, poisonTorn.starts[4] - behindPoison / 2), errChainedInTornFrame,
         static_cast<int64_t>(poisonTorn.starts[3]), 3,
         static_cast<int64_t>(poisonTorn.starts[4] - behindPoison - Poison().size())},
        // Nothing but the end anchors evidence inside a committed payload.
        {"a poisoned value in the last committed record",
         Cut(poisonLast.bytes, poisonLast.starts[3] + 8 + size / 2), torn,
         static_cast<int64_t>(poisonLast.starts[3]), 3},
        {"a record that ends inside a field, a value ending in a frame",
         Flip(shortData.bytes, dataLenAt, 0x40), torn, static_cast<int64_t>(shortData.starts[3]),
         3},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const scanResult s = Judge(c.seg);
      EXPECT_EQ(s.err, c.err) << s.err;
      EXPECT_EQ(s.n, c.n);
      EXPECT_EQ(s.records, c.records);
      EXPECT_EQ(s.foundAt, c.foundAt);
      EXPECT_EQ(isTornTail(s, static_cast<int64_t>(c.seg.size())), c.err == torn);
    }
  }
}

// A last frame whose final sectors never reached the disk: zero bytes from
// a 512-byte boundary inside it to the end. Torn, whether its length is
// complete (it fails its checksum) or not; zero bytes followed by another
// byte, or zeros that begin at no boundary inside it, stay damage.
TEST_F(TailTest, ZeroSuffix) {
  const Error torn = platform::ErrUnexpectedEndOfInput;
  for (const size_t size : {size_t{40}, size_t{3000}, size_t{65536}}) {
    SCOPED_TRACE(fmt::format("payloads of {} bytes", size));
    // Enough frames that a sector boundary lies inside the last one, past
    // its first bytes.
    int count = 2;
    Log log;
    for (;; ++count) {
      log = Chained(count, size);
      const size_t last = log.starts[static_cast<size_t>(count) - 1];
      if ((last / 512 + 1) * 512 < log.bytes.size() - 4) break;
    }
    const size_t last = log.starts[static_cast<size_t>(count) - 1];
    const size_t end = log.bytes.size();
    // The last boundary inside the frame: in a long frame, several sectors
    // of it reached the disk.
    const size_t z = std::max((last / 512 + 1) * 512, (end - 1) / 512 * 512);
    auto zeroed = [&](size_t from, size_t to) {
      Bytes b = log.bytes;
      std::fill(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to),
                std::byte{0});
      return b;
    };
    struct Case {
      const char* what;
      Bytes seg;
      Error err;
      std::optional<int64_t> zeroSuffix;
    };
    const std::vector<Case> cases = {
        {"complete, zeros from a boundary", zeroed(z, end), torn, z},
        {"complete, zeros from before a boundary", zeroed(z - 3, end), torn, z},
        {"torn, zeros from a boundary", Cut(zeroed(z, end), end - 2), torn, z},
        {"zeros behind the frame too", Cat({zeroed(z, end), Bytes(600)}), torn, z},
        {"zeros, then one other byte",
         Flip(zeroed(z, end), end - 1, 0x01),
         walpb::ErrCRCMismatch,
         {}},
        {"zeros from no boundary inside it", zeroed(z + 1, end), walpb::ErrCRCMismatch, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const scanResult s = Judge(c.seg);
      EXPECT_EQ(s.err, c.err) << s.err;
      EXPECT_EQ(s.n, static_cast<int64_t>(last));
      EXPECT_EQ(s.zeroSuffix, c.zeroSuffix);
      EXPECT_FALSE(s.zeroTail);
      EXPECT_EQ(isTornTail(s, static_cast<int64_t>(c.seg.size())), c.err == torn);
    }
  }
}

// The judgement's cost for the worst shapes: every byte of the tail passes
// through the CRC at most once, however many frames claim it, and no
// offset is parsed as a frame twice.
TEST_F(TailTest, CostIsLinearInTheTail) {
  constexpr size_t kTail = size_t{1} << 20;
  const Bytes kept = Chained(2, 100).bytes;
  // A torn frame's header: its length runs past any end.
  const Bytes tornHead = testing::Frame(Hex("08 01 10 05 1A"));
  Bytes tornPrefix = tornHead;
  testing::XorLength(tornPrefix, 0, uint64_t{1} << 40);
  // n bytes of headers every 21 bytes, each announcing a record whose Data
  // runs to `to` bytes before the end of them (behind it, when negative).
  auto headers = [](size_t n, int64_t to) {
    Bytes b(n, std::byte{0x61});
    const Bytes rec = Hex("08 01 10 81 82 83 84 05 1A");
    for (size_t o = 0; o + 21 <= n; o += 21) {
      for (size_t vl = 1; vl <= 3; ++vl) {
        const uint64_t data =
            static_cast<uint64_t>(static_cast<int64_t>(n - o - 8 - rec.size() - vl) - to);
        if (data >> (7 * vl) != 0 || (vl > 1 && data >> (7 * (vl - 1)) == 0)) continue;
        const uint64_t len = rec.size() + vl + data;
        for (size_t i = 0; i < 8; ++i) b[o + i] = static_cast<std::byte>(len >> (8 * i));
        std::copy(rec.begin(), rec.end(), b.begin() + static_cast<long>(o + 8));
        for (size_t i = 0; i < vl; ++i) {
          b[o + 8 + rec.size() + i] =
              static_cast<std::byte>(((data >> (7 * i)) & 0x7f) | (i + 1 < vl ? 0x80 : 0));
        }
      }
    }
    return b;
  };
  // Small frames that parse but fail their CRC, ending in a torn one.
  Bytes failing;
  while (failing.size() < kTail) {
    walpb::Record r;
    r.Type = 1;
    r.Crc = static_cast<uint32_t>(failing.size() * 2654435761u);
    r.Data = Garbage(12, static_cast<unsigned>(failing.size()));
    encoder::appendFrame(failing, r);
  }
  failing = Cat({failing, Cut(failing, 10)});
  const Error torn = platform::ErrUnexpectedEndOfInput;
  struct Case {
    const char* what;
    Bytes seg;
    Error err;
  };
  const std::vector<Case> cases = {
      {"headers to the end, in a torn frame", Cat({kept, tornPrefix, headers(kTail, 0)}),
       errFramesBehindLength},
      {"headers to just before the end, in a torn frame",
       Cat({kept, tornPrefix, headers(kTail, 1)}), errTooManyFramesInTornFrame},
      {"headers to the end, in the last committed value",
       Cat({Chained({Garbage(50, 1), headers(kTail, -12)}).bytes, Cut(tornHead, 12)}),
       errFramesBehindLength},
      {"headers to before the end, in the last committed value",
       Cat({Chained({Garbage(50, 1), headers(kTail, 30)}).bytes, Cut(tornHead, 12)}), torn},
      {"small frames failing their CRC", Cat({kept, tornPrefix, failing}), torn},
      {"0x08 bytes", Cat({kept, tornPrefix, Bytes(kTail, std::byte{0x08})}), torn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::MemoryReader r(c.seg);
    decoder d(r);
    memoryBytes bytes(c.seg);
    const scanResult scanned = scanSegment(d);
    ASSERT_TRUE(scanned.lastFrame);
    const int64_t tail = static_cast<int64_t>(c.seg.size()) - *scanned.lastFrame;
    tailCost cost;
    const scanResult s = judgeTail(scanned, static_cast<int64_t>(c.seg.size()), bytes, &cost);
    EXPECT_EQ(s.err, c.err) << s.err;
    EXPECT_LE(cost.crcBytes, tail) << s.err;
    EXPECT_LE(cost.candidates, tail / 2) << s.err;
    // The judgement did look: these are not shapes it skips.
    EXPECT_GT(cost.crcBytes + cost.candidates, 0);
  }
}

// Payload sizes of one frame size class, drawn at random.
struct sizeClass {
  const char* name;
  int maxFrames;
  size_t minPayload, spread;
  int rounds;
};
constexpr sizeClass kSizeClasses[] = {
    {"under 256 bytes", 24, 0, 48, 4000},
    {"a few KiB", 6, 1000, 4000, 300},
    {"64 KiB", 3, 60000, 10000, 40},
};

Bytes RandomBytes(std::mt19937_64& gen, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::byte>(gen());
  return b;
}

// Valid segments of records chained by the encoder, one length prefix
// changed (one bit, a small step or any value): a torn tail, if that is the
// verdict, never reaches into a frame that was built, but the changed one
// when it was the last. At every frame size class.
TEST_F(TailTest, ChangedLengthNeverCutsCommittedFrames) {
  std::mt19937_64 gen(15);
  for (const sizeClass& sc : kSizeClasses) {
    SCOPED_TRACE(sc.name);
    int torn = 0, damage = 0;
    for (int round = 0; round < sc.rounds; ++round) {
      Bytes seg;
      std::vector<size_t> starts;
      const bool restart = gen() % 4 == 0;
      encoder enc(restart ? static_cast<uint32_t>(gen()) : 0);
      if (restart) {
        starts.push_back(seg.size());
        enc.appendChecksum(seg);
      }
      for (int i = 0, n = 1 + static_cast<int>(gen() % static_cast<uint64_t>(sc.maxFrames)); i < n;
           ++i) {
        starts.push_back(seg.size());
        enc.appendRecord(seg, 1, RandomBytes(gen, sc.minPayload + gen() % sc.spread));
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
}

// A stored value that holds frames chained among themselves (built from any
// chain value, as a client can) never changes the verdict on a torn tail
// when it lies in a committed record: the cut is at the torn frame. In the
// torn frame itself it may make the tail refused as frames inside it, never
// anything else, and never a cut of a committed frame.
TEST_F(TailTest, PoisonedValueNeverChangesATornVerdict) {
  std::mt19937_64 gen(22);
  int refused = 0;
  for (const sizeClass& sc : kSizeClasses) {
    SCOPED_TRACE(sc.name);
    for (int round = 0; round < sc.rounds / 2; ++round) {
      const int frames = 1 + static_cast<int>(gen() % static_cast<uint64_t>(sc.maxFrames));
      const int poisoned = static_cast<int>(gen() % static_cast<uint64_t>(frames + 1));
      std::vector<Bytes> payloads;
      for (int i = 0; i <= frames; ++i) {
        Bytes p = RandomBytes(gen, sc.minPayload + gen() % sc.spread);
        if (i == poisoned) {
          Bytes poison;
          encoder fake(static_cast<uint32_t>(gen()));
          for (int j = 0, n = 2 + static_cast<int>(gen() % 3); j < n; ++j) {
            fake.appendRecord(poison, 1, RandomBytes(gen, gen() % 40));
          }
          p.insert(p.begin() + static_cast<long>(gen() % (p.size() + 1)), poison.begin(),
                   poison.end());
        }
        payloads.push_back(p);
      }
      // From a fresh chain, or behind a checksum record that restarts it.
      const uint32_t from = gen() % 2 == 0 ? 0 : static_cast<uint32_t>(gen());
      const Bytes head = from == 0 ? Bytes{} : Chk(from);
      const Log l = Chained(payloads, from);
      const Bytes seg = Cat({head, l.bytes});
      // The last frame torn anywhere inside it.
      const size_t tornAt = head.size() + l.starts[static_cast<size_t>(frames)];
      const size_t cut = tornAt + 1 + gen() % (seg.size() - tornAt - 1);
      SCOPED_TRACE(fmt::format("round {}, value in frame {} of {}, cut at {}", round, poisoned,
                               frames + 1, cut));
      const Bytes tornSeg = Cut(seg, cut);
      const scanResult s = Judge(tornSeg);
      if (poisoned == frames && s.err == errChainedInTornFrame) {
        ++refused;
        continue;
      }
      // Where the tear falls exactly behind one of the value's frames, the
      // crash, not the value, made it a frame that ends at the end.
      if (poisoned == frames && s.err == errFramesBehindLength) {
        ASSERT_TRUE(s.foundAt);
        EXPECT_GT(*s.foundAt, static_cast<int64_t>(tornAt));
        memoryBytes bytes(tornSeg);
        auto f = frameAt(bytes, *s.foundAt, static_cast<int64_t>(cut));
        ASSERT_TRUE(f && *f);
        EXPECT_EQ((*f)->end, static_cast<int64_t>(cut));
        continue;
      }
      EXPECT_EQ(s.err, platform::ErrUnexpectedEndOfInput) << s.err;
      EXPECT_EQ(s.n, static_cast<int64_t>(tornAt));
    }
  }
  // A value in the torn frame is refused when the tear falls behind it.
  EXPECT_GT(refused, 0);
}

// The predicate that other readers of a damaged tail share: frames read
// where they lie, and whether two of them chain among themselves.
TEST_F(TailTest, ChainsAmongThemselves) {
  const Bytes poison = Poison();
  const Bytes seg = Cat({FrameA(), FrameB(), poison, Flip(FrameB(), 18, 0x01)});
  memoryBytes bytes(seg);
  const auto size = static_cast<int64_t>(seg.size());
  auto at = [&](int64_t o) {
    auto f = frameAt(bytes, o, size);
    EXPECT_TRUE(f && *f) << o;
    return f && *f ? **f : tailFrame{};
  };
  // The value's two frames, then B with a payload bit flipped.
  const int64_t p1 = 38, p2 = at(p1).end, p3 = at(p2).end;
  ASSERT_EQ(p3, 38 + static_cast<int64_t>(poison.size()));
  struct Case {
    const char* what;
    int64_t first, second;
    bool chains;
  };
  const std::vector<Case> cases = {
      {"A then B", 0, 19, true},
      {"two frames a value holds", p1, p2, true},
      {"B then A: not where it ends", 19, 0, false},
      {"B then a value's frame", 19, p1, false},
      {"a value's frame, then a frame of the log", p2, p3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = chainsAmongThemselves(bytes, at(c.first), at(c.second));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.chains);
  }
  // One payload bit flipped: no longer chained.
  {
    const Bytes flipped = Cat({FrameA(), Flip(FrameB(), 18, 0x01)});
    memoryBytes fb(flipped);
    auto a = frameAt(fb, 0, 38), b = frameAt(fb, 19, 38);
    ASSERT_TRUE(a && *a && b && *b);
    auto r = chainsAmongThemselves(fb, **a, **b);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // No whole frame: inside a prefix, or a length past the end.
  for (int64_t o : {int64_t{1}, int64_t{8}, size - 10}) {
    auto f = frameAt(bytes, o, size);
    ASSERT_TRUE(f);
    EXPECT_FALSE(*f) << o;
  }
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
