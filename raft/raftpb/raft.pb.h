// The enumerations of the consensus protocol's messages: entry types,
// message types and configuration-change types, each with its two look-up
// maps.
//
// The six maps are process-wide, created and filled by init() and only
// read afterwards; they are never freed. init() lends them to the
// protocol-buffer enum registry, which keeps pointers to these same maps.
// Before init() the map pointers are null.
#pragma once

#include <cstdint>

#include "platform/enum_registry.h"

namespace raftpb {

enum EntryType : int32_t {
  EntryNormal = 0,
  EntryConfChange = 1,
};

enum MessageType : int32_t {
  MsgHup = 0,
  MsgBeat = 1,
  MsgProp = 2,
  MsgApp = 3,
  MsgAppResp = 4,
  MsgVote = 5,
  MsgVoteResp = 6,
  MsgSnap = 7,
  MsgHeartbeat = 8,
  MsgHeartbeatResp = 9,
  MsgUnreachable = 10,
  MsgSnapStatus = 11,
};

enum ConfChangeType : int32_t {
  ConfChangeAddNode = 0,
  ConfChangeRemoveNode = 1,
  ConfChangeUpdateNode = 2,
};

inline constinit const platform::EnumNameMap* EntryType_name = nullptr;
inline constinit const platform::EnumValueMap* EntryType_value = nullptr;
inline constinit const platform::EnumNameMap* MessageType_name = nullptr;
inline constinit const platform::EnumValueMap* MessageType_value = nullptr;
inline constinit const platform::EnumNameMap* ConfChangeType_name = nullptr;
inline constinit const platform::EnumValueMap* ConfChangeType_value = nullptr;

// Start-up step; runs once. Builds the six maps, then registers
// "raftpb.EntryType", "raftpb.MessageType" and "raftpb.ConfChangeType".
void init();

}  // namespace raftpb
