/*
 * Carries messages over a stream socket as frames: a four-byte length, highest byte first, then
 * the body. Writer and reader apply the same size limit, and the reader spends a single deadline
 * on header and body together.
 */
#include "platform/AuthorityFrames.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace platform {

namespace {

bool ReadExactly(int fd, char* buffer, size_t size,
                 std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // A negative timeout would make poll wait forever, so expiry is caught first.
    if (left <= 0) return false;
    pollfd entry = {fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // MSG_DONTWAIT keeps recv from blocking past the deadline if the data poll announced is gone;
    // the loop then polls again.
    const ssize_t n = recv(fd, buffer + got, size - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteAuthorityFrame(int fd, const std::string& body) {
  if (body.size() > kMaxAuthorityFrame) return false;
  const uint32_t size = static_cast<uint32_t>(body.size());
  std::string frame;
  // A body of 300 bytes gets the header 00 00 01 2C.
  frame.push_back(static_cast<char>((size >> 24) & 0xff));
  frame.push_back(static_cast<char>((size >> 16) & 0xff));
  frame.push_back(static_cast<char>((size >> 8) & 0xff));
  frame.push_back(static_cast<char>(size & 0xff));
  frame += body;
  size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAuthorityFrame(int fd, int timeoutMs, std::string* body) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char header[4];
  if (!ReadExactly(fd, reinterpret_cast<char*>(header), sizeof header, deadline)) return false;
  const uint32_t size = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                        (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // Checked before the allocation, so the peer's length cannot demand more than the limit.
  if (size > kMaxAuthorityFrame) return false;
  body->assign(size, '\0');
  return size == 0 || ReadExactly(fd, &(*body)[0], size, deadline);
}

}  // namespace platform
