#include "ConnectionStream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace services {

namespace {

bool Poll(int fd, short events, int milliseconds) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = poll(&entry, 1, milliseconds);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

void NumericName(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, SSL* ssl, int timeoutMs)
    : fd_(fd), ssl_(ssl), timeoutMs_(timeoutMs) {}

bool ConnectionStream::WaitReadable(int milliseconds) const {
  if (offset_ < size_) return true;
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  return Poll(fd_, POLLIN, milliseconds);
}

bool ConnectionStream::is_readable() const { return WaitReadable(timeoutMs_); }

bool ConnectionStream::is_writable() const { return Poll(fd_, POLLOUT, timeoutMs_); }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (offset_ == size_) {
    if (!is_readable()) return -1;
    ssize_t n = 0;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, buffer_, static_cast<int>(sizeof buffer_));
    } else {
      do {
        n = recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return n < 0 ? -1 : 0;
    offset_ = 0;
    size_ = static_cast<size_t>(n);
  }
  const size_t count = std::min(size, size_ - offset_);
  std::memcpy(ptr, buffer_ + offset_, count);
  if (keeping_) kept_.append(buffer_ + offset_, count);
  offset_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  if (ssl_ != nullptr) {
    const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    return n > 0 ? n : -1;
  }
  ssize_t n = 0;
  do {
    n = send(fd_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    NumericName(address, length, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    NumericName(address, length, ip, port);
}

void ConnectionStream::StartKeeping() {
  kept_.clear();
  keeping_ = true;
}

void ConnectionStream::StopKeeping() { keeping_ = false; }

}  // namespace services
