#include "recovery/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault_fs.h"
#include "recovery/plan.h"
#include "recovery/testing/scan_agree.h"
#include "wal/encoder.h"
#include "wal/testing/sanitizers.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace wal {
namespace {

using platform::FsOp;
using testing::Bytes;
using testing::Cat;
using testing::Chk;
using testing::Cut;
using testing::Frame;
using testing::FrameA;
using testing::FrameB;
using testing::Hex;
using testing::kSeg0At1;
using testing::ReadScanDisagreement;
using testing::ScanDisagreement;
using testing::TempDir;
using testing::WriteFile;

class ScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init(); }
};

Bytes Records(const std::vector<size_t>& payloads, uint32_t prev = 0) {
  Bytes out;
  encoder e(prev);
  for (size_t i = 0; i < payloads.size(); ++i) {
    Bytes p(payloads[i]);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::byte>(k * 31 + i);
    e.appendRecord(out, 1 + static_cast<int64_t>(i % 3), p);
  }
  return out;
}

// Every outcome the decoder knows, and the layouts the inline parse must
// hand to the general one.
TEST_F(ScanTest, AgreesWithTheDecoderOnEveryKindOfSegment) {
  const Bytes ab = Cat({FrameA(), FrameB()});
  const Bytes mixed = Records({0, 1, 64, 255, 256, 300, 767, 768, 5000, 70000});
  encoder e;
  Bytes chained;
  e.appendRecord(chained, 1, Hex("61"));
  e.appendChecksum(chained);
  e.appendRecord(chained, 2, Hex("62 63"));
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"clean", ab},
      {"mixed payload sizes", mixed},
      {"negative length", Cat({FrameA(), Hex("ff ff ff ff ff ff ff ff 08 01")})},
      {"length 2^62", Cat({FrameA(), Hex("00 00 00 00 00 00 00 40 08 01 10")})},
      {"zero frame behind", Cat({ab, Bytes(8)})},
      {"stray bytes", Cat({ab, Hex("01 02 03")})},
      {"wrong wire type", Cat({FrameA(), Frame(Hex("09 01 00 00 00 00 00 00 00"))})},
      {"illegal wire type", Cat({FrameA(), Frame(Hex("0f"))})},
      {"unknown varint field", Frame(Hex("08 01 10 00 20 05"))},
      {"unknown field before payload", Frame(Hex("08 01 10 8f b3 f5 d3 0e 20 05 1a 01 61"))},
      {"group", Frame(Hex("08 01 10 00 2b 08 01 2c"))},
      {"unterminated group", Frame(Hex("08 01 10 00 2b 08 01"))},
      {"fields reversed", Frame(Hex("1a 01 61 10 b0 86 c1 8e 0c 08 01"))},
      {"long type varint", Frame(Hex("08 81 80 80 80 80 80 80 80 80 00 10 00"))},
      {"negative type", Frame(Hex("08 ff ff ff ff ff ff ff ff ff 01 10 00"))},
      {"long crc varint", Frame(Hex("08 01 10 b0 86 c1 8e 8c 80 00 1a 01 61"))},
      {"payload twice", Frame(Hex("08 01 10 b0 86 c1 8e 0c 1a 01 62 1a 01 61"))},
      {"payload overruns body", Frame(Hex("08 01 10 00 1a 05 61"))},
      {"negative payload length", Frame(Hex("08 01 10 00 1a ff ff ff ff ff ff ff ff ff 01"))},
      {"empty payload", Frame(Hex("08 01 10 00 1a 00"))},
      {"no crc", Frame(Hex("08 01"))},
      {"empty body", Frame({})},
      {"checksum chain", chained},
      {"checksum first in a fresh chain", Cat({Chk(0xdeadbeef), Records({3}, 0xdeadbeef)})},
      {"checksum record that breaks the chain", Cat({FrameA(), Chk(0x12345678), FrameB()})},
      {"checksum with payload", Cat({FrameA(), Frame(Hex("08 04 10 b0 86 c1 8e 0c 1a 01 61"))})},
  };
  // Read into a buffer of 16 bytes, nearly every frame lies across its end.
  const auto both = [](const Bytes& b) {
    std::string d = ScanDisagreement(b);
    return d.empty() ? ReadScanDisagreement(b, 16) : d;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(both(c.bytes), "") << c.name;
    // Torn anywhere, and every byte flipped: lengths, keys, varints,
    // payloads and stored CRCs.
    for (size_t n = 0; n < c.bytes.size() && n < 200; ++n) {
      EXPECT_EQ(both(Cut(c.bytes, n)), "") << c.name << " cut to " << n;
      for (uint8_t flip : {0x01, 0x80, 0xff}) {
        Bytes b = c.bytes;
        b[n] ^= std::byte{flip};
        ASSERT_EQ(both(b), "") << c.name << " byte " << n << " ^ " << int{flip};
      }
    }
  }
}

// Plans of the same directory with the file mapped and read: the same
// verdict, sizes and messages.
TEST_F(ScanTest, MappedAndReadPlansAreTheSame) {
  const Bytes big = Records(std::vector<size_t>(40, 65536));
  Bytes huge = Records({3u << 20, 10, (3u << 20) + 17});  // payloads over a mapping step
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"clean", big},
      {"torn", Cut(big, big.size() - 1000)},
      {"damaged",
       [&] {
         Bytes b = big;
         b[b.size() / 2] ^= std::byte{1};
         return b;
       }()},
      {"payloads over a mapping step", huge},
      {"payload over a step damaged",
       [&] {
         Bytes b = huge;
         b[2u << 20] ^= std::byte{4};
         return b;
       }()},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / kSeg0At1, c.bytes);
    repairPlan plans[2];
    for (int mapped = 0; mapped < 2; ++mapped) {
      platform::FaultFileSystem fs(platform::PosixFileSystem());
      fs.AllowMapping(mapped == 1);
      plans[mapped] = planRepair(dir.path(), fs, planMode::inspect);
      // Mapped (the file just written is in the page cache), the scan
      // reads nothing; what the rules after a torn scan read comes after
      // the mapping. Nothing maps an empty file.
      const auto& calls = fs.calls();
      const auto firstRead = std::find_if(
          calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("read "); });
      const auto map = std::find_if(calls.begin(), calls.end(),
                                    [](const std::string& c) { return c.starts_with("map "); });
      if (mapped == 1 && !c.bytes.empty()) {
        EXPECT_NE(map, calls.end());
        EXPECT_TRUE(firstRead == calls.end() || firstRead > map);
      } else {
        EXPECT_EQ(map, calls.end());
        EXPECT_EQ(firstRead != calls.end(), !c.bytes.empty());
      }
    }
    EXPECT_EQ(plans[0].action, plans[1].action);
    EXPECT_EQ(plans[0].keep, plans[1].keep);
    EXPECT_EQ(plans[0].records, plans[1].records);
    EXPECT_EQ(plans[0].stopOffset, plans[1].stopOffset);
    EXPECT_EQ(plans[0].stopLength, plans[1].stopLength);
    EXPECT_EQ(plans[0].errors, plans[1].errors);
    EXPECT_EQ(plans[0].cleanNotice, plans[1].cleanNotice);
  }
}

// The mapped scan agrees frame by frame too, on payloads the short CRC
// path, Update's dispatch and the stepwise sum over many MiB each take.
TEST_F(ScanTest, MappedScanAgreesWithTheDecoder) {
  TempDir dir;
  const auto mappedScan = [&](std::span<const std::byte> bytes, const frameVisitor& v) {
    WriteFile(dir / kSeg0At1, Bytes(bytes.begin(), bytes.end()));
    auto f = platform::PosixFileSystem().OpenReadOnly(dir / kSeg0At1);
    EXPECT_TRUE(f.has_value());
    auto s = scanMapped(**f, static_cast<int64_t>(bytes.size()), v);
    EXPECT_TRUE(s.has_value());
    return s.value_or(scanResult{});
  };
  Bytes b = Records({64, 1024, 3u << 20, 65536, (5u << 20) + 3, 64});
  EXPECT_EQ(ScanDisagreement(b, mappedScan), "");
  b[(3u << 20) + 100] ^= std::byte{1};
  EXPECT_EQ(ScanDisagreement(b, mappedScan), "");
  EXPECT_EQ(ScanDisagreement(Cut(b, b.size() - 5), mappedScan), "");
}

// Read into buffers smaller than a frame header, than one frame and the
// size the tools use: frames across the buffer's end, frames larger than
// it, damage in a payload larger than it, a torn end.
TEST_F(ScanTest, ReadScanAgreesWithTheDecoderWhateverItsBuffer) {
  encoder e;
  Bytes chained;
  for (size_t n : {size_t{64}, size_t{1024}, size_t{3} << 20, size_t{65536}, size_t{0}, size_t{255},
                   size_t{256}, size_t{64}, SIZE_MAX, size_t{300}, size_t{70000}, size_t{10}}) {
    if (n == SIZE_MAX) {
      e.appendChecksum(chained);
      continue;
    }
    Bytes p(n);
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<std::byte>(k * 7 + n);
    e.appendRecord(chained, 2, p);
  }
  Bytes damaged = chained;
  damaged[(3u << 20) / 2] ^= std::byte{1};
  const Bytes cases[] = {chained, damaged, Cut(chained, chained.size() - 5), Cut(chained, 2000)};
  for (size_t buffer : {size_t{1}, size_t{100}, size_t{4096}, readBufferSize}) {
    for (const Bytes& b : cases) {
      EXPECT_EQ(ReadScanDisagreement(b, buffer), "") << buffer << " " << b.size();
    }
  }
}

// A frame that lies within the size given but is longer than the process
// can allocate: read into a buffer, it ends the scan as the decoder ends
// it, with errFrameTooLarge at that frame.
TEST_F(ScanTest, ReadScanOfAFrameTooLargeToHoldEndsTheScan) {
#ifdef VORL_ASAN
  GTEST_SKIP() << "the sanitizer's allocator reports the request instead of failing it";
#else
  const Bytes head = Cat({FrameA(), Hex("00 00 00 00 00 00 00 20 08 01 10")});
  memoryBytes src(head);
  const int64_t size = int64_t{1} << 62;  // what the source claims to hold
  const scanResult s = scanRead(src, size);
  EXPECT_EQ(s.err, errFrameTooLarge);
  EXPECT_EQ(s.n, static_cast<int64_t>(FrameA().size()));
  EXPECT_EQ(s.records, 1);
  EXPECT_EQ(s.stopLength, int64_t{1} << 61);
#endif
}

Bytes ManyFrames() { return Records(std::vector<size_t>(24 << 10, 1000)); }  // ~24 MiB

// Another process truncates the segment while it is mapped: no crash, the
// scan ends at the frame whose bytes went missing.
TEST_F(ScanTest, SegmentTruncatedDuringTheScanEndsIt) {
  TempDir dir;
  const Bytes seg = ManyFrames();
  WriteFile(dir / kSeg0At1, seg);
  auto f = platform::PosixFileSystem().OpenReadOnly(dir / kSeg0At1);
  ASSERT_TRUE(f.has_value());
  const int64_t cut = static_cast<int64_t>(seg.size() / 3);
  int64_t frames = 0;
  const auto s = scanMapped(**f, static_cast<int64_t>(seg.size()), [&](const frameInfo& fi) {
    if (++frames == 100) {
      ASSERT_EQ(::truncate((dir / kSeg0At1).c_str(), cut), 0);
    }
    EXPECT_LT(fi.offset, cut);
  });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->err, errSegmentShrank);
  EXPECT_LE(s->n, cut);
  EXPECT_GT(s->n + 8 + 1010, cut);  // the frame that reaches past the new end
  EXPECT_EQ(s->records, frames);
}

// The same from a second thread, at whatever point the scan has reached.
TEST_F(ScanTest, SegmentTruncatedByAnotherThreadEndsTheScan) {
  TempDir dir;
  const Bytes seg = ManyFrames();
  for (int round = 0; round < 5; ++round) {
    WriteFile(dir / kSeg0At1, seg);
    auto f = platform::PosixFileSystem().OpenReadOnly(dir / kSeg0At1);
    ASSERT_TRUE(f.has_value());
    std::atomic<bool> started{false};
    std::thread cutter([&] {
      while (!started.load()) std::this_thread::yield();
      EXPECT_EQ(::truncate((dir / kSeg0At1).c_str(), 4096), 0);
    });
    const auto s = scanMapped(**f, static_cast<int64_t>(seg.size()),
                              [&](const frameInfo&) { started.store(true); });
    cutter.join();
    ASSERT_TRUE(s.has_value());
    // Mostly it ends early; a scan quick enough to finish first is clean.
    if (s->err != platform::ErrEndOfInput) {
      EXPECT_EQ(s->err, errSegmentShrank);
      EXPECT_LE(s->n, static_cast<int64_t>(seg.size()));
    }
  }
}

// Through the plan: a file that shrinks before the mapping is made is
// refused as a segment that changed while it was read (run again), not as
// one the disk failed to give; one that grows is scanned to the size taken.
TEST_F(ScanTest, PlanRefusesASegmentThatShrinksAndScansTheTakenSizeOfOneThatGrows) {
  TempDir dir;
  const Bytes seg = Records(std::vector<size_t>(2000, 3000));
  {
    WriteFile(dir / kSeg0At1, seg);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    fs.AllowMapping();
    fs.Before(FsOp::kMap, kSeg0At1, 1,
              [&] { ASSERT_EQ(::truncate((dir / kSeg0At1).c_str(), 10000), 0); });
    const repairPlan p = planRepair(dir.path(), fs, planMode::inspect);
    EXPECT_EQ(p.action, verdict::refuse);
    EXPECT_EQ(p.why, refusal::changed);
    EXPECT_EQ(p.err, errSegmentShrank);
    EXPECT_EQ(p.errors, (std::vector<std::string>{fmt::format(
                            "could not repair {0}, it changed while it was read (size {1}, now "
                            "10000); nothing was changed: {0} changed while it was read: run again",
                            dir / kSeg0At1, seg.size())}));
  }
  {
    WriteFile(dir / kSeg0At1, seg);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    fs.AllowMapping();
    fs.Before(FsOp::kMap, kSeg0At1, 1, [&] { testing::AppendFile(dir / kSeg0At1, Bytes(100000)); });
    const repairPlan p = planRepair(dir.path(), fs, planMode::inspect);
    EXPECT_EQ(p.action, verdict::clean);
    EXPECT_EQ(p.size, static_cast<int64_t>(seg.size()));
    EXPECT_EQ(p.records, 2000);
  }
}

// A file that records the drops a scan makes through it.
class dropRecorder final : public platform::ForwardingReadFile {
 public:
  using ForwardingReadFile::ForwardingReadFile;
  platform::Error DropPages(platform::Mapping& m, size_t from, size_t len) override {
    drops.emplace_back(from, len);
    return ForwardingReadFile::DropPages(m, from, len);
  }

  std::vector<std::pair<size_t, size_t>> drops;
};

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A 64 MiB segment as it was just written (in the page cache) is mapped,
// and its pages go in whole 2 MiB units on 2 MiB boundaries, each unit at
// most once, on this thread alone: at most 32 drops. Payloads of many MiB
// are summed up to each boundary. A drop that fails changes nothing.
TEST_F(ScanTest, AMappedScanDropsEach2MiBOnceOnItsBoundary) {
  constexpr size_t kUnit = platform::Mapping::kDropStep;
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"1 KiB frames", Records(std::vector<size_t>(64 << 10, 1000))},
      {"5 MiB payloads", Records(std::vector<size_t>(12, 5u << 20))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.bytes.size(), size_t{64} << 20);
    ASSERT_GT(c.bytes.size(), size_t{60} << 20);
    TempDir dir;
    WriteFile(dir / kSeg0At1, c.bytes);
    const auto size = static_cast<int64_t>(c.bytes.size());
    auto opened = platform::PosixFileSystem().OpenReadOnly(dir / kSeg0At1);
    ASSERT_TRUE(opened.has_value());
    dropRecorder f(std::move(*opened));
    ASSERT_TRUE(mostlyCached(f, size));
    const int threads = Threads();
    int during = 0;
    const scanResult seen = scanFileBytes(
        f, size, [&](const frameInfo&) { during = std::max(during, Threads()); }, readWay::asHeld);
    EXPECT_EQ(during, threads);
    f.drops.clear();
    const scanResult s = scanFileBytes(f, size, {}, readWay::asHeld);
    EXPECT_EQ(s.err, platform::ErrEndOfInput);
    EXPECT_EQ(s.records, seen.records);
    EXPECT_GE(f.drops.size(), 16U);
    EXPECT_LE(f.drops.size(), 32U);
    size_t next = 0;
    for (const auto& [from, len] : f.drops) {
      EXPECT_EQ(from, next);
      EXPECT_EQ(from % kUnit, 0U);
      EXPECT_EQ(len % kUnit, 0U);
      EXPECT_GE(len, kUnit);
      next = from + len;
    }
    // The same through the file-system seam, and with every drop failing.
    for (bool fail : {false, true}) {
      platform::FaultFileSystem fs(platform::PosixFileSystem());
      fs.AllowMapping();
      if (fail) {
        for (int k = 1; k <= 32; ++k) fs.FailOn(FsOp::kDrop, kSeg0At1, k);
      }
      auto g = fs.OpenReadOnly(dir / kSeg0At1);
      ASSERT_TRUE(g.has_value());
      const scanResult t = scanFileBytes(**g, size, {}, readWay::asHeld);
      EXPECT_EQ(fs.CallsOf(FsOp::kMap).size(), 1U);
      EXPECT_LE(fs.CallsOf(FsOp::kDrop).size(), 32U);
      EXPECT_EQ(fs.CallsOf(FsOp::kDrop).size(), f.drops.size());
      EXPECT_EQ(t.err, platform::ErrEndOfInput);
      EXPECT_EQ(t.records, s.records);
      EXPECT_EQ(t.chain, s.chain);
    }
  }
}

// Another process truncates the segment between two reads of the scan, on
// either path: never a verdict on the bytes, but a segment that changed
// while it was read (run again); a read that fails: that error, at the
// frame it was for.
TEST_F(ScanTest, ASegmentThatShrinksOrFailsDuringEitherPathIsRefused) {
  TempDir dir;
  const Bytes seg = ManyFrames();
  const int64_t cut = static_cast<int64_t>(seg.size() / 3);
  const platform::Error eio = platform::Error::FromErrno("read x", EIO);
  const auto shrink = [&] { ASSERT_EQ(::truncate((dir / kSeg0At1).c_str(), cut), 0); };
  const struct {
    const char* name;
    bool mapped;
    FsOp op;  // the call before which the file is cut, or that fails
    bool fails;
  } cases[] = {
      {"mapped, cut", true, FsOp::kDrop, false},
      {"read, cut", false, FsOp::kRead, false},
      {"read, failing", false, FsOp::kRead, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / kSeg0At1, seg);
    platform::FaultFileSystem fs(platform::PosixFileSystem());
    fs.AllowMapping(c.mapped);
    if (c.fails) {
      fs.FailOn(c.op, kSeg0At1, 2, eio);
    } else {
      fs.Before(c.op, kSeg0At1, 2, shrink);
    }
    const repairPlan p = planRepair(dir.path(), fs, planMode::inspect);
    EXPECT_EQ(fs.CallsOf(FsOp::kMap).size(), c.mapped ? 1U : 0U);
    EXPECT_EQ(p.action, verdict::refuse);
    ASSERT_FALSE(p.errors.empty());
    if (c.fails) {
      EXPECT_EQ(p.why, refusal::unreadable);
      EXPECT_EQ(p.err, eio);
    } else {
      EXPECT_EQ(p.why, refusal::changed);
      EXPECT_EQ(p.errors[0],
                fmt::format("could not repair {0}, it changed while it was read (size {1}, now "
                            "{2}); nothing was changed: {0} changed while it was read: run again",
                            dir / kSeg0At1, seg.size(), cut));
    }
  }
}

}  // namespace
}  // namespace wal
