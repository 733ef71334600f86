// Zorvo Desktop Service: the stand-in for the suite's desktop service. It records its start,
// hosts the suite's messaging hub for its user and follows a script, so tests and the demo can
// see what the installer handed it and steer what it answers.
//
// Records (one JSON object a line) go to "desktop-service.jsonl" in the folder that holds the
// ".app" bundle:
//   {"event":"start","arguments":[…],"uid":…,"euid":…,"pid":…,"time":"…"}
//   {"event":"greeting","helperBridgeName":"…","greeted":true}   the Install Helper's handshake
//   {"event":"hub","socket":"…"} or {"event":"hub","error":"…"}
//   {"event":"frame","client":"VLDI","frame":{…}}           every frame a client sent
//   {"event":"sent","client":"VLDI","frame":{…}}            every message the hub sent
//   {"event":"dropped","frame":{…}}                         for a client that is not connected
//   {"event":"refused","uid":…}                             a peer of another user
//   {"event":"exit","reason":"…"}
//
// The script "desktop-service.control" beside the records (read at start; only a file of root or
// of this user):
//   {"events":[{"afterMs":100,"name":"…","data":"…","target":"VLDI"}],
//    "replies":{"<message name>":[{"name":"…","data":"…","target":"…"}]},
//    "exitAfterMs":5000, "greetingTimeoutMs":120000}
// An event whose target is not connected when it is due waits until that client says hello. A
// reply goes to its target, by default the sender. Messages of the desktop app's apps component
// ("skelm.SuiteMessage.zvlc.apps.*") sent to the service go on unchanged to the desktop app
// (client "ZVL", held until it joins), before any scripted reply. The service ends after exitAfterMs, on
// SIGTERM, or, without exitAfterMs, after 120 s without any client.
//
// With --helperBridgeName=<name> it greets the Install Helper on that channel (this side owns it)
// with the installer's handshake, on a thread of its own, each step bounded by
// greetingTimeoutMs; the channel then stays open until the service ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../messaging/HubProtocol.h"
#include "PipeInstallHelperInterface.h"
#include "StandInSupport.h"
#include "platform/JsonText.h"
#include "platform/Settings.h"
#include "platform/StopSignal.h"
#include "platform/Users.h"
#include "platform/JsonReader.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRecordName[] = "desktop-service.jsonl";
constexpr char kControlName[] = "desktop-service.control";
constexpr int kIdleLimitMs = 120000;
constexpr int kFrameWaitMs = 2000;
constexpr size_t kMaxClientName = 64;
constexpr size_t kMaxClients = 32;
constexpr char kAppsPrefix[] = "skelm.SuiteMessage.zvlc.apps.";
constexpr char kDesktopAppClient[] = "ZVL";

struct ScriptMessage {
  int64_t afterMs = 0;
  std::string name;
  std::string data;
  std::string target;
  std::string from;  // empty: the service itself
};

ScriptMessage ReadMessage(const Json::Value& value, const std::string& defaultTarget) {
  ScriptMessage message;
  if (!value.isObject()) return message;
  message.afterMs = value.get("afterMs", 0).asInt64();
  message.name = value.get("name", "").asString();
  message.data = value.get("data", "").asString();
  message.target = value.get("target", defaultTarget).asString();
  return message;
}

Json::Value MessageFrame(const std::string& target, const std::string& name,
                         const std::string& data, const std::string& from) {
  Json::Value frame;
  frame["type"] = "message";
  frame["from"] = from.empty() ? skelmhub::kServiceName : from.c_str();
  frame["target"] = target;
  frame["name"] = name;
  frame["data"] = data;
  return frame;
}

class Hub {
 public:
  explicit Hub(std::string recordPath) : recordPath_(std::move(recordPath)) {}
  ~Hub() {
    for (const Client& client : clients_) close(client.fd);
    if (listenFd_ >= 0) {
      close(listenFd_);
      unlink(socketPath_.c_str());
    }
  }

  void record(Json::Value entry) { standin::AppendRecord(recordPath_, entry); }

  bool open(const std::string& home) {
    std::string error;
    const std::string folder = home + "/" + skelmhub::kFolderName;
    const std::string socketPath = skelmhub::SocketPath(home);
    Json::Value entry;
    entry["event"] = "hub";
    if (standin::EnsurePrivateFolder(folder, &error)) {
      const int live = standin::ConnectTo(socketPath);
      if (live >= 0) {
        close(live);
        error = "another hub serves " + socketPath;
      } else {
        listenFd_ = standin::ListenAt(socketPath, &error);
      }
    }
    if (listenFd_ < 0) {
      entry["error"] = error;
      record(entry);
      return false;
    }
    socketPath_ = socketPath;
    entry["socket"] = socketPath;
    record(entry);
    return true;
  }

  void loadScript(const Json::Value& control) {
    for (const Json::Value& event : control["events"])
      events_.push_back(ReadMessage(event, "VLDI"));
    std::stable_sort(
        events_.begin(), events_.end(),
        [](const ScriptMessage& a, const ScriptMessage& b) { return a.afterMs < b.afterMs; });
    const Json::Value& replies = control["replies"];
    if (replies.isObject())
      for (const std::string& name : replies.getMemberNames())
        for (const Json::Value& reply : replies[name])
          replies_[name].push_back(ReadMessage(reply, ""));
    if (control.isMember("exitAfterMs")) exitAfterMs_ = control["exitAfterMs"].asInt64();
  }

  // Serves until the stop descriptor is readable, exitAfterMs passes or the hub idles out.
  std::string serve(int stopFd) {
    const Clock::time_point start = Clock::now();
    Clock::time_point lastClient = start;
    size_t nextEvent = 0;
    while (true) {
      const Clock::time_point now = Clock::now();
      const int64_t elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      while (nextEvent < events_.size() && events_[nextEvent].afterMs <= elapsed)
        pending_.push_back(events_[nextEvent++]);
      flushPending();
      if (!clients_.empty()) lastClient = now;
      if (exitAfterMs_ >= 0 && elapsed >= exitAfterMs_) return "exitAfterMs";
      const int64_t idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - lastClient).count();
      if (exitAfterMs_ < 0 && idle >= kIdleLimitMs) return "idle";

      int64_t timeout = 1000;
      if (nextEvent < events_.size())
        timeout = std::min(timeout, events_[nextEvent].afterMs - elapsed);
      if (exitAfterMs_ >= 0) timeout = std::min(timeout, exitAfterMs_ - elapsed);
      std::vector<pollfd> waits;
      waits.push_back({stopFd, POLLIN, 0});
      if (listenFd_ >= 0) waits.push_back({listenFd_, POLLIN, 0});
      const size_t firstClient = waits.size();
      for (const Client& client : clients_) waits.push_back({client.fd, POLLIN, 0});
      if (poll(waits.data(), waits.size(), static_cast<int>(std::max<int64_t>(timeout, 0))) < 0)
        continue;
      if (waits[0].revents != 0) return "SIGTERM";
      if (listenFd_ >= 0 && (waits[1].revents & POLLIN) != 0) accept();
      std::vector<int> ready;
      for (size_t i = firstClient; i < waits.size(); ++i)
        if (waits[i].revents != 0) ready.push_back(waits[i].fd);
      for (int fd : ready) readFrom(fd);
    }
  }

 private:
  struct Client {
    int fd = -1;
    std::string name;  // empty until its hello
  };

  void accept() {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    uid_t uid = 0;
    pid_t pid = 0;
    if (!standin::PeerOf(fd, &uid, &pid) || uid != geteuid() || clients_.size() >= kMaxClients) {
      Json::Value entry;
      entry["event"] = "refused";
      entry["uid"] = static_cast<Json::Int64>(uid);
      record(entry);
      close(fd);
      return;
    }
    clients_.push_back({fd, ""});
  }

  Client* find(int fd) {
    for (Client& client : clients_)
      if (client.fd == fd) return &client;
    return nullptr;
  }
  Client* findNamed(const std::string& name) {
    for (Client& client : clients_)
      if (!client.name.empty() && client.name == name) return &client;
    return nullptr;
  }

  void drop(int fd) {
    close(fd);
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [fd](const Client& client) { return client.fd == fd; }),
                   clients_.end());
  }

  bool send(Client& client, const Json::Value& frame) {
    Json::Value entry;
    entry["event"] = "sent";
    entry["client"] = client.name;
    entry["frame"] = frame;
    record(entry);
    if (skelmhub::WriteFrame(client.fd, platform::CompactJson(frame))) return true;
    drop(client.fd);
    return false;
  }

  void flushPending() {
    for (auto it = pending_.begin(); it != pending_.end();) {
      Client* client = findNamed(it->target);
      if (client == nullptr) {
        ++it;
        continue;
      }
      send(*client, MessageFrame(it->target, it->name, it->data, it->from));
      it = pending_.erase(it);
    }
  }

  void readFrom(int fd) {
    std::string text;
    if (!skelmhub::ReadFrame(fd, text, kFrameWaitMs)) {
      drop(fd);
      return;
    }
    Json::Value frame;
    if (!platform::ParseJsonObject(text, &frame)) {
      drop(fd);
      return;
    }
    Client* client = find(fd);
    if (client == nullptr) return;
    Json::Value entry;
    entry["event"] = "frame";
    entry["client"] = client->name;
    entry["frame"] = frame;
    if (client->name.empty()) {
      const std::string name = frame.get("client", "").asString();
      if (frame.get("type", "").asString() != "hello" || name.empty() ||
          name.size() > kMaxClientName || name == skelmhub::kServiceName) {
        record(entry);
        drop(fd);
        return;
      }
      // A client that connects again replaces its earlier connection.
      if (Client* earlier = findNamed(name)) drop(earlier->fd);
      client = find(fd);
      client->name = name;
      entry["client"] = name;
      record(entry);
      flushPending();
      return;
    }
    record(entry);
    if (frame.get("type", "").asString() != "message") return;
    const std::string sender = client->name;
    const std::string target = frame.get("target", "").asString();
    const std::string name = frame.get("name", "").asString();
    if (target == skelmhub::kServiceName) {
      // The apps component lives in the desktop app: its messages go on to it unchanged (held
      // until it joins, like the scripted messages).
      if (name.compare(0, sizeof(kAppsPrefix) - 1, kAppsPrefix) == 0) {
        ScriptMessage passed;
        passed.name = name;
        passed.data = frame.get("data", "").asString();
        passed.target = kDesktopAppClient;
        passed.from = sender;
        pending_.push_back(passed);
        flushPending();
      }
      const auto replies = replies_.find(name);
      if (replies == replies_.end()) return;
      for (const ScriptMessage& reply : replies->second) {
        pending_.push_back(reply);
        if (pending_.back().target.empty()) pending_.back().target = sender;
      }
      flushPending();
      return;
    }
    Client* receiver = findNamed(target);
    if (receiver == nullptr) {
      Json::Value dropped;
      dropped["event"] = "dropped";
      dropped["frame"] = frame;
      record(dropped);
      return;
    }
    Json::Value forwarded = frame;
    forwarded["from"] = sender;  // the hub vouches for the sender, not the frame
    send(*receiver, forwarded);
  }

  std::string recordPath_;
  int listenFd_ = -1;
  std::string socketPath_;
  std::vector<Client> clients_;
  std::vector<ScriptMessage> events_;
  std::vector<ScriptMessage> pending_;
  std::map<std::string, std::vector<ScriptMessage>> replies_;
  int64_t exitAfterMs_ = -1;
};

std::string OptionValue(const std::vector<std::string>& args, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (const std::string& arg : args)
    if (arg.compare(0, prefix.size(), prefix) == 0) return arg.substr(prefix.size());
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  umask(022);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  if (!platform::LoadToolSettingsArguments(&args, &error)) {
    std::fprintf(stderr, "Zorvo Desktop Service: %s\n", error.c_str());
    return 78;
  }
  platform::GetSettings();  // ends the process when the bundle's settings are broken

  const std::string folder = standin::FolderBesideBundle();
  if (folder.empty()) {
    std::fprintf(stderr, "Zorvo Desktop Service: no place for the records\n");
    return 71;
  }
  Hub hub(standin::WritableRecordPath(folder + "/" + kRecordName));
  Json::Value start;
  start["event"] = "start";
  start["arguments"] = Json::Value(Json::arrayValue);
  for (const std::string& arg : args) start["arguments"].append(arg);
  start["uid"] = static_cast<Json::Int64>(getuid());
  start["euid"] = static_cast<Json::Int64>(geteuid());
  start["pid"] = static_cast<Json::Int64>(getpid());
  start["time"] = standin::UtcNow();
  hub.record(start);

  Json::Value control;
  if (!standin::ReadControlFile(folder + "/" + kControlName, &control, &error)) {
    Json::Value entry;
    entry["event"] = "control";
    entry["error"] = error;
    hub.record(entry);
    control = Json::Value();
  }
  if (control.isObject()) hub.loadScript(control);

  const int stopFd = platform::InstallStopSignalPipe();
  if (stopFd < 0) return 71;
  signal(SIGPIPE, SIG_IGN);

  const std::optional<platform::UserInfo> user = platform::LookupUserById(geteuid());
  if (user) hub.open(platform::HomeFolderOf(*user));

  // The greeting runs beside the hub; its channel stays open while the service lives.
  const std::string bridge = OptionValue(args, "helperBridgeName");
  const uint32_t greetingMs = static_cast<uint32_t>(
      control.isObject() ? control.get("greetingTimeoutMs", 120000).asUInt() : 120000);
  PipeInstallHelperInterface installHelper(greetingMs, greetingMs, greetingMs);
  std::atomic<bool> greetingDone{true};
  std::thread greeter;
  if (!bridge.empty()) {
    greetingDone = false;
    greeter = std::thread([&] {
      Json::Value entry;
      entry["event"] = "greeting";
      entry["helperBridgeName"] = bridge;
      entry["greeted"] = installHelper.performHandshake(bridge);
      hub.record(entry);
      greetingDone = true;
    });
  }

  Json::Value exit;
  exit["event"] = "exit";
  exit["reason"] = hub.serve(stopFd);
  hub.record(exit);
  if (greeter.joinable()) {
    if (!greetingDone) {
      // A greeting still waiting for its partner does not hold the service up; as the channel's
      // owner, the service takes its pipes and folder along.
      const size_t slash = bridge.find('/');
      if (slash != std::string::npos && slash > 0 &&
          bridge.find('/', slash + 1) == std::string::npos &&
          bridge.find("..") == std::string::npos) {
        unlink(("/tmp/" + bridge + "_IN").c_str());
        unlink(("/tmp/" + bridge + "_OUT").c_str());
        rmdir(("/tmp/" + bridge.substr(0, slash)).c_str());
      }
      std::_Exit(0);
    }
    greeter.join();
  }
  return 0;
}
