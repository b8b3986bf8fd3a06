/*
 * Builds the look-up maps of the three protocol enumerations and lends them to the enum registry.
 * Each enumeration has two constant tables, one per direction, which init() copies into heap maps,
 * publishes through the header's pointers and then registers under a qualified name.
 */
#include "raft/raftpb/raft.pb.h"

#include <span>
#include <string_view>
#include <utility>

#include "platform/startup.h"

namespace raftpb {
namespace {

using NamePair = std::pair<int32_t, std::string_view>;
using ValuePair = std::pair<std::string_view, int32_t>;

// The two tables of an enumeration are written out separately and must mirror each other and the
// enum in the header; a new enumerator needs an entry in both.
constexpr NamePair kEntryTypeNames[] = {
    {0, "EntryNormal"},
    {1, "EntryConfChange"},
};
constexpr ValuePair kEntryTypeValues[] = {
    {"EntryNormal", 0},
    {"EntryConfChange", 1},
};

constexpr NamePair kMessageTypeNames[] = {
    {0, "MsgHup"},       {1, "MsgBeat"},          {2, "MsgProp"},         {3, "MsgApp"},
    {4, "MsgAppResp"},   {5, "MsgVote"},          {6, "MsgVoteResp"},     {7, "MsgSnap"},
    {8, "MsgHeartbeat"}, {9, "MsgHeartbeatResp"}, {10, "MsgUnreachable"}, {11, "MsgSnapStatus"},
};
constexpr ValuePair kMessageTypeValues[] = {
    {"MsgHup", 0},       {"MsgBeat", 1},          {"MsgProp", 2},         {"MsgApp", 3},
    {"MsgAppResp", 4},   {"MsgVote", 5},          {"MsgVoteResp", 6},     {"MsgSnap", 7},
    {"MsgHeartbeat", 8}, {"MsgHeartbeatResp", 9}, {"MsgUnreachable", 10}, {"MsgSnapStatus", 11},
};

constexpr NamePair kConfChangeTypeNames[] = {
    {0, "ConfChangeAddNode"},
    {1, "ConfChangeRemoveNode"},
    {2, "ConfChangeUpdateNode"},
};
constexpr ValuePair kConfChangeTypeValues[] = {
    {"ConfChangeAddNode", 0},
    {"ConfChangeRemoveNode", 1},
    {"ConfChangeUpdateNode", 2},
};

// Never freed: the maps live, and stay lent to the registry, until the end.
const platform::EnumNameMap* nameMap(std::span<const NamePair> table) {
  auto* m = new platform::EnumNameMap();
  // emplace keeps the first entry for a key, so a repeated number in a table would be dropped
  // silently and leave the map one short.
  for (const auto& [value, name] : table) m->emplace(value, std::string(name));
  return m;
}

const platform::EnumValueMap* valueMap(std::span<const ValuePair> table) {
  auto* m = new platform::EnumValueMap();
  for (const auto& [name, value] : table) m->emplace(std::string(name), value);
  return m;
}

}  // namespace

void init() {
  static bool done = false;
  // A repeated run would replace maps that the registry already points to, and registering a name
  // twice panics.
  if (done) return;
  done = true;

  EntryType_name = nameMap(kEntryTypeNames);
  EntryType_value = valueMap(kEntryTypeValues);
  MessageType_name = nameMap(kMessageTypeNames);
  MessageType_value = valueMap(kMessageTypeValues);
  ConfChangeType_name = nameMap(kConfChangeTypeNames);
  ConfChangeType_value = valueMap(kConfChangeTypeValues);

  // Registration comes after the assignments because it is handed the pointers' current values,
  // which are null until then.
  platform::RegisterEnum("raftpb.EntryType", EntryType_name, EntryType_value);
  platform::RegisterEnum("raftpb.MessageType", MessageType_name, MessageType_value);
  platform::RegisterEnum("raftpb.ConfChangeType", ConfChangeType_name, ConfChangeType_value);

  platform::startup::Completed("raftpb");
}

}  // namespace raftpb
