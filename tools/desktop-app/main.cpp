// Velmora: the stand-in for the suite's desktop app. Each launch appends one JSON line to a
// record file, so tests and the demo can see who launched it and how:
//
//   {"arguments":["--a","b"],"uid":501,"euid":501,"gid":20,"egid":20,"pid":1234,
//    "time":"2026-12-14T10:00:00Z"}
//
// The record file is $VELMORA_APP_RECORD when that is an absolute path; otherwise
// "launches.jsonl" in the folder that holds the app bundle (".../ZVL/launches.jsonl" for
// ".../ZVL/Velmora.app/Contents/MacOS/Velmora"), or beside the executable when it does not sit
// in a bundle. The file is opened with O_APPEND|O_CREAT|O_NOFOLLOW (and O_NONBLOCK, so a FIFO
// there cannot hold the launch), mode 0644 under umask 022 (in "<home>/.velmora-records" when this
// user may not write beside the bundle, as in an installed one),
// and the line goes out in one write so concurrent launches never interleave. A record that
// cannot be written is reported on standard error; the launch still succeeds, as the real app's
// would.
//
// One instance per user: when the user's home (platform settings beside the bundle, in
// Resources/platform.json) exists, the first start holds "<home>/.velmora-app/instance.lock"
// and listens on "<home>/.velmora-app/instance" (a 0700 folder; peers of other users are
// refused). A later start hands its arguments to the first and exits 0 without a line of its
// own; the first records them as a launch line (with the later start's pid and "handedTo": its
// own pid). The first then connects to the messaging hub as client "ZVL" and, its apps view
// being up at once (also with --showwindow=false: a hidden app loads its apps all the same),
// sends "skelm.SuiteMessage.any.zvlc.app.AppsUILoaded" to "VLDI". It stays while the hub does,
// until SIGTERM; without a hub within 3 s it exits 0. Without a home it records and exits, as
// before.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../messaging/HubProtocol.h"
#include "StandInSupport.h"
#include "platform/JsonText.h"
#include "platform/Settings.h"
#include "platform/StopSignal.h"
#include "platform/Users.h"

namespace {

const char kRecordVariable[] = "VELMORA_APP_RECORD";
const char kRecordName[] = "launches.jsonl";
const char kInstanceFolder[] = ".velmora-app";
const char kClientName[] = "ZVL";
const char kAppsUILoaded[] = "skelm.SuiteMessage.any.zvlc.app.AppsUILoaded";
constexpr int kHubWaitMs = 3000;
constexpr int kHandOverWaitMs = 2000;

int g_stopFd = -1;

std::string JsonString(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          // Bytes above 0x7f pass as they are; arguments are normally UTF-8.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string OwnExecutable() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
}

std::string RecordPath() {
  const char* configured = std::getenv(kRecordVariable);
  if (configured != nullptr && configured[0] == '/') return configured;
  const std::string executable = OwnExecutable();
  if (executable.empty()) return std::string();
  const std::string macos = Dirname(executable);
  const std::string contents = Dirname(macos);
  const std::string bundle = Dirname(contents);
  const bool inBundle = Basename(macos) == "MacOS" && Basename(contents) == "Contents" &&
                        bundle.size() > 4 && bundle.compare(bundle.size() - 4, 4, ".app") == 0;
  return (inBundle ? Dirname(bundle) : macos) + "/" + kRecordName;
}

std::string LaunchLine(const std::vector<std::string>& arguments, pid_t pid, pid_t handedTo) {
  std::string line = "{\"arguments\":[";
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += ",";
    line += JsonString(arguments[i].c_str());
  }
  line += "],\"uid\":" + std::to_string(getuid()) + ",\"euid\":" + std::to_string(geteuid()) +
          ",\"gid\":" + std::to_string(getgid()) + ",\"egid\":" + std::to_string(getegid()) +
          ",\"pid\":" + std::to_string(pid) + ",\"time\":" + JsonString(standin::UtcNow().c_str());
  if (handedTo > 0) line += ",\"handedTo\":" + std::to_string(handedTo);
  return line + "}\n";
}

void WriteRecord(const std::string& line) {
  const std::string path = standin::WritableRecordPath(RecordPath());
  if (path.empty()) {
    std::fprintf(stderr, "Velmora: no place for the launch record\n");
    return;
  }
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "Velmora: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "Velmora: %s is not a regular file\n", path.c_str());
  } else if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "Velmora: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  }
  close(fd);
}

bool ParseObject(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), out, nullptr) && out->isObject();
}

// A connection to the first instance, checked to be of this user.
int ConnectOwn(const std::string& path) {
  const int fd = standin::ConnectTo(path);
  uid_t uid = 0;
  pid_t pid = 0;
  if (fd >= 0 && (!standin::PeerOf(fd, &uid, &pid) || uid != geteuid())) {
    close(fd);
    return -1;
  }
  return fd;
}

// A later start: hands the arguments over. False when the first instance could not take them.
bool HandOver(const std::string& socketPath, const std::vector<std::string>& arguments) {
  int fd = -1;
  for (int waited = 0; fd < 0 && waited < kHandOverWaitMs; waited += 50) {
    fd = ConnectOwn(socketPath);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) return false;
  Json::Value request;
  request["arguments"] = Json::Value(Json::arrayValue);
  for (const std::string& argument : arguments) request["arguments"].append(argument);
  std::string reply;
  const bool done = skelmhub::WriteFrame(fd, platform::CompactJson(request)) &&
                    skelmhub::ReadFrame(fd, reply, kHandOverWaitMs);
  close(fd);
  return done;
}

void TakeHandOver(int listenFd) {
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  uid_t uid = 0;
  pid_t pid = 0;
  std::string text;
  Json::Value request;
  if (standin::PeerOf(fd, &uid, &pid) && uid == geteuid() &&
      skelmhub::ReadFrame(fd, text, kHandOverWaitMs) && ParseObject(text, &request) &&
      request["arguments"].isArray()) {
    std::vector<std::string> arguments;
    for (const Json::Value& argument : request["arguments"])
      arguments.push_back(argument.isString() ? argument.asString() : std::string());
    WriteRecord(LaunchLine(arguments, pid, getpid()));
    skelmhub::WriteFrame(fd, "{}");
  }
  close(fd);
}

// Waits up to kHubWaitMs for the hub, taking later starts meanwhile; -1 without one or when
// asked to stop.
int ConnectToHub(const std::string& home, int listenFd) {
  const std::string path = skelmhub::SocketPath(home);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHubWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ConnectOwn(path);
    if (fd >= 0) return fd;
    pollfd waits[2] = {{g_stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    if (poll(waits, 2, 100) > 0) {
      if (waits[0].revents != 0) return -1;
      if (waits[1].revents != 0) TakeHandOver(listenFd);
    }
  }
  return -1;
}

// The first instance: announces its apps view on the hub and serves later starts while the hub
// is there.
void RunFirstInstance(const std::string& home, int listenFd) {
  const int hub = ConnectToHub(home, listenFd);
  if (hub < 0) return;
  Json::Value hello;
  hello["type"] = "hello";
  hello["client"] = kClientName;
  Json::Value loaded;
  loaded["type"] = "message";
  loaded["from"] = kClientName;
  loaded["target"] = "VLDI";
  loaded["name"] = kAppsUILoaded;
  loaded["data"] = "";
  if (!skelmhub::WriteFrame(hub, platform::CompactJson(hello)) ||
      !skelmhub::WriteFrame(hub, platform::CompactJson(loaded))) {
    close(hub);
    return;
  }
  while (true) {
    pollfd waits[3] = {{g_stopFd, POLLIN, 0}, {hub, POLLIN, 0}, {listenFd, POLLIN, 0}};
    if (poll(waits, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[0].revents != 0) break;
    if (waits[2].revents != 0) TakeHandOver(listenFd);
    if (waits[1].revents != 0) {
      std::string frame;
      if (!skelmhub::ReadFrame(hub, frame, kHandOverWaitMs)) break;  // the hub is gone
    }
  }
  close(hub);
}

}  // namespace

int main(int argc, char** argv) {
  umask(022);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string error;
  if (!platform::LoadToolSettingsArguments(&arguments, &error))
    std::fprintf(stderr, "Velmora: %s\n", error.c_str());
  const std::string line = LaunchLine(arguments, getpid(), 0);

  std::string home;
  if (error.empty()) {
    if (const std::optional<platform::UserInfo> user = platform::LookupUserById(geteuid()))
      home = platform::HomeFolderOf(*user);
  }
  struct stat info;
  const std::string folder = home + "/" + kInstanceFolder;
  if (home.empty() || stat(home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      !standin::EnsurePrivateFolder(folder, &error)) {
    WriteRecord(line);
    return 0;
  }
  const std::string socketPath = folder + "/instance";
  const int lock =
      open((folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) {
    WriteRecord(line);
    return 0;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (!HandOver(socketPath, arguments)) WriteRecord(line);
    return 0;
  }
  WriteRecord(line);
  g_stopFd = platform::InstallStopSignalPipe();
  if (g_stopFd < 0) return 0;
  signal(SIGPIPE, SIG_IGN);
  const int listenFd = standin::ListenAt(socketPath, &error);
  if (listenFd >= 0) {
    RunFirstInstance(home, listenFd);
    close(listenFd);
    unlink(socketPath.c_str());
  }
  close(lock);
  return 0;
}
