/*
 * Moves code into a network and mount namespace where DNS queries go to listeners on loopback port
 * 53, and collects the names asked for. WatchResolver does this in a forked child, reads the
 * queued queries once the body is done and passes a text report back through a pipe.
 * ResolverRecorder moves the calling thread itself and notes queries on a second thread as they
 * arrive, with a mutex over the list of names. In both, the resolver files are written first, then
 * the namespaces entered, then the listeners bound, because a socket belongs to the network it was
 * created in.
 */
#include "ResolverWatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "TestHelpers.h"
#include "WaitUntil.h"
#include "platform/UniqueFd.h"

namespace velmora_test {

namespace {

// Reads errno, so it has to follow the failed call directly. The five-character "SKIP " prefix is
// what WatchResolver looks for and what Start cuts off.
std::string Failure(const std::string& what) { return "SKIP " + what + ": " + std::strerror(errno); }

// The machine's name-service switch with the hosts database on the resolver alone.
std::string HostsByDns() {
  std::istringstream lines(ReadFile("/etc/nsswitch.conf"));
  std::string out;
  std::string line;
  while (std::getline(lines, line)) {
    // Existing hosts lines are dropped because another source listed there could settle a name
    // before DNS is asked. The other databases stay as the machine has them.
    if (line.compare(0, 6, "hosts:") != 0) out += line + "\n";
  }
  return out + "hosts: files dns\n";
}

// Copies the bytes rather than casting, as the ioctl structures hold a plain sockaddr of the same
// size. The result of inet_pton is not looked at, so pass only well-formed literals.
sockaddr IPv4(const char* address) {
  sockaddr_in in;
  std::memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  inet_pton(AF_INET, address, &in.sin_addr);
  sockaddr out;
  std::memcpy(&out, &in, sizeof in);
  return out;
}

// Loopback up, with one address besides it and a default route through it. With loopback
// alone a resolver that asks for configured addresses only (GLib's, so WebKit's) fails every
// name at once without a query, and a network monitor sees no network: the road's look-ups
// would go unheard. Nothing leaves: the namespace has no other interface.
bool BringNetworkUp() {
  // The socket carries no traffic; the interface and route ioctls just need one as a handle.
  platform::UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return false;
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return false;
  // Adds the flag to those just read, since the set call replaces the whole flag word.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) return false;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, "lo:1", IFNAMSIZ - 1);
  request.ifr_addr = IPv4("10.77.0.2");
  if (ioctl(control.get(), SIOCSIFADDR, &request) != 0) return false;
  // Address and netmask share one union in ifreq, so the address has to be set by its own ioctl
  // before this overwrites it. The mask covers that single address.
  request.ifr_netmask = IPv4("255.255.255.255");
  if (ioctl(control.get(), SIOCSIFNETMASK, &request) != 0) return false;
  rtentry route;
  std::memset(&route, 0, sizeof route);
  // Destination and mask of zero match every address, which makes this the default route. Without
  // RTF_GATEWAY it leads straight to the device.
  route.rt_dst = IPv4("0.0.0.0");
  route.rt_genmask = IPv4("0.0.0.0");
  route.rt_flags = RTF_UP;
  char device[] = "lo";
  route.rt_dev = device;
  return ioctl(control.get(), SIOCADDRT, &route) == 0;
}

// Returns -1 on failure, else a descriptor the caller owns. It is non-blocking because the readers
// drain it until nothing is left, and a blocking one would hang them there.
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

// The name a DNS message's first question asks for ("name.example"); "" when it holds none.
std::string QuestionName(const unsigned char* message, size_t size) {
  // A DNS header is 12 bytes, with the question count in bytes 4 and 5, high byte first.
  if (size < 12 || ((message[4] << 8) | message[5]) == 0) return "";
  std::string name;
  for (size_t at = 12; at < size;) {
    const size_t length = message[at];
    if (length == 0) return name;
    // A question's name is never compressed; anything else is not a query's.
    if (length > 63 || at + 1 + length > size) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(message) + at + 1, length);
    at += 1 + length;
  }
  // The message ended before the closing zero; a cut name is given as "" rather than in part.
  return "";
}

// A query over TCP: its two-byte length, then the message; waited for a second at most.
std::string TcpQuestionName(int connection) {
  std::string data;
  // Twenty rounds of at most 50 ms make up the second. MSG_DONTWAIT is needed because the accepted
  // connection is itself blocking, so a round without data just moves on.
  for (int round = 0; round < 20; ++round) {
    pollfd wait = {connection, POLLIN, 0};
    if (poll(&wait, 1, 50) < 0 && errno != EINTR) break;
    unsigned char buffer[4096];
    const ssize_t n = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) data.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    if (data.size() >= 2) {
      // The length is high byte first: 0x00 0x1D means 29, so reading stops once 31 bytes are in.
      const size_t length = (static_cast<unsigned char>(data[0]) << 8) |
                            static_cast<unsigned char>(data[1]);
      if (data.size() >= 2 + length) break;
    }
  }
  if (data.size() < 2) return "";
  // An incomplete message is parsed as well; QuestionName's bounds checks give "" if its name is
  // cut.
  return QuestionName(reinterpret_cast<const unsigned char*>(data.data()) + 2, data.size() - 2);
}

// Enters a network and mounts of its own with the resolver's files, and brings its network up.
// "" when done, else why not.
std::string EnterResolverNamespaces(const std::string& resolvConf,
                                    const std::string& nsswitchConf) {
  // Only the calling thread moves; threads already running stay where they were.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Failure("no namespaces of its own");
  // Making all mounts private comes first, since on a shared mount tree the two bind mounts would
  // spread to the machine's own namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      mount(nsswitchConf.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
    return Failure("cannot mount the resolver's files");
  }
  if (!BringNetworkUp()) return Failure("cannot bring the namespace's network up");
  return "";
}

bool WriteResolverFiles(const std::string& folder, std::string* why) {
  // The listener answers nothing, so one try of one second keeps each failed look-up short. Both
  // files must exist before EnterResolverNamespaces mounts them.
  if (!WriteFile(folder + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n") ||
      !WriteFile(folder + "/nsswitch.conf", HostsByDns())) {
    *why = "cannot write the resolver's files";
    return false;
  }
  return true;
}

// In the child: "<queries>\n<names, tab-separated>\n<output>", or "SKIP <why>".
std::string RunWatched(const std::function<std::string()>& body, const std::string& resolvConf,
                       const std::string& nsswitchConf) {
  const std::string entered = EnterResolverNamespaces(resolvConf, nsswitchConf);
  if (!entered.empty()) return entered;
  // Bound before the body runs, so its queries wait in the sockets' queues until they are read
  // below.
  platform::UniqueFd udp(BoundToDnsPort(SOCK_DGRAM));
  platform::UniqueFd tcp(BoundToDnsPort(SOCK_STREAM));
  if (udp.get() < 0 || tcp.get() < 0) return Failure("cannot listen on the DNS port");

  const std::string output = body();

  int queries = 0;
  std::string names;
  unsigned char datagram[4096];
  // Ends when recv finds the queue empty and returns -1. A datagram of length 0 still counts as a
  // query. The UDP names go into the report ahead of the TCP ones.
  for (ssize_t n; (n = recv(udp.get(), datagram, sizeof datagram, MSG_DONTWAIT)) >= 0;) {
    ++queries;
    names += QuestionName(datagram, static_cast<size_t>(n)) + "\t";
  }
  for (int fd; (fd = accept4(tcp.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(fd)) {
    ++queries;
    // Every name is followed by a tab, the last too, so that an unreadable one, noted as "", keeps
    // its place in the list.
    names += TcpQuestionName(fd) + "\t";
  }
  // The body's text goes last because it may hold newlines of its own.
  return std::to_string(queries) + "\n" + names + "\n" + output;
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
  if (!WriteResolverFiles(files.path(), why)) return false;
  int pipes[2];
  // Close-on-exec keeps the write end out of programs the body starts; one that outlived the child
  // would otherwise hold back the end of file the parent waits for.
  if (pipe2(pipes, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return false;
  }
  // Only the calling thread exists in the child, so the body cannot count on work done by the
  // test's other threads.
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
    // Leaves without destructors or exit handlers, so the child does not tear down its copies of
    // the parent's objects or flush the parent's buffered output a second time.
    _exit(0);
  }
  // With its own copy of the write end open, the parent would never see end of file and would wait
  // out the whole bound.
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
  // Has to come before waitpid, which has no bound of its own and would wait on a hanging child.
  // The child is reaped in either case.
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    *why = "the watched body did not end in time";
    return false;
  }
  // A real report starts with the query count, so text from the body cannot be mistaken for this
  // prefix.
  if (report.rfind("SKIP ", 0) == 0) {
    *why = report.substr(5);
    return false;
  }
  // An empty report means the child died before writing, for instance when the body crashed.
  const size_t newline = report.find('\n');
  if (newline == std::string::npos) {
    *why = "the watched child reported nothing";
    return false;
  }
  const size_t namesEnd = report.find('\n', newline + 1);
  if (namesEnd == std::string::npos) {
    *why = "the watched child reported no names";
    return false;
  }
  // For "2\na.test\tb.test\t\nhello" the newlines are at 1 and 16: the count is 2, the names are
  // the 14 characters from 2, and the output starts at 17. The watch is written only here, so a
  // failed call leaves it as it was.
  watch->queries = std::stoi(report.substr(0, newline));
  std::istringstream names(report.substr(newline + 1, namesEnd - newline - 1));
  watch->names.clear();
  for (std::string name; std::getline(names, name, '\t');) watch->names.push_back(name);
  watch->output = report.substr(namesEnd + 1);
  return true;
}

bool ResolverRecorder::Start(std::string* why) {
  if (geteuid() != 0) {
    *why = "a network namespace needs root";
    return false;
  }
  // ownNet_ doubles as the mark of a started recorder. If a step after the namespaces were opened
  // fails, it stays set, so that the destructor can still take the thread back; that object then
  // refuses another Start.
  if (ownNet_.valid()) {
    *why = "the recorder runs already";
    return false;
  }
  if (!WriteResolverFiles(files_.path(), why)) return false;
  int stop[2];
  // Non-blocking, so the destructor's write cannot hang on a full pipe.
  if (pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    *why = "no pipe";
    return false;
  }
  stopRead_.Reset(stop[0]);
  stopWrite_.Reset(stop[1]);
  // Opened before entering the new namespaces, as these descriptors are the way back. The path is
  // the thread's and not the process's, because namespaces belong to each thread.
  ownNet_.Reset(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  ownMounts_.Reset(open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
  if (!ownNet_.valid() || !ownMounts_.valid()) {
    *why = "cannot open the thread's namespaces";
    ownNet_.Reset();
    ownMounts_.Reset();
    return false;
  }
  const std::string entered =
      EnterResolverNamespaces(files_.path() + "/resolv.conf", files_.path() + "/nsswitch.conf");
  if (!entered.empty()) {
    *why = entered.substr(5);
    return false;
  }
  udp_.Reset(BoundToDnsPort(SOCK_DGRAM));
  tcp_.Reset(BoundToDnsPort(SOCK_STREAM));
  if (!udp_.valid() || !tcp_.valid()) {
    *why = "cannot listen on the DNS port";
    return false;
  }
  // Started last: the new thread inherits the namespaces, and it reads the descriptors without a
  // lock, which holds because they do not change until it is joined.
  recorder_ = std::thread([this] { Record(); });
  return true;
}

// Sleeps without a bound until a query or the stop byte arrives, then empties both listeners.
void ResolverRecorder::Record() {
  for (;;) {
    pollfd waits[3] = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (poll(waits, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char datagram[4096];
    for (ssize_t n; (n = recv(udp_.get(), datagram, sizeof datagram, MSG_DONTWAIT)) >= 0;)
      Note(QuestionName(datagram, static_cast<size_t>(n)));
    for (int fd; (fd = accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(fd))
      Note(TcpQuestionName(fd));
    // Looked at after the draining, so queries that were already queued when the stop came are
    // still noted.
    if (waits[2].revents != 0) return;
  }
}

// Called on the recorder thread while tests read the list. A query whose name cannot be read is
// noted as "".
void ResolverRecorder::Note(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_.push_back(name);
}

std::vector<std::string> ResolverRecorder::Names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}

// Must run on the thread that called Start, since setns moves only its caller. After a failed
// Start there may be no thread to join, but the way back is still taken. The files_ folder is
// removed only after this body.
ResolverRecorder::~ResolverRecorder() {
  if (recorder_.joinable()) {
    const char stop = 0;
    if (write(stopWrite_.get(), &stop, 1) != 1) {
      // A full pipe has woken the recorder already.
    }
    // The join comes before the descriptors are closed, as the recorder still polls them.
    recorder_.join();
  }
  udp_.Reset();
  tcp_.Reset();
  // Back where the thread was. Mounts cannot be left while threads started since share them: the
  // thread then keeps the resolver's files, on a network as offline as the tests' own.
  if (ownNet_.valid()) static_cast<void>(setns(ownNet_.get(), CLONE_NEWNET));
  if (ownMounts_.valid()) static_cast<void>(setns(ownMounts_.get(), CLONE_NEWNS));
}

std::string ResolverRecorder::ControlName() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The process id and a counter make a name this recorder has not given out before, such as
  // "recorder-control-4242-1.test" for the first, so an earlier look-up cannot pass for the new
  // one.
  return "recorder-control-" + std::to_string(getpid()) + "-" + std::to_string(++controls_) + ".test";
}

// Compares exactly, including case. Each check takes a fresh copy through Names, so the lock is
// free between checks and the recorder can add to the list.
bool ResolverRecorder::Heard(const std::string& name, int waitMs) const {
  return WaitUntil([&] {
    const std::vector<std::string> names = Names();
    return std::find(names.begin(), names.end(), name) != names.end();
  }, waitMs);
}

bool ResolverRecorder::HearsLookUps() {
  const std::string probe = ControlName();
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The look-up is expected to fail, as nobody answers it; what matters is that the query was
  // sent. The list is freed only on success, when there is one.
  if (getaddrinfo(probe.c_str(), "443", &hints, &found) == 0) freeaddrinfo(found);
  return Heard(probe);
}

// Compares in lower case and without trailing dots, but returns each name as it was given.
std::vector<std::string> ReservedNames(const std::vector<std::string>& names) {
  std::vector<std::string> reserved;
  for (const std::string& name : names) {
    std::string lower;
    for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!lower.empty() && lower.back() == '.') lower.pop_back();
    const std::string domain = "invalid";
    // The size check keeps the subtraction from wrapping below zero, and the dot in the pattern
    // keeps lookalikes out: "api.invalid" is compared from position 3 and matches, while
    // "notinvalid" yields "tinvalid" and does not.
    if (lower == domain ||
        (lower.size() > domain.size() &&
         lower.compare(lower.size() - domain.size() - 1, std::string::npos, "." + domain) == 0)) {
      reserved.push_back(name);
    }
  }
  return reserved;
}

}  // namespace velmora_test
