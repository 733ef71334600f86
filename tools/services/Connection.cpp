#include "Connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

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

// The kernel's socket tables (/proc/self/net/tcp, tcp6) give the inode of the connection with
// the request's addresses: the request's own descriptor stays open while it is handled, so its
// inode cannot be reused meanwhile.
bool ParseHexAddress(const std::string& hex, int family, std::string* ip, int* port) {
  const size_t colon = hex.find(':');
  if (colon == std::string::npos) return false;
  const std::string addressHex = hex.substr(0, colon);
  *port = static_cast<int>(std::strtol(hex.c_str() + colon + 1, nullptr, 16));
  // The address is printed as native-order 32-bit words.
  unsigned char bytes[16];
  const size_t words = family == AF_INET ? 1 : 4;
  if (addressHex.size() != words * 8) return false;
  for (size_t w = 0; w < words; ++w) {
    const uint32_t word =
        static_cast<uint32_t>(std::strtoul(addressHex.substr(w * 8, 8).c_str(), nullptr, 16));
    std::memcpy(bytes + w * 4, &word, sizeof word);
  }
  char text[INET6_ADDRSTRLEN] = {0};
  if (inet_ntop(family, bytes, text, sizeof text) == nullptr) return false;
  *ip = text;
  return true;
}

unsigned long ConnectionInode(const httplib::Request& request) {
  const struct {
    const char* path;
    int family;
  } tables[] = {{"/proc/self/net/tcp", AF_INET}, {"/proc/self/net/tcp6", AF_INET6}};
  for (const auto& table : tables) {
    std::ifstream in(table.path);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      std::string localIP, remoteIP;
      int localPort = 0, remotePort = 0;
      if (inode == 0 || !ParseHexAddress(local, table.family, &localIP, &localPort) ||
          !ParseHexAddress(remote, table.family, &remoteIP, &remotePort)) {
        continue;
      }
      if (localPort == request.local_port && remotePort == request.remote_port &&
          remoteIP == request.remote_addr) {
        return inode;
      }
    }
  }
  return 0;
}

}  // namespace

int FindConnectionSocket(const httplib::Request& request) {
  const unsigned long inode = ConnectionInode(request);
  if (inode == 0) return -1;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int match = -1;
  while (dirent* entry = readdir(folder)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    // The link names the socket without touching the descriptor, which may be another
    // connection's that its own thread is closing.
    const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
    char target[64];
    const ssize_t size = readlink(link.c_str(), target, sizeof target);
    if (size > 0 && static_cast<size_t>(size) == wanted.size() &&
        wanted.compare(0, wanted.size(), target, static_cast<size_t>(size)) == 0) {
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
