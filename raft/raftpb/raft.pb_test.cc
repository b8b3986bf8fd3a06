/*
 * Checks the enumeration maps three ways: their two directions agree, their names fit the
 * enumerators, and the registry hands out the very same maps. Every test relies on init() having
 * run, which the fixture sees to; repeating it for each test is harmless because it works only
 * once per process.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/panic.h"
#include "platform/startup.h"
#include "raft/raftpb/raft.pb.h"

namespace raftpb {
namespace {

class RaftpbTest : public ::testing::Test {
 protected:
  void SetUp() override { init(); }
};

TEST_F(RaftpbTest, MapsHoldExactlyTheEnumerators) {
  struct Case {
    const platform::EnumNameMap* names;
    const platform::EnumValueMap* values;
    size_t size;
    // The first number past the last enumerator, equal to the size because the values run from 0
    // without gaps.
    int32_t missing;
  };
  const Case cases[] = {
      {EntryType_name, EntryType_value, 2, 2},
      {MessageType_name, MessageType_value, 12, 12},
      {ConfChangeType_name, ConfChangeType_value, 3, 3},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.names, nullptr);
    EXPECT_EQ(c.names->size(), c.size);
    EXPECT_EQ(c.values->size(), c.size);
    // With the size fixed, finding each of 0 to size - 1 leaves no room for a stray number.
    for (int32_t v = 0; v < static_cast<int32_t>(c.size); ++v) {
      EXPECT_EQ(c.values->at(c.names->at(v)), v);  // round trip
    }
    EXPECT_FALSE(c.names->contains(c.missing));
    EXPECT_FALSE(c.names->contains(-1));
  }
}

// The round trip would still pass if both tables swapped the same two names; comparing with the
// enumerators themselves catches that.
TEST_F(RaftpbTest, NamesMatchTheEnumerators) {
  EXPECT_EQ(EntryType_name->at(EntryNormal), "EntryNormal");
  EXPECT_EQ(EntryType_name->at(EntryConfChange), "EntryConfChange");
  EXPECT_EQ(MessageType_name->at(MsgHup), "MsgHup");
  EXPECT_EQ(MessageType_name->at(MsgAppResp), "MsgAppResp");
  EXPECT_EQ(MessageType_name->at(MsgHeartbeatResp), "MsgHeartbeatResp");
  EXPECT_EQ(MessageType_name->at(MsgSnapStatus), "MsgSnapStatus");
  EXPECT_EQ(ConfChangeType_name->at(ConfChangeUpdateNode), "ConfChangeUpdateNode");
  EXPECT_EQ(MessageType_value->at("MsgHeartbeatResp"), 9);
  // Look-up is by exact text: a change of case, a longer name or a trailing blank finds nothing.
  for (const char* wrong : {"msgheartbeatresp", "MsgHeartbeatResponse", "MsgHeartbeatResp ", ""}) {
    EXPECT_FALSE(MessageType_value->contains(wrong)) << wrong;
  }
}

TEST_F(RaftpbTest, RegisteredUnderQualifiedNames) {
  struct Case {
    const char* name;
    const platform::EnumNameMap* names;
    const platform::EnumValueMap* values;
  };
  const Case cases[] = {
      {"raftpb.EntryType", EntryType_name, EntryType_value},
      {"raftpb.MessageType", MessageType_name, MessageType_value},
      {"raftpb.ConfChangeType", ConfChangeType_name, ConfChangeType_value},
  };
  for (const Case& c : cases) {
    auto got = platform::LookupEnum(c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    // Pointers are compared, not contents: the registry must lend the same maps, not copies.
    EXPECT_EQ(got->names, c.names);
    EXPECT_EQ(got->values, c.values);
  }
  EXPECT_FALSE(platform::LookupEnum("EntryType").has_value());

  init();  // a second start-up neither re-registers nor panics
  const auto& steps = platform::startup::CompletedSteps();
  // Counted rather than compared with a whole list, so steps recorded by others do not matter.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "raftpb"), 1);
  EXPECT_THROW(platform::RegisterEnum("raftpb.MessageType", MessageType_name, MessageType_value),
               platform::Panic);
}

}  // namespace
}  // namespace raftpb
