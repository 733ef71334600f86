#pragma once

#include <cstdint>
#include <string>

namespace quenta {

// The packet the channel queues itself when it breaks; its text says why.
constexpr int32_t CB_PktID_Error = 4;
// Marker id (and reserved word) of the empty packet readPacket hands out when nothing is queued.
constexpr int32_t CB_PktID_None = 0xffff;
// Every sender puts this in the reserved word.
constexpr int32_t CB_Reserved = 0xffff;
// Longest payload on the wire, the terminating zero byte included.
constexpr uint32_t CB_MaxPayloadLength = 409600;
// Wire header: packet id, reserved word, payload length; three native-order int32.
constexpr size_t CB_HeaderSize = 12;

// One packet of a CommBridge channel; the channel does not interpret id or text.
struct CBPacket {
  int32_t packetId = 0;
  int32_t reserved = CB_Reserved;
  int32_t dataLength = 0;  // data.size() + 1 for a received packet; ignored when sending
  std::string data;        // without its terminating zero
};

}  // namespace quenta
