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
//
// Its apps component answers the installer's "skelm.SuiteMessage.zvlc.apps.*" messages that
// reach it through the hub. Every message it receives is a line of "apps-messages.jsonl" beside
// the launch record: {"event":"message","from":"…","name":"…","data":"…","time":"…"}. The
// script "desktop-app.control" in the same folder (read at start; a regular file of root or of
// this user, not through a link, at most 1 MiB) steers it:
//   {"registrationAck":true, "announceAppsView":true, "sapCode":"PHSP",
//    "onRegistration":[{"afterMs":100,"status":"inProgress","progress":40}, …],
//    "actions":[[{"afterMs":100,"status":"Completed"}, …], […]]}
// "registerForStatusMessages" is answered with "registrationAck" unless registrationAck is false;
// the first registration also plays "onRegistration" (the install the app begins by itself).
// Each "performAppAction" or "confirmAppAction" takes the next list of "actions". A list is
// played to "VLDI" as "skelm.SuiteMessage.zvlc.apps.status" messages, each afterMs after the one
// before. An entry is either {"payload":"<raw text>"} or the parts of the status XML: "status",
// "progress" (number or text), "cancelable", "errorCode", "command" (default "install"),
// "sapCode" (default the action's, else the script's), and "confirmation": {"type","id",
// "version","conflictingProcesses","uninstallProductName","buttons":[{"id","value"}]}; "name"
// replaces the message name. With announceAppsView false the app does not send AppsUILoaded
// (the apps component alone, as during a product install).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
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
#include "platform/JsonReader.h"

namespace {

const char kRecordVariable[] = "VELMORA_APP_RECORD";
const char kRecordName[] = "launches.jsonl";
const char kInstanceFolder[] = ".velmora-app";
const char kClientName[] = "ZVL";
const char kAppsUILoaded[] = "skelm.SuiteMessage.any.zvlc.app.AppsUILoaded";
const char kAppsPrefix[] = "skelm.SuiteMessage.zvlc.apps.";
const char kControlName[] = "desktop-app.control";
const char kMessagesName[] = "apps-messages.jsonl";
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
  return platform::ParseJsonObject(text, out);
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

std::string XmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Element(const std::string& name, const std::string& text) {
  return "<" + name + ">" + XmlText(text) + "</" + name + ">";
}

// The text of the first <name> element of a payload; empty when there is none.
std::string ElementText(const std::string& xml, const std::string& name) {
  const std::string open = "<" + name + ">";
  const size_t begin = xml.find(open);
  if (begin == std::string::npos) return std::string();
  const size_t end = xml.find("</" + name + ">", begin);
  if (end == std::string::npos) return std::string();
  return xml.substr(begin + open.size(), end - begin - open.size());
}

std::string AsText(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isBool()) return value.asBool() ? "true" : "false";
  if (value.isIntegral()) return std::to_string(value.asLargestInt());
  return std::string();
}

// The status XML an entry of the script describes.
std::string StatusXml(const Json::Value& entry, const std::string& actionSapCode) {
  std::string status = Element("command", entry.get("command", "install").asString());
  if (entry.isMember("status")) status += Element("status", AsText(entry["status"]));
  if (entry.isMember("cancelable")) status += Element("cancelable", AsText(entry["cancelable"]));
  if (entry.isMember("progress"))
    status += Element("totalProgressPercent", AsText(entry["progress"]));
  if (entry.isMember("errorCode"))
    status += "<errorDetails>" + Element("errorCode", AsText(entry["errorCode"])) +
              "</errorDetails>";
  const Json::Value& confirmation = entry["confirmation"];
  if (confirmation.isObject()) {
    std::string details;
    if (confirmation.isMember("type"))
      details += Element("confirmationType", AsText(confirmation["type"]));
    if (confirmation.isMember("id"))
      details += Element("confirmationID", AsText(confirmation["id"]));
    if (confirmation.isMember("version"))
      details += Element("confirmationVersion", AsText(confirmation["version"]));
    if (confirmation.isMember("conflictingProcesses"))
      details += "<confirmationBody>" +
                 Element("conflictingProcessesList", AsText(confirmation["conflictingProcesses"])) +
                 "</confirmationBody>";
    if (confirmation.isMember("uninstallProductName"))
      details += "<additionalData>" +
                 Element("uninstallProductName", AsText(confirmation["uninstallProductName"])) +
                 "</additionalData>";
    for (const Json::Value& button : confirmation["buttons"])
      details += "<confirmationButtons>" + Element("id", AsText(button["id"])) +
                 Element("value", AsText(button["value"])) + "</confirmationButtons>";
    status += "<confirmationDetails>" + details + "</confirmationDetails>";
  }
  const std::string sapCode =
      entry.isMember("sapCode") ? AsText(entry["sapCode"]) : actionSapCode;
  return "<response>" + Element("sapCode", sapCode) + "<status>" + status + "</status></response>";
}

// The apps component: records what reaches it and answers from its script.
class AppsComponent {
 public:
  AppsComponent() {
    const std::string folder = Dirname(RecordPath());
    messagesPath_ = standin::WritableRecordPath(folder + "/" + kMessagesName);
    std::string error;
    if (!standin::ReadControlFile(folder + "/" + kControlName, &control_, &error)) {
      std::fprintf(stderr, "Velmora: %s\n", error.c_str());
      control_ = Json::Value();
    }
    if (!control_.isObject()) control_ = Json::Value(Json::objectValue);
  }

  void receive(const Json::Value& frame) {
    if (frame.get("type", "").asString() != "message") return;
    const std::string name = frame.get("name", "").asString();
    const std::string data = frame.get("data", "").asString();
    Json::Value entry;
    entry["event"] = "message";
    entry["from"] = frame.get("from", "").asString();
    entry["name"] = name;
    entry["data"] = data;
    entry["time"] = standin::UtcNow();
    if (!messagesPath_.empty()) standin::AppendRecord(messagesPath_, entry);
    if (name.compare(0, sizeof kAppsPrefix - 1, kAppsPrefix) != 0) return;
    const std::string kind = name.substr(sizeof kAppsPrefix - 1);
    if (kind == "registerForStatusMessages") {
      if (!control_.get("registrationAck", true).asBool()) return;
      schedule(0, std::string(kAppsPrefix) + "registrationAck", "");
      if (!registered_) play(control_["onRegistration"], "");
      registered_ = true;
    } else if (kind == "performAppAction" || kind == "confirmAppAction") {
      const Json::Value& actions = control_["actions"];
      if (!actions.isArray() || nextAction_ >= actions.size()) return;
      play(actions[nextAction_++], ElementText(data, "sapCode"));
    }
  }

  bool announcesAppsView() const { return control_.get("announceAppsView", true).asBool(); }

  // Milliseconds until the next message is due; -1 when none is.
  int msToNext() const {
    if (due_.empty()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          due_.front().at - std::chrono::steady_clock::now())
                          .count();
    return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
  }

  // Sends what is due; false when the hub is gone.
  bool sendDue(int hub) {
    while (!due_.empty() && due_.front().at <= std::chrono::steady_clock::now()) {
      Json::Value frame;
      frame["type"] = "message";
      frame["from"] = kClientName;
      frame["target"] = "VLDI";
      frame["name"] = due_.front().name;
      frame["data"] = due_.front().data;
      due_.pop_front();
      if (!skelmhub::WriteFrame(hub, platform::CompactJson(frame))) return false;
    }
    return true;
  }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::string name;
    std::string data;
  };

  void play(const Json::Value& list, const std::string& actionSapCode) {
    if (!list.isArray()) return;
    const std::string sapCode =
        actionSapCode.empty() ? control_.get("sapCode", "").asString() : actionSapCode;
    int64_t delay = 0;
    for (const Json::Value& step : list) {
      if (!step.isObject()) continue;
      delay += step.get("afterMs", 0).asInt64();
      const std::string payload =
          step.isMember("payload") ? AsText(step["payload"]) : StatusXml(step, sapCode);
      schedule(delay, step.get("name", std::string(kAppsPrefix) + "status").asString(), payload);
    }
  }

  // Kept in time order: a later list may be due before the rest of an earlier one.
  void schedule(int64_t afterMs, const std::string& name, const std::string& data) {
    Due message{std::chrono::steady_clock::now() + std::chrono::milliseconds(afterMs), name, data};
    auto at = due_.end();
    while (at != due_.begin() && std::prev(at)->at > message.at) --at;
    due_.insert(at, std::move(message));
  }

  std::string messagesPath_;
  Json::Value control_;
  Json::ArrayIndex nextAction_ = 0;
  bool registered_ = false;
  std::deque<Due> due_;
};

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
  AppsComponent apps;
  if (!skelmhub::WriteFrame(hub, platform::CompactJson(hello)) ||
      (apps.announcesAppsView() && !skelmhub::WriteFrame(hub, platform::CompactJson(loaded)))) {
    close(hub);
    return;
  }
  while (true) {
    pollfd waits[3] = {{g_stopFd, POLLIN, 0}, {hub, POLLIN, 0}, {listenFd, POLLIN, 0}};
    if (poll(waits, 3, apps.msToNext()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[0].revents != 0) break;
    if (waits[2].revents != 0) TakeHandOver(listenFd);
    if (waits[1].revents != 0) {
      std::string text;
      if (!skelmhub::ReadFrame(hub, text, kHandOverWaitMs)) break;  // the hub is gone
      Json::Value frame;
      if (ParseObject(text, &frame)) apps.receive(frame);
    }
    if (!apps.sendDue(hub)) break;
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
