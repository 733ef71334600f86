// The suite's messaging library as the installer loads it: one client of the hub that the
// desktop service runs for each user (see HubProtocol.h). Messages sent before the hub is
// reachable wait in a bounded queue; messages from the hub are handed to the caller's receive
// callback on one delivery thread of the library's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "HubProtocol.h"
#include "SkelmApi.h"
#include "platform/JsonReader.h"
#include "platform/JsonText.h"
#include "platform/Settings.h"
#include "platform/Users.h"

#define SKELM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kModule[] = "Skelm";
const char kTag[] = "SkelmWrapper";
const char kSettingsName[] = "platform.json";
// Both queues are bounded; a full outgoing queue drops the new message (logged), a full
// incoming queue stops reading from the hub until the delivery thread catches up.
constexpr size_t kMaxQueued = 256;
constexpr int kRetryFirstMs = 100;
constexpr int kRetryMaxMs = 2000;
constexpr int kFrameTimeoutMs = 5000;

struct Message {
  std::string name;
  std::string data;
  std::string target;
};

std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Everything the library holds; one instance, guarded by its mutex.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool stopping = false;
  SkelmLogCallback log = nullptr;
  SkelmReceiveCallback receive = nullptr;
  std::string client;
  std::string socketPath;
  int wake = -1;       // eventfd: wakes the connection thread for sends and for close
  int connection = -1;  // the hub connection while it is up
  std::deque<Message> outgoing;
  std::deque<Message> incoming;
  std::thread connector;
  std::thread deliverer;
};

// Made on first use and freed when the library goes (after its threads have ended), not by
// the exit handlers, which run while the threads of a library never closed may still use it.
State* g_state = nullptr;
std::once_flag g_stateMade;

State& Shared() {
  std::call_once(g_stateMade, [] { g_state = new State(); });
  return *g_state;
}

void Log(uint64_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(uint64_t level, const char* format, ...) {
  SkelmLogCallback log;
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    log = Shared().log;
  }
  if (log == nullptr) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  log(level, kModule, kTag, "", "", "%s", line);
}

void Wake(int fd) {
  const uint64_t one = 1;
  ssize_t written = ::write(fd, &one, sizeof one);
  (void)written;
}

// ---- settings ----

std::string OwnFolder() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&Shared), &info) == 0 || info.dli_fname == nullptr)
    return "";
  char* resolved = ::realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return "";
  std::string path = resolved;
  std::free(resolved);
  return path.substr(0, path.rfind('/'));
}

// The library is not a program with a bundle: its settings lie beside it, and count only when
// root or this user owns them and nobody else can change them.
platform::Settings OwnSettings() {
  platform::Settings settings;
  const std::string folder = OwnFolder();
  if (folder.empty()) return settings;
  const std::string path = folder + "/" + kSettingsName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) Log(40, "Settings at %s cannot be opened: %s", path.c_str(), std::strerror(errno));
    return settings;
  }
  struct stat info;
  std::string error;
  platform::Settings read;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    Log(40, "Settings at %s are not a regular file; using the defaults", path.c_str());
  } else if ((info.st_uid != 0 && info.st_uid != ::geteuid()) ||
             (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Log(40, "Settings at %s may be changed by others; using the defaults", path.c_str());
  } else if (!platform::LoadSettingsDescriptor(fd, &read, &error)) {
    Log(40, "Settings at %s are unusable (%s); using the defaults", path.c_str(), error.c_str());
  } else {
    settings = read;
  }
  ::close(fd);
  return settings;
}

// The user's home in the platform's layout under the settings' root. Worked out here rather
// than through the platform layer's settings in force: those belong to the program that loaded
// the library, and installing ours would replace them for good.
std::string HomeOf(const platform::UserInfo& user, const platform::Settings& settings) {
  std::string root = settings.root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  if (user.uid == 0) return root + "/var/root";
  return root + "/Users/" + user.name;
}

// ---- the hub connection ----

// A connected socket to the hub, run by this user; -1 when there is none yet.
int ConnectToHub(const std::string& path, bool* refusedPeer) {
  *refusedPeer = false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    *refusedPeer = true;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string HelloFrame(const std::string& client) {
  Json::Value hello(Json::objectValue);
  hello["type"] = "hello";
  hello["client"] = client;
  return platform::CompactJson(hello);
}

std::string MessageFrame(const std::string& client, const Message& message) {
  Json::Value value(Json::objectValue);
  value["type"] = "message";
  value["from"] = client;
  value["target"] = message.target;
  value["name"] = message.name;
  value["data"] = message.data;
  return platform::CompactJson(value);
}

// A frame from the hub; false for anything but a well-formed message. The hub is another
// process, so its frames go through the guarded reader like any outside JSON.
bool ParseMessage(const std::string& json, Message* message) {
  Json::Value value;
  std::string type;
  if (!platform::ParseJsonObject(json, &value) || !platform::JsonString(value, "type", &type) ||
      type != "message" || !platform::JsonString(value, "name", &message->name))
    return false;
  if (!platform::JsonString(value, "data", &message->data)) message->data.clear();
  return true;
}

// Sends what waits, oldest first; false when the connection broke (the message that failed
// stays queued for the next connection).
bool Flush(State& state, int fd) {
  while (true) {
    std::string frame;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.stopping || state.outgoing.empty()) return true;
      frame = MessageFrame(state.client, state.outgoing.front());
    }
    if (!skelmhub::WriteFrame(fd, frame)) return false;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.outgoing.empty()) state.outgoing.pop_front();
  }
}

// Serves one connection until it breaks or the library closes.
void Serve(State& state, int fd) {
  while (true) {
    bool roomForIncoming;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.stopping) return;
      roomForIncoming = state.incoming.size() < kMaxQueued;
    }
    if (!Flush(state, fd)) {
      Log(40, "Connection to the hub lost while sending");
      return;
    }
    pollfd waiters[2] = {{state.wake, POLLIN, 0},
                         {fd, static_cast<short>(roomForIncoming ? POLLIN : 0), 0}};
    if (::poll(waiters, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waiters[0].revents & POLLIN) {
      uint64_t count;
      ssize_t got = ::read(state.wake, &count, sizeof count);
      (void)got;
    }
    if (waiters[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::string json;
      if (!skelmhub::ReadFrame(fd, json, kFrameTimeoutMs)) {
        Log(40, "Connection to the hub lost");
        return;
      }
      Message message;
      if (!ParseMessage(json, &message)) {
        Log(40, "Ignoring a frame from the hub that is not a message");
        continue;
      }
      std::lock_guard<std::mutex> lock(state.mutex);
      state.incoming.push_back(std::move(message));
      state.changed.notify_all();
    }
  }
}

// Connects, retrying until the hub is up, and serves each connection in turn until close.
void ConnectionLoop() {
  State& state = Shared();
  int retryMs = kRetryFirstMs;
  bool reportedWait = false;
  while (true) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.stopping) return;
      path = state.socketPath;
    }
    bool refusedPeer = false;
    const int fd = ConnectToHub(path, &refusedPeer);
    if (fd >= 0) {
      {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.stopping) {
          ::close(fd);
          return;
        }
        state.connection = fd;
      }
      if (skelmhub::WriteFrame(fd, HelloFrame(state.client))) {
        Log(20, "Connected to the hub at %s", path.c_str());
        retryMs = kRetryFirstMs;
        reportedWait = false;
        Serve(state, fd);
      }
      {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.connection = -1;
      }
      ::close(fd);
    } else if (refusedPeer) {
      Log(40, "The hub at %s is run by another user; not connecting", path.c_str());
    } else if (!reportedWait) {
      Log(20, "Waiting for the hub at %s", path.c_str());
      reportedWait = true;
    }
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait_for(lock, std::chrono::milliseconds(retryMs),
                           [&] { return state.stopping; });
    if (state.stopping) return;
    retryMs = std::min(retryMs * 2, kRetryMaxMs);
  }
}

void DeliveryLoop() {
  State& state = Shared();
  while (true) {
    Message message;
    SkelmReceiveCallback receive;
    {
      std::unique_lock<std::mutex> lock(state.mutex);
      state.changed.wait(lock, [&] { return state.stopping || !state.incoming.empty(); });
      if (state.stopping) return;
      message = std::move(state.incoming.front());
      state.incoming.pop_front();
      receive = state.receive;
      state.changed.notify_all();  // an injector may wait for room
      if (state.wake >= 0) Wake(state.wake);  // the connection may read again
    }
    SkelmMessage record{message.name.c_str(), message.data.c_str(), "", "", 0};
    receive(&record);
  }
}

}  // namespace

SKELM_EXPORT int initializeSkelm(SkelmLogCallback log, const char* client,
                                 SkelmReceiveCallback receive) {
  if (client == nullptr || *client == '\0' || receive == nullptr) return 1;
  State& state = Shared();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.running) return 2;
    // Taken now, so a second registration at the same time is refused.
    state.running = true;
    state.stopping = false;
    state.log = log;
  }
  const auto refuse = [&](int result) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.running = false;
    state.log = nullptr;
    return result;
  };
  std::optional<platform::UserInfo> user = platform::LookupUserById(::geteuid());
  if (!user) {
    Log(50, "No account for uid %u", static_cast<unsigned>(::geteuid()));
    return refuse(3);
  }
  const std::string path = skelmhub::SocketPath(HomeOf(*user, OwnSettings()));
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    Log(50, "Hub socket path too long: %s", path.c_str());
    return refuse(4);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return refuse(5);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.stopping) {
      // Closed while registering.
      ::close(wake);
      state.running = false;
      state.log = nullptr;
      return 6;
    }
    state.client = client;
    state.receive = receive;
    state.socketPath = path;
    state.wake = wake;
    state.outgoing.clear();
    state.incoming.clear();
    state.connector = std::thread(ConnectionLoop);
    state.deliverer = std::thread(DeliveryLoop);
  }
  Log(20, "Registered client %s; hub at %s", client, path.c_str());
  return 0;
}

SKELM_EXPORT void closeSkelm(void) {
  State& state = Shared();
  std::thread connector, deliverer;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.running || state.stopping) return;
    state.stopping = true;
    state.changed.notify_all();
    if (state.wake >= 0) Wake(state.wake);
    // A send or read blocked on the hub returns at once.
    if (state.connection >= 0) ::shutdown(state.connection, SHUT_RDWR);
    connector = std::move(state.connector);
    deliverer = std::move(state.deliverer);
  }
  if (!connector.joinable()) {
    // Closed while registering: the registration gives up on its own.
    return;
  }
  connector.join();
  // From inside a delivery the thread cannot wait for itself; it ends when the callback returns.
  if (deliverer.get_id() == std::this_thread::get_id())
    deliverer.detach();
  else
    deliverer.join();
  Log(20, "Closed");
  std::lock_guard<std::mutex> lock(state.mutex);
  ::close(state.wake);
  state.wake = -1;
  state.outgoing.clear();
  state.incoming.clear();
  state.receive = nullptr;
  state.log = nullptr;
  state.running = false;
  state.changed.notify_all();
}

SKELM_EXPORT void sendMessage(const SkelmMessage* message) {
  if (message == nullptr || message->name == nullptr) return;
  State& state = Shared();
  Message copy{message->name, Text(message->data),
               message->target != nullptr && *message->target != '\0' ? message->target
                                                                       : skelmhub::kServiceName};
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.running || state.stopping) return;
    if (state.outgoing.size() >= kMaxQueued) {
      full = true;
    } else {
      state.outgoing.push_back(std::move(copy));
      if (state.wake >= 0) Wake(state.wake);
    }
  }
  if (full) Log(40, "Send queue full; dropping %s", message->name);
}

SKELM_EXPORT int skelmTestInjectMessage(const SkelmMessage* message) {
  if (message == nullptr) return 1;
  State& state = Shared();
  std::unique_lock<std::mutex> lock(state.mutex);
  state.changed.wait(lock, [&] {
    return !state.running || state.stopping || state.incoming.size() < kMaxQueued;
  });
  if (!state.running || state.stopping) return 1;
  state.incoming.push_back(Message{Text(message->name), Text(message->data), ""});
  state.changed.notify_all();
  return 0;
}

// A library unloaded without closeSkelm must not leave its threads running in unmapped code.
__attribute__((destructor)) static void CloseAtUnload() {
  if (g_state == nullptr) return;
  closeSkelm();
  delete g_state;
  g_state = nullptr;
}
