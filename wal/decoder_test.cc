/*
 * Feeds hand-built segments to the decoder from memory and checks the errors, records, chain
 * values and frame lengths that come back. Valid frames come from the encoder or from the shared
 * helpers, damaged ones from cutting those or from raw hex. A table covers single outcomes; a
 * second pass runs decode and decodeView side by side over equal input. A reader that fails on
 * demand covers errors from below the decoder, and readInt64 is tested on its own.
 */
#include "wal/decoder.h"

#include <gtest/gtest.h>

#include "wal/encoder.h"
#include "wal/testing/segments.h"
#include "wal/wal.h"

namespace wal {
namespace {

using platform::ErrEndOfInput;
using platform::Error;
using platform::ErrUnexpectedEndOfInput;
using testing::Bytes;
using testing::Cat;
using testing::Cut;
using testing::FrameA;
using testing::FrameB;
using testing::Hex;

class DecoderTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The ReadInt64 test uses plain TEST and does not go
  // through it.
  static void SetUpTestSuite() { init(); }
};

// Decodes until the first error; returns every result, the last being the error.
std::vector<Error> DecodeAll(const Bytes& seg, uint32_t* chain = nullptr) {
  // The loop ends on every input that runs out, because the end of input is itself reported as an
  // error. The chain is read after that last decode, so it includes whatever a failing record
  // added.
  platform::MemoryReader r(seg);
  decoder d(r);
  walpb::Record rec;
  std::vector<Error> out;
  for (;;) {
    Error e = d.decode(rec);
    out.push_back(e);
    if (e) break;
  }
  if (chain != nullptr) *chain = d.lastCRC();
  return out;
}

// `want` has one entry per decode call, the stopping error included, so a frame too many or too
// few fails the comparison as well.
struct Case {
  const char* name;
  Bytes seg;
  std::vector<Error> want;
};

// Frame A takes 19 bytes, 8 of prefix and 11 of body, and B the same, so `ab` has 38. Cut at 37,
// B's body lacks one byte; at 27 its prefix is whole but no body follows; at 24 it has 5 prefix
// bytes. Only the cut at 19 is a regular end.
TEST_F(DecoderTest, FrameTable) {
  const Bytes ab = Cat({FrameA(), FrameB()});
  const Error ok;
  // An empty body decodes to a record whose Crc is 0. That matches the chain at the start of a
  // segment but not behind A, where the chain has moved on.
  const std::vector<Case> cases = {
      {"empty segment", {}, {ErrEndOfInput}},
      {"A then B", ab, {ok, ok, ErrEndOfInput}},
      {"short body", Cut(ab, 37), {ok, ErrUnexpectedEndOfInput}},
      {"body missing behind prefix", Cut(ab, 27), {ok, ErrUnexpectedEndOfInput}},
      {"partial prefix", Cut(ab, 24), {ok, ErrUnexpectedEndOfInput}},
      {"one prefix byte", Cut(ab, 20), {ok, ErrUnexpectedEndOfInput}},
      {"cut at frame boundary", Cut(ab, 19), {ok, ErrEndOfInput}},
      {"B alone breaks the chain", FrameB(), {walpb::ErrCRCMismatch}},
      {"checksum record any crc",
       testing::Frame(Hex("08 04 10 FF FF FF FF 0F")),
       {ok, ErrEndOfInput}},
      {"payload overruns complete frame",
       testing::Frame(Hex("1A 05 61")),
       {ErrUnexpectedEndOfInput}},
      {"zero-length frame first", testing::Frame({}), {ok, ErrEndOfInput}},
      {"zero-length frame behind A",
       Cat({FrameA(), testing::Frame({})}),
       {ok, walpb::ErrCRCMismatch}},
      {"negative length", Hex("FF FF FF FF FF FF FF FF 00"), {errNegativeFrameLength}},
      {"length 2^62, one byte present",
       Hex("00 00 00 00 00 00 00 40 08"),
       {ErrUnexpectedEndOfInput}},
      {"length 2^63-1, nothing present", Hex("FF FF FF FF FF FF FF 7F"), {ErrUnexpectedEndOfInput}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeAll(c.seg), c.want) << c.name;
  }
}

TEST_F(DecoderTest, WrongWireTypeIsPassedOn) {
  // The key 0A means field 1 with wire type 2, while Type is a varint. The message is compared
  // because each decoding error is a new value.
  auto got = DecodeAll(testing::Frame(Hex("0A 00")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message(), "proto: wrong wireType = 2 for field Type");
}

TEST_F(DecoderTest, ChainValues) {
  uint32_t chain = 0;
  DecodeAll(Cat({FrameA(), FrameB()}), &chain);
  EXPECT_EQ(chain, 0xE2A22936u);

  // After a mismatch the record is the zero record and the chain has taken
  // in the failed record's payload.
  platform::MemoryReader r(FrameB());
  decoder d(r);
  walpb::Record rec;
  EXPECT_EQ(d.decode(rec), walpb::ErrCRCMismatch);
  EXPECT_EQ(rec.Type, 0);
  EXPECT_FALSE(rec.Data.has_value());
  std::byte b{0x62};
  EXPECT_EQ(d.lastCRC(), crc::Update(0, crcTable, std::span<const std::byte>(&b, 1)));
}

TEST_F(DecoderTest, UpdateCRCRestartsTheChain) {
  platform::MemoryReader r(FrameB());
  decoder d(r);
  // This is the chain value after frame A, so B decodes although A is absent. Without the restart,
  // B fails as it does in the table.
  d.updateCRC(0xC1D04330);
  walpb::Record rec;
  ASSERT_EQ(d.decode(rec), Error{});
  EXPECT_EQ(rec.Crc, 0xE2A22936u);
  EXPECT_EQ(d.frameLength(), 11);
}

TEST_F(DecoderTest, BodiesLongerThanTheBufferAndRecordReuse) {
  Bytes seg;
  encoder enc;
  // With a 256 KiB buffer the payload is 786449 bytes, so the body cannot be parsed inside the
  // read buffer and takes the body buffer instead. The short record behind it then reuses `rec`.
  Bytes big(3 * readBufferSize + 17, std::byte{0x5a});
  enc.appendRecord(seg, 1, big);
  enc.appendRecord(seg, 1, Hex("01 02"));
  platform::MemoryReader r(seg);
  decoder d(r);
  walpb::Record rec;
  ASSERT_EQ(d.decode(rec), Error{});
  EXPECT_EQ(rec.Data->size(), big.size());
  ASSERT_EQ(d.decode(rec), Error{});
  EXPECT_EQ(*rec.Data, Hex("01 02"));  // nothing of the previous frame survives
  EXPECT_EQ(d.decode(rec), ErrEndOfInput);
}

// decodeView must give what decode gives, frame by frame: the same error
// value, stored length, chain value and stored Crc, and the fields that the
// record holds (a failed chain check empties the record, not the view).
TEST_F(DecoderTest, ViewsDecodeAsRecordsDo) {
  // The first payload is 524293 bytes. The cut at 393216 used below therefore falls inside that
  // body, yet beyond one full read buffer.
  Bytes big;
  encoder enc;
  enc.appendRecord(big, 1, Bytes(2 * readBufferSize + 5, std::byte{0x33}));
  enc.appendRecord(big, 2, Hex("01 02 03"));
  enc.appendChecksum(big);
  const Bytes ab = Cat({FrameA(), FrameB()});
  const std::vector<std::pair<const char*, Bytes>> segs = {
      {"A then B", ab},
      {"short body", Cut(ab, 37)},
      {"partial prefix", Cut(ab, 24)},
      {"B alone", FrameB()},
      {"unknown fields around a payload", testing::Frame(Hex("20 01 1A 00 10 00 28 02"))},
      {"wrong wire type after a field", Cat({FrameA(), testing::Frame(Hex("08 01 12 00"))})},
      {"payload overruns complete frame", testing::Frame(Hex("1A 05 61"))},
      {"zero-length frame behind A", Cat({FrameA(), testing::Frame({})})},
      {"negative length", Hex("FF FF FF FF FF FF FF FF 00")},
      {"bodies longer than the buffer", big},
      {"long body cut short", Cut(big, 3 * readBufferSize / 2)},
  };
  for (const auto& [name, seg] : segs) {
    SCOPED_TRACE(name);
    // Each decoder needs a reader of its own, since reading consumes the input.
    platform::MemoryReader r1(seg);
    platform::MemoryReader r2(seg);
    decoder byRecord(r1);
    decoder byView(r2);
    walpb::Record rec;
    walpb::RecordView v;
    for (int frame = 0;; ++frame) {
      SCOPED_TRACE(frame);
      const Error want = byRecord.decode(rec);
      const Error got = byView.decodeView(v);
      if (want && want.message().starts_with("proto:")) {
        EXPECT_EQ(got.message(), want.message());  // a new value each time
      } else {
        EXPECT_EQ(got, want);
      }
      EXPECT_EQ(byView.frameLength(), byRecord.frameLength());
      EXPECT_EQ(byView.lastCRC(), byRecord.lastCRC());
      EXPECT_EQ(byView.storedCRC(), byRecord.storedCRC());
      if (want == walpb::ErrCRCMismatch) {
        EXPECT_EQ(v.Crc, byView.storedCRC());
        EXPECT_EQ(rec, walpb::Record{});
      } else if (!want || want.message().starts_with("proto:")) {
        // Reached on success and after decoding errors, where both forms keep the fields parsed
        // before the error. Other failures skip the field checks.
        EXPECT_EQ(v.Type, rec.Type);
        EXPECT_EQ(v.Crc, rec.Crc);
        // Presence is compared apart from content: 1A 00 is a payload that is present but empty.
        // It is an ASSERT because the next step dereferences rec.Data.
        ASSERT_EQ(v.Data.has_value(), rec.Data.has_value());
        if (v.Data) {
          EXPECT_EQ(Bytes(v.Data->begin(), v.Data->end()), *rec.Data);
        }
        // One case has unknown fields 4 and 5 on either side of the payload; their bytes must come
        // out joined, in input order. No unknown fields and an empty list count as equal.
        Bytes unknown;
        v.AppendUnknown(unknown);
        EXPECT_EQ(unknown, rec.XXX_unrecognized.value_or(Bytes{}));
      }
      if (want) break;
    }
  }
}

// A reader that fails once `limit` bytes have been handed out.
class FailingReader final : public platform::Reader {
 public:
  // `limit` must not exceed the data size: Read dereferences the memory reader's result, which
  // holds no count once that reader is at its end.
  FailingReader(const Bytes& data, size_t limit) : mem_(data), limit_(limit) {}
  platform::Result<size_t> Read(std::span<std::byte> dst) override {
    if (pos_ >= limit_) return platform::Fail(err);
    auto n = mem_.Read(dst.first(std::min(dst.size(), limit_ - pos_)));
    pos_ += *n;
    return n;
  }
  const Error err = Error::New("read failed");

 private:
  platform::MemoryReader mem_;
  size_t limit_;
  size_t pos_ = 0;
};

TEST_F(DecoderTest, ReadErrorsArePassedOnUnchanged) {
  const Bytes ab = Cat({FrameA(), FrameB()});
  // The limits fail the read before any byte, inside A's prefix, exactly between the frames,
  // inside B's prefix and inside B's body. At 19 the error must not turn into a regular end of
  // input.
  for (size_t limit : {size_t{0}, size_t{5}, size_t{19}, size_t{25}, size_t{30}}) {
    FailingReader r(ab, limit);
    decoder d(r);
    walpb::Record rec;
    Error e;
    while (!(e = d.decode(rec))) {
    }
    EXPECT_EQ(e, r.err) << "limit " << limit;
  }
}

TEST(ReadInt64, LittleEndianAndShortInput) {
  // The last byte, 88, becomes the top one and sets the sign bit, so the expected value is
  // negative.
  const Bytes eight = Hex("01 02 03 04 05 06 07 88");
  platform::MemoryReader r(eight);
  EXPECT_EQ(*readInt64(r), static_cast<int64_t>(0x8807060504030201ull));
  platform::MemoryReader empty({});
  EXPECT_EQ(readInt64(empty).error(), ErrEndOfInput);
  Bytes three = Hex("01 02 03");
  platform::MemoryReader shortr(three);
  EXPECT_EQ(readInt64(shortr).error(), ErrUnexpectedEndOfInput);
}

}  // namespace
}  // namespace wal
