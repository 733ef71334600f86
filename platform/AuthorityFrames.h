#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The test authority's wire format: one request and one reply per connection, each a frame of a
// 4-byte big-endian length and that many bytes of JSON.
constexpr size_t kMaxAuthorityFrame = 64 * 1024;

// False when the frame is too big or the peer went away.
bool WriteAuthorityFrame(int fd, const std::string& body);

// Waits at most timeoutMs for the whole frame. False on a time-out, a closed connection or a
// length above kMaxAuthorityFrame.
bool ReadAuthorityFrame(int fd, int timeoutMs, std::string* body);

}  // namespace platform
