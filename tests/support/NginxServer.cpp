/*
 * Runs a real nginx for tests on two loopback ports, one http and one https, with its
 * configuration, logs and temporary files in a private folder. Start makes that folder once and
 * then calls LaunchOnce, which picks ports, writes the configuration, spawns nginx and probes it
 * until it answers, ends or runs out of time. A port can be lost between picking and use, so that
 * one outcome is tried again with new ports. A positive pid_ marks a child that still has to be
 * reaped; Stop clears it together with the ports.
 */
#include "NginxServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestHelpers.h"
#include "TestPki.h"
#include "platform/Process.h"

namespace velmora_test {

namespace {

using Clock = std::chrono::steady_clock;

// A loopback path nginx answers without a log line, so readiness probes never show in the log.
constexpr const char* kReadyPath = "/__velmora_ready";
constexpr int kLaunchAttempts = 5;

// Never negative, because poll takes a negative timeout as a wait without end. Less than a whole
// millisecond counts as 0.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Two distinct ports nobody listens on now: both bound at once, then released. Another process
// may take one before nginx binds it; the caller retries then.
bool TwoFreePorts(int* first, int* second, std::string* error) {
  int sockets[2] = {-1, -1};
  int ports[2] = {0, 0};
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    sockets[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address asks for port 0, so bind picks a free port and getsockname tells which
    // one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ok = sockets[i] >= 0 &&
         bind(sockets[i], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         getsockname(sockets[i], reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) ports[i] = ntohs(address.sin_port);
  }
  // errno is read before the close calls below, which may change it.
  if (!ok) *error = std::string("no free port: ") + std::strerror(errno);
  for (int fd : sockets) {
    if (fd >= 0) close(fd);
  }
  *first = ports[0];
  *second = ports[1];
  return ok;
}

// One request to the readiness path; true once nginx answers it.
bool Answers(int port, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait by the
  // deadline.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
      errno == EINPROGRESS) {
    pollfd entry = {fd, POLLOUT, 0};
    int soError = 0;
    socklen_t length = sizeof soError;
    const std::string request =
        std::string("GET ") + kReadyPath + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // A socket also turns writable when its connection failed, so SO_ERROR has to confirm the
    // connection. MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would
    // end the test process.
    if (poll(&entry, 1, MillisecondsLeft(deadline)) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      std::string reply;
      char buffer[256];
      entry.events = POLLIN;
      // The reply may come in pieces, and 12 is the length of "HTTP/1.1 204": after a first piece
      // of 10 bytes the loop reads again. If the peer closes early or time runs out, the text is
      // too short and the comparison fails.
      while (reply.size() < 12 && poll(&entry, 1, MillisecondsLeft(deadline)) == 1) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
      }
      answered = reply.compare(0, 12, "HTTP/1.1 204") == 0;
    }
  }
  close(fd);
  return answered;
}

// nginx takes its parameters as written; quotes keep any path one parameter.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Example: a"b becomes "a\"b", so a quote or backslash in a path cannot end the parameter
    // early.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

bool NginxServer::Available() { return access(kBinary, X_OK) == 0; }

std::string NginxServer::MissingMessage() {
  return std::string("nginx is not installed at ") + kBinary +
         " (scripts/setup.sh installs the nginx-light package)";
}

NginxServer::~NginxServer() {
  // nginx is stopped before its folder is removed, since it keeps its logs and pid file there.
  Stop();
  if (!folder_.empty()) RemoveTree(folder_);
}

bool NginxServer::Start(const std::string& root, std::string* error,
                        const std::string& certificate, int startTimeoutMs) {
  Stop();
  if (!Available()) {
    *error = MissingMessage();
    return false;
  }
  if (folder_.empty()) {
    std::string pattern = TempRoot() + "/nginx-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (mkdtemp(&pattern[0]) == nullptr) {
      *error = std::string("cannot make the nginx folder: ") + std::strerror(errno);
      return false;
    }
    // Set only once the folder exists, so the destructor removes nothing that was not made and a
    // later Start can try again.
    folder_ = pattern;
    MakeFolders(folder_ + "/logs");
    MakeFolders(folder_ + "/temp");
  }
  for (int attempt = 1;; ++attempt) {
    switch (LaunchOnce(root, certificate, startTimeoutMs, error)) {
      case Launch::Ready:
        return true;
      case Launch::Failed:
        return false;
      case Launch::PortTaken:
        // After the fifth lost port the error text of that last attempt is what the caller gets.
        if (attempt == kLaunchAttempts) return false;
        break;
    }
  }
}

NginxServer::Launch NginxServer::LaunchOnce(const std::string& root,
                                            const std::string& certificate, int timeoutMs,
                                            std::string* error) {
  // The ports are written into the configuration, so each attempt needs a new file as well as new
  // ports.
  if (!TwoFreePorts(&httpPort_, &httpsPort_, error) || !WriteConfig(root, certificate, error))
    return Launch::Failed;
  // nginx appends to its error log. An "Address already in use" left from the previous attempt
  // would make any later failure look like a lost port.
  unlink((folder_ + "/logs/error.log").c_str());
  if (!Spawn(error)) return Launch::Failed;

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while nginx runs. Once it has ended, this call reaps it, so pid_ is
    // cleared before Stop could signal a number that the system may have given to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string log = StartupLog();
      *error = "nginx ended at start-up:\n" + log;
      return log.find("Address already in use") != std::string::npos ? Launch::PortTaken
                                                                      : Launch::Failed;
    }
    // Probing comes before the deadline check, so even a timeout of 0 gets one probe. A single
    // probe may take up to a second.
    if (Answers(httpPort_, 1000)) return Launch::Ready;
    if (MillisecondsLeft(deadline) == 0) {
      *error = "nginx did not answer within " + std::to_string(timeoutMs) + " ms:\n" +
               StartupLog();
      Stop();
      return Launch::Failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool NginxServer::WriteConfig(const std::string& root, const std::string& certificate,
                              std::string* error) {
  const TestPki::Identity& identity = TlsPki().Get(certificate);
  const std::string& dir = folder_;
  std::ostringstream config;
  // Without "daemon off" nginx would fork into the background and the spawned process would end,
  // leaving pid_ naming the wrong process.
  config << "daemon off;\n"
         << "master_process on;\n"
         << "worker_processes 2;\n";
  // As root the workers would otherwise become nobody, who cannot enter the private folders.
  if (geteuid() == 0) config << "user root root;\n";
  config << "pid " << Quoted(dir + "/nginx.pid") << ";\n"
         << "lock_file " << Quoted(dir + "/nginx.lock") << ";\n"
         << "error_log " << Quoted(dir + "/logs/error.log") << " notice;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  keepalive_requests 100000;\n"
         << "  log_format ranges '$request \"$http_range\" $status $body_bytes_sent';\n"
         << "  access_log " << Quoted(dir + "/logs/access.log") << " ranges;\n";
  // Each kind gets its own folder, such as proxy_temp_path in temp/proxy, because the built-in
  // locations may not be writable for the test's user.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    config << "  " << kind << "_temp_path " << Quoted(dir + "/temp/" + kind) << ";\n";
  }
  config << "  server {\n"
         << "    listen 127.0.0.1:" << httpPort_ << ";\n"
         << "    listen 127.0.0.1:" << httpsPort_ << " ssl;\n"
         << "    server_name localhost;\n"
         << "    ssl_certificate " << Quoted(identity.certPath) << ";\n"
         << "    ssl_certificate_key " << Quoted(identity.keyPath) << ";\n"
         << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
         << "    root " << Quoted(root) << ";\n"
         << "    location = " << kReadyPath << " { access_log off; return 204; }\n"
         << "  }\n"
         << "}\n";
  if (!WriteFile(dir + "/nginx.conf", config.str(), 0600)) {
    *error = "cannot write " + dir + "/nginx.conf";
    return false;
  }
  return true;
}

bool NginxServer::Spawn(std::string* error) {
  const std::string prefix = folder_ + "/";
  const std::string configPath = folder_ + "/nginx.conf";
  const std::string errorLog = folder_ + "/logs/error.log";
  const std::string outputPath = folder_ + "/logs/output.log";
  // "-e" names the error log on the command line, so problems met before the configuration is read
  // also reach the file that StartupLog reads.
  std::vector<std::string> arguments = {kBinary, "-p", prefix, "-c", configPath, "-e", errorLog};
  std::vector<char*> argv;
  // argv points into the strings of arguments, so that vector must stay unchanged until
  // posix_spawn returns.
  for (auto& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  char* environment[] = {nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: output.log must be open as 1 before 2 is made a
  // copy of it, and all descriptors from 3 up are closed last.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own: the SIGKILL of last resort reaches the workers too.
  posix_spawnattr_setpgroup(&attributes, 0);
  // Blocked and ignored signals are inherited by a child. An empty mask and default handling make
  // sure that the SIGTERM from Stop reaches nginx whatever the test process has set.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int result = posix_spawn(&pid, kBinary, &actions, &attributes, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so the message is made from result and not from
  // errno.
  if (result != 0) {
    *error = std::string("cannot start nginx: ") + std::strerror(result);
    return false;
  }
  pid_ = pid;
  return true;
}

std::string NginxServer::StartupLog() const {
  return ReadFile(folder_ + "/logs/output.log") + ReadFile(folder_ + "/logs/error.log");
}

void NginxServer::Stop(int stopTimeoutMs) {
  // The guard does more than save work: kill with 0 would signal the test's own process group, and
  // with -1 every process it may signal.
  if (pid_ <= 0) return;
  platform::SpawnResult result;
  kill(pid_, SIGTERM);
  if (platform::WaitForChildFor(pid_, stopTimeoutMs, &result) != platform::WaitOutcome::Ended) {
    // The master is not reaped yet, so its group still names only what it started.
    kill(-pid_, SIGKILL);
    // After SIGKILL the wait is bounded too; a child that still has not ended is handed to
    // DetachChild, so Stop cannot hang.
    if (platform::WaitForChildFor(pid_, 5000, &result) != platform::WaitOutcome::Ended)
      platform::DetachChild(pid_);
  }
  pid_ = -1;
  httpPort_ = 0;
  httpsPort_ = 0;
}

// Meaningful only between a successful Start and Stop, as the port is 0 while no server runs.
std::string NginxServer::HttpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string NginxServer::HttpsUrl(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(httpsPort_) + path;
}

// nginx writes a request's line after it has finished the response, so a client can be done before
// the line exists; atLeast lets the caller wait for it. The log is kept across restarts of one
// object, so lines from before a restart count too.
std::vector<std::string> NginxServer::AccessLog(size_t atLeast, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<std::string> lines;
    std::ifstream file(folder_ + "/logs/access.log");
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
    // On timeout the lines found so far are returned without an error, so a caller has to check
    // their number.
    if (lines.size() >= atLeast || MillisecondsLeft(deadline) == 0) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmora_test
