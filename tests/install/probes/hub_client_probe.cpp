// A messaging-hub client for the launcher's tests, run as the hub's user:
//   hub_client_probe <socket> <client name> <output file> <seconds>
// Says hello, asks the hub for "probe.ready" (the test's script answers it, which proves the hub
// knows the client), then appends every frame it gets to the output file, one a line. Ends after
// the seconds, when the hub goes, or on SIGTERM.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "HubProtocol.h"

namespace {

int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  const std::string client = argv[2];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  const int out = open(argv[3], O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return 73;
  int hub = -1;
  while (hub < 0 && std::chrono::steady_clock::now() < deadline) {
    hub = Connect(argv[1]);
    if (hub < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (hub < 0) return 69;
  if (!skelmhub::WriteFrame(hub, "{\"type\":\"hello\",\"client\":\"" + client + "\"}") ||
      !skelmhub::WriteFrame(hub,
                            "{\"type\":\"message\",\"from\":\"" + client +
                                "\",\"target\":\"ZDCS\",\"name\":\"probe.ready\",\"data\":\"\"}"))
    return 74;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string frame;
    if (!skelmhub::ReadFrame(hub, frame, 100)) {
      char byte;
      if (recv(hub, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;  // the hub is gone
      continue;
    }
    frame += "\n";
    if (write(out, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return 74;
  }
  return 0;
}
