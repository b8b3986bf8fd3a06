#include "recovery/salvage.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "pkg/crc/crc.h"
#include "platform/fault_fs.h"
#include "wal/encoder.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace wal {
namespace {

using testing::Bytes;
using testing::TempDir;

class SalvageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init(); }
};

TEST_F(SalvageTest, CrcBetweenKeptValuesIsTheCrcOfTheBytes) {
  std::mt19937 rng(7);
  Bytes b(5000);
  for (auto& x : b) x = static_cast<std::byte>(rng());
  auto crcOf = [&](uint32_t prev, size_t from, size_t to) {
    return crc::Update(prev, crcTable, std::span(b).subspan(from, to - from));
  };
  struct Case {
    size_t from, to;
    uint32_t prev;
  };
  const std::vector<Case> cases = {
      {0, 0, 0x12345678},    {0, 1, 0},     {3, 4, 0xffffffff},
      {0, 5000, 0xdeadbeef}, {255, 257, 1}, {1000, 4999, 0x80000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crcBetween(crcOf(0, 0, c.from), crcOf(0, 0, c.to), c.prev, c.to - c.from),
              crcOf(c.prev, c.from, c.to))
        << c.from << ".." << c.to;
  }
}

// A log of three segments as the store writes it: segment 0 from a chain at
// 0, each later one beginning with a checksum record of the chain so far;
// payloads of 1 to 1500 bytes, so that long Data takes the kept CRCs.
struct frameAt {
  size_t segment;
  int64_t offset;
  int64_t length;
  bool operator<(const frameAt& o) const {
    return std::tie(segment, offset) < std::tie(o.segment, o.offset);
  }
  bool operator==(const frameAt& o) const = default;
};

struct sampleLog {
  std::vector<Bytes> segments;
  std::vector<frameAt> frames;  // every frame, in log order
};

sampleLog Sample() {
  sampleLog log;
  encoder enc;
  const std::vector<size_t> sizes = {1, 700, 20, 1500, 3, 90, 600, 40};
  for (size_t s = 0; s < 3; ++s) {
    Bytes seg;
    if (s > 0) {
      log.frames.push_back({s, 0, 0});
      enc.appendChecksum(seg);
      log.frames.back().length = static_cast<int64_t>(seg.size()) - 8;
    }
    for (size_t k = 0; k < sizes.size(); ++k) {
      Bytes payload(sizes[k]);
      for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::byte>(s * 31 + k * 7 + i);
      }
      const auto at = static_cast<int64_t>(seg.size());
      enc.appendRecord(seg, 1, payload);
      log.frames.push_back({s, at, static_cast<int64_t>(seg.size()) - at - 8});
    }
    log.segments.push_back(std::move(seg));
  }
  return log;
}

const std::vector<std::string> kNames = {"0000000000000000-0000000000000000.wal",
                                         "0000000000000000-0000000000000008.wal",
                                         "0000000000000000-0000000000000010.wal"};

struct outcome {
  std::vector<frameAt> before, after;
  std::vector<salvageDamage> damage;
  salvageReport report;
};

outcome Salvage(const std::vector<Bytes>& segments,
                const std::function<void(platform::FaultFileSystem&)>& rig = {}) {
  TempDir t;
  for (size_t s = 0; s < segments.size(); ++s) testing::WriteFile(t / kNames[s], segments[s]);
  platform::FaultFileSystem fs(platform::PosixFileSystem());
  if (rig) rig(fs);
  auto d = fs.OpenDir(t.path());
  EXPECT_TRUE(d);
  outcome o;
  salvageVisitor v;
  v.frame = [&](size_t seg, const frameInfo& fi, const std::optional<salvageMark>& m) {
    (m ? o.after : o.before).push_back({seg, fi.offset, fi.length});
    if (m) {
      // Each mark names the latest damage before the frame and a chain
      // start at or before it.
      EXPECT_FALSE(o.damage.empty());
      if (!o.damage.empty()) {
        EXPECT_EQ(m->damage, o.damage.back().at);
      }
      EXPECT_LE(std::tie(m->chainStart.segment, m->chainStart.offset), std::tie(seg, fi.offset));
    }
  };
  v.damage = [&](const salvageDamage& dmg) { o.damage.push_back(dmg); };
  o.report =
      salvageLog(**d, t.path(),
                 std::vector<std::string>(kNames.begin(),
                                          kNames.begin() + static_cast<ptrdiff_t>(segments.size())),
                 v);
  return o;
}

TEST_F(SalvageTest, AnIntactLogHasNothingBehindDamage) {
  const sampleLog log = Sample();
  const outcome o = Salvage(log.segments);
  EXPECT_EQ(o.before, log.frames);
  EXPECT_TRUE(o.after.empty());
  EXPECT_TRUE(o.damage.empty());
  EXPECT_EQ(o.report.skipped, 0);
  EXPECT_FALSE(o.report.torn);
}

// Damage at the start, in the middle and at the end of a segment, and
// across two: what is found behind it is exactly the frames that the
// damage left whole, and every byte in between is counted as skipped.
TEST_F(SalvageTest, FindsExactlyTheIntactFramesBehindDamage) {
  const sampleLog log = Sample();
  auto frame = [&](size_t seg, size_t k) {
    size_t n = 0;
    for (const auto& f : log.frames) {
      if (f.segment == seg && n++ == k) return f;
    }
    ADD_FAILURE() << "no frame " << k << " in segment " << seg;
    return frameAt{};
  };
  using Damage = std::function<void(std::vector<Bytes>&)>;
  // One byte of a frame's payload changed: its checksum fails.
  auto payload = [&](size_t seg, size_t k) -> Damage {
    const frameAt f = frame(seg, k);
    return [f](std::vector<Bytes>& s) {
      s[f.segment][static_cast<size_t>(f.offset + 8 + f.length - 1)] ^= std::byte{0x01};
    };
  };
  // Bytes [from, to) of a segment overwritten.
  auto garble = [](size_t seg, int64_t from, int64_t to) -> Damage {
    return [=](std::vector<Bytes>& s) {
      for (int64_t i = from; i < to; ++i) s[seg][static_cast<size_t>(i)] = std::byte{0xa5};
    };
  };
  auto both = [](const Damage& a, const Damage& b) -> Damage {
    return [=](std::vector<Bytes>& s) {
      a(s);
      b(s);
    };
  };
  struct Case {
    const char* what;
    Damage damage;
    std::vector<frameAt> damaged;  // the frames the damage touches, in log order
  };
  const int64_t end0 = static_cast<int64_t>(log.segments[0].size());
  const std::vector<Case> cases = {
      {"the first frame of the log", payload(0, 0), {frame(0, 0)}},
      {"the length of the checksum record that begins a segment", garble(1, 0, 5), {frame(1, 0)}},
      // The record behind it then fails the chain it sets, and is found
      // again as a start of its own.
      {"the Crc of the checksum record that begins a segment", payload(1, 0), {frame(1, 0)}},
      {"the first data record of a segment", payload(1, 1), {frame(1, 1)}},
      {"the middle of a segment", payload(1, 4), {frame(1, 4)}},
      {"a length in the middle of a segment",
       garble(1, frame(1, 4).offset + 2, frame(1, 4).offset + 3),
       {frame(1, 4)}},
      {"the last frame of a segment", payload(1, 8), {frame(1, 8)}},
      // The frame left at the end is confirmed by the next segment's
      // checksum record.
      {"the frame before the last of a segment", payload(1, 7), {frame(1, 7)}},
      {"the last frame of the log", payload(2, 8), {frame(2, 8)}},
      {"across two segments",
       both(garble(0, end0 - 10, end0), garble(1, 0, frame(1, 1).offset + 12)),
       {frame(0, 7), frame(1, 0), frame(1, 1)}},
      {"two places in two segments",
       both(payload(0, 3), payload(2, 5)),
       {frame(0, 3), frame(2, 5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> segs = log.segments;
    c.damage(segs);
    const outcome o = Salvage(segs);
    const std::set<frameAt> damaged(c.damaged.begin(), c.damaged.end());
    std::vector<frameAt> before, after;
    for (const auto& f : log.frames) {
      if (damaged.contains(f)) continue;
      (f < c.damaged.front() ? before : after).push_back(f);
    }
    EXPECT_EQ(o.before, before);
    EXPECT_EQ(o.after, after);
    EXPECT_EQ(o.report.before, static_cast<int64_t>(before.size()));
    EXPECT_EQ(o.report.after, static_cast<int64_t>(after.size()));
    ASSERT_FALSE(o.damage.empty());
    EXPECT_EQ(o.damage.front().at.segment, c.damaged.front().segment);
    // Every byte of the log is in a frame that was read or in a skip.
    int64_t total = 0, read = 0;
    for (const auto& s : segs) total += static_cast<int64_t>(s.size());
    for (const auto& f : o.before) read += 8 + f.length;
    for (const auto& f : o.after) read += 8 + f.length;
    EXPECT_EQ(read + o.report.skipped, total);
  }
}

// A damaged frame whose payload a client filled with frames that chain
// among themselves: the frame is skipped whole and what it holds is never
// taken for the log.
TEST_F(SalvageTest, FramesInsideADamagedFrameAreNotFound) {
  Bytes inner;
  encoder fake(0x1234);
  fake.appendRecord(inner, 1, testing::Hex("66 61 6b 65"));
  fake.appendRecord(inner, 1, testing::Hex("66 61 6b 65 32"));
  inner.push_back(std::byte{0});
  Bytes seg;
  encoder enc;
  enc.appendRecord(seg, 1, testing::Hex("61"));
  const auto damagedAt = static_cast<int64_t>(seg.size());
  enc.appendRecord(seg, 1, inner);
  const auto behind = static_cast<int64_t>(seg.size());
  enc.appendRecord(seg, 1, testing::Hex("62"));
  enc.appendRecord(seg, 1, testing::Hex("63"));
  seg[static_cast<size_t>(behind - 1)] ^= std::byte{1};  // the payload's last byte
  const outcome o = Salvage({seg});
  ASSERT_EQ(o.damage.size(), 1u);
  EXPECT_EQ(o.damage[0].at.offset, damagedAt);
  EXPECT_EQ(o.damage[0].resumedAt, behind);
  EXPECT_EQ(o.damage[0].skipped, behind - damagedAt);
  ASSERT_EQ(o.after.size(), 2u);
  EXPECT_EQ(o.after[0].offset, behind);
}

// A segment that cannot be opened, measured or read is damage like any
// other: skipped whole, and the reading goes on with the next one.
TEST_F(SalvageTest, ASegmentThatCannotBeReadIsSkipped) {
  const sampleLog log = Sample();
  const int64_t size1 = static_cast<int64_t>(log.segments[1].size());
  struct Case {
    platform::FsOp op;
    int64_t skipped;  // unknown without a size
  };
  for (const Case& c : {Case{platform::FsOp::kOpenReadOnly, 0}, Case{platform::FsOp::kStat, 0},
                        Case{platform::FsOp::kRead, size1}}) {
    SCOPED_TRACE(platform::FsOpName(c.op));
    const outcome o =
        Salvage(log.segments, [&](platform::FaultFileSystem& fs) { fs.FailOn(c.op, kNames[1]); });
    ASSERT_EQ(o.damage.size(), 1u);
    EXPECT_EQ(o.damage[0].at, (logPlace{1, 0}));
    EXPECT_EQ(o.damage[0].what, "cannot be read: injected fault");
    EXPECT_EQ(o.damage[0].skipped, c.skipped);
    EXPECT_FALSE(o.damage[0].resumedAt);
    std::vector<frameAt> before, after;
    for (const auto& f : log.frames) {
      if (f.segment == 0) before.push_back(f);
      if (f.segment == 2) after.push_back(f);
    }
    EXPECT_EQ(o.before, before);
    EXPECT_EQ(o.after, after);
  }
}

}  // namespace
}  // namespace wal
