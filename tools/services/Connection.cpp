#include "Connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace services {

void Stopper::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_.store(true);
  }
  changed_.notify_all();
}

bool Stopper::WaitFor(int milliseconds) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                           [this] { return stopping_.load(); });
}

namespace {

bool AddressOf(const sockaddr_storage& address, std::string* ip, int* port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    *port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    *port = ntohs(v6->sin6_port);
  } else {
    return false;
  }
  *ip = text;
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int ConnectTo(const std::string& host, int port) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
    fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd >= 0 && connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

int FindConnectionSocket(const httplib::Request& request) {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int match = -1;
  while (dirent* entry = readdir(folder)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(folder)) continue;
    struct stat info;
    if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage peer;
    sockaddr_storage local;
    socklen_t peerSize = sizeof peer;
    socklen_t localSize = sizeof local;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
      continue;
    }
    std::string peerIP;
    std::string localIP;
    int peerPort = 0;
    int localPort = 0;
    if (!AddressOf(peer, &peerIP, &peerPort) || !AddressOf(local, &localIP, &localPort)) continue;
    if (peerPort == request.remote_port && peerIP == request.remote_addr &&
        localPort == request.local_port) {
      match = static_cast<int>(fd);
      break;
    }
  }
  closedir(folder);
  return match;
}

bool DropConnection(const httplib::Request& request) {
  int fd = FindConnectionSocket(request);
  if (fd < 0) return false;
  // No linger data, no answer: the client sees the connection end.
  return shutdown(fd, SHUT_RDWR) == 0;
}

bool Tunnel(const httplib::Request& request, const std::string& host, int port, Stopper& stopper) {
  int client = FindConnectionSocket(request);
  if (client < 0) return false;
  int target = ConnectTo(host, port);
  if (target < 0) return false;
  static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  bool open = WriteAll(client, kEstablished, sizeof kEstablished - 1);
  char buffer[16384];
  while (open && !stopper.stopping()) {
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    int ready = poll(fds, 2, 200);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && open && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      open = WriteAll(fds[1 - i].fd, buffer, static_cast<size_t>(n));
    }
  }
  close(target);
  shutdown(client, SHUT_RDWR);
  return true;
}

}  // namespace services
