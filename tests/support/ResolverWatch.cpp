#include "ResolverWatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "TestHelpers.h"
#include "platform/UniqueFd.h"

namespace velmora_test {

namespace {

std::string Failure(const std::string& what) { return "SKIP " + what + ": " + std::strerror(errno); }

// The machine's name-service switch with the hosts database on the resolver alone.
std::string HostsByDns() {
  std::istringstream lines(ReadFile("/etc/nsswitch.conf"));
  std::string out;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 6, "hosts:") != 0) out += line + "\n";
  }
  return out + "hosts: files dns\n";
}

bool BringLoopbackUp() {
  platform::UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return false;
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
}

int BoundToDnsPort(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// In the child: "<queries>\n<output>", or "SKIP <why>".
std::string RunWatched(const std::function<std::string()>& body, const std::string& resolvConf,
                       const std::string& nsswitchConf) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Failure("no namespaces of its own");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      mount(nsswitchConf.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
    return Failure("cannot mount the resolver's files");
  }
  if (!BringLoopbackUp()) return Failure("cannot bring the loopback interface up");
  platform::UniqueFd udp(BoundToDnsPort(SOCK_DGRAM));
  platform::UniqueFd tcp(BoundToDnsPort(SOCK_STREAM));
  if (udp.get() < 0 || tcp.get() < 0) return Failure("cannot listen on the DNS port");

  const std::string output = body();

  int queries = 0;
  char datagram[4096];
  while (recv(udp.get(), datagram, sizeof datagram, MSG_DONTWAIT) >= 0) ++queries;
  for (int fd; (fd = accept4(tcp.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(fd)) {
    ++queries;
  }
  return std::to_string(queries) + "\n" + output;
}

}  // namespace

bool WatchResolver(const std::function<std::string()>& body, ResolverWatch* watch,
                   std::string* why, int boundMs) {
  if (geteuid() != 0) {
    *why = "a network namespace needs root";
    return false;
  }
  TempDir files("resolver-watch");
  const std::string resolvConf = files.path() + "/resolv.conf";
  const std::string nsswitchConf = files.path() + "/nsswitch.conf";
  if (!WriteFile(resolvConf, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n") ||
      !WriteFile(nsswitchConf, HostsByDns())) {
    *why = "cannot write the resolver's files";
    return false;
  }
  int pipes[2];
  if (pipe2(pipes, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipes[0]);
    close(pipes[1]);
    *why = "cannot fork";
    return false;
  }
  if (pid == 0) {
    close(pipes[0]);
    const std::string report = RunWatched(body, resolvConf, nsswitchConf);
    for (size_t done = 0; done < report.size();) {
      const ssize_t n = write(pipes[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(pipes[1]);
  std::string report;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd wait = {pipes[0], POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = read(pipes[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    report.append(buffer, static_cast<size_t>(n));
  }
  close(pipes[0]);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    *why = "the watched body did not end in time";
    return false;
  }
  if (report.rfind("SKIP ", 0) == 0) {
    *why = report.substr(5);
    return false;
  }
  const size_t newline = report.find('\n');
  if (newline == std::string::npos) {
    *why = "the watched child reported nothing";
    return false;
  }
  watch->queries = std::stoi(report.substr(0, newline));
  watch->output = report.substr(newline + 1);
  return true;
}

}  // namespace velmora_test
