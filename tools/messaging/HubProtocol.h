#pragma once

// The wire of the suite's messaging stand-in: the hub (inside the desktop-service stand-in) and
// its clients (the messaging library the installer loads, the desktop-app stand-in).
//
// Transport: one Unix stream socket per user, "<home>/.skelm/hub", where <home> is the user's
// home under the platform root (platform::HomeFolderOf) and ".skelm" is a 0700 folder of that
// user. Both ends check the peer with SO_PEERCRED: same uid only.
//
// Frames: a 4-byte big-endian length, then that many bytes of one JSON object (at most
// kMaxFrameBytes). A client's first frame is its hello; every later frame either way is a
// message:
//   {"type":"hello","client":"VLDI"}
//   {"type":"message","from":"VLDI","target":"ZDCS","name":"skelm.…","data":"…"}
// The hub routes a message to the connected client whose name is the target; the target
// "ZDCS" is the hub itself (the desktop service), which records it and may answer from its
// script. A message for a client that is not connected is recorded and dropped.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace skelmhub {

constexpr const char* kFolderName = ".skelm";
constexpr const char* kSocketName = "hub";
constexpr const char* kServiceName = "ZDCS";
constexpr uint32_t kMaxFrameBytes = 1024 * 1024;

inline std::string SocketPath(const std::string& home) {
  return home + "/" + kFolderName + "/" + kSocketName;
}

// Writes all of the buffer; false on any error (EINTR retried). MSG_NOSIGNAL: a gone peer is an
// error, not a signal.
inline bool SendAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<size_t>(sent);
  }
  return true;
}

inline bool WriteFrame(int fd, const std::string& json) {
  if (json.size() > kMaxFrameBytes) return false;
  const uint32_t length = htonl(static_cast<uint32_t>(json.size()));
  char header[4];
  std::memcpy(header, &length, sizeof header);
  return SendAll(fd, header, sizeof header) && SendAll(fd, json.data(), json.size());
}

// Reads exactly count bytes; waits at most timeoutMs for each chunk (-1: no limit).
inline bool RecvAll(int fd, char* bytes, size_t count, int timeoutMs) {
  while (count > 0) {
    pollfd waiter{fd, POLLIN, 0};
    const int ready = ::poll(&waiter, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(fd, bytes, count, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

// One frame; false when the peer closed, timed out or sent an oversized length.
inline bool ReadFrame(int fd, std::string& json, int timeoutMs) {
  char header[4];
  if (!RecvAll(fd, header, sizeof header, timeoutMs)) return false;
  uint32_t length = 0;
  std::memcpy(&length, header, sizeof length);
  length = ntohl(length);
  if (length > kMaxFrameBytes) return false;
  json.assign(length, '\0');
  return length == 0 || RecvAll(fd, &json[0], length, timeoutMs);
}

}  // namespace skelmhub
