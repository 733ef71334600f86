/*
 * Answers local clients over a Unix socket and, where the script permits, starts programs for
 * them. Listen prepares the socket; Serve then accepts one connection at a time and passes it to
 * Handle, which reads a frame, identifies the peer from the kernel's credentials and lets Decide
 * choose the reply. Decide draws its answers from the shared script, so the order of requests
 * determines which answer each one gets. Everything runs on one thread: a request that waits for
 * its program holds up later clients until that program ends.
 */
#include "AuthorityServer.h"

#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/AuthorityFrames.h"
#include "platform/Authorizer.h"
#include "platform/PrivilegedRun.h"
#include "platform/Process.h"
#include "platform/JsonText.h"
#include "platform/JsonReader.h"

namespace authority {

namespace {

// A client that connects and says nothing holds the authority up no longer than this.
constexpr int kRequestLimitMs = 5000;

Json::Value Reply(int32_t status) {
  Json::Value reply(Json::objectValue);
  reply["status"] = status;
  return reply;
}

}  // namespace

AuthorityServer::~AuthorityServer() {
  // listenFd_ can be open without a bound path when Listen fails early; socketPath_ is then still
  // unset, so no file at the requested path is removed.
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(socketPath_.c_str());
  }
  if (recordFd_ >= 0) close(recordFd_);
}

bool AuthorityServer::OpenRecord(const std::string& path, std::string* error) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_APPEND keeps lines from
  // earlier runs.
  recordFd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (recordFd_ < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool AuthorityServer::Listen(const std::string& socketPath, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A slash at index 0 is refused because the folder part would be empty: "/a.sock" fails,
  // "/run/x/a.sock" gives the folder "/run/x". The size test leaves room for the terminating zero
  // that memcpy copies below.
  const size_t slash = socketPath.rfind('/');
  if (socketPath.empty() || socketPath[0] != '/' || slash == 0 ||
      socketPath.size() >= sizeof address.sun_path) {
    *error = "the socket path must be absolute, below a folder, and short enough";
    return false;
  }
  const std::string folder = socketPath.substr(0, slash);
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = folder + ": " + std::strerror(errno);
    return false;
  }
  struct stat info;
  // Checked for a folder just made as well as for an existing one. lstat does not follow a link,
  // so a link to a suitable folder is refused too.
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = folder + " is not a folder of root's closed to others";
    return false;
  }
  // A free path skips this block. Anything but a socket is left in place, so a mistyped path does
  // not delete a file.
  if (lstat(socketPath.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      *error = socketPath + " exists and is not a socket";
      return false;
    }
    unlink(socketPath.c_str());  // left by an authority that was killed
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 ||
      bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = socketPath + ": " + std::strerror(errno);
    return false;
  }
  socketPath_ = socketPath;
  // The mode bind gives the socket file depends on the umask, hence the explicit chmod. It comes
  // before listen, so no client can connect until the mode is set.
  if (chmod(socketPath.c_str(), 0666) != 0 || listen(listenFd_, 16) != 0) {
    *error = socketPath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void AuthorityServer::Serve(int stopFd, bool watchStdin) {
  while (true) {
    // Programs started without waiting are reaped as they end.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // The 200 ms limit brings the loop back to reaping even when no client connects. A stop is
    // looked at before the listening socket, so it wins over a connection that is already waiting.
    pollfd entries[3] = {{listenFd_, POLLIN, 0}, {stopFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = poll(entries, watchStdin ? 3 : 2, 200);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (entries[1].revents != 0) return;
    if (watchStdin && entries[2].revents != 0) {
      char buffer[256];
      // The bytes are thrown away; only the end of input or a real error matters. Left unread,
      // they would make poll return at once every time.
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
    if (entries[0].revents & POLLIN) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Handle(fd);
        close(fd);
      }
    }
  }
}

void AuthorityServer::Handle(int fd) {
  Json::Value record(Json::objectValue);
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  record["peerUid"] = known ? Json::Value(static_cast<Json::UInt>(peer.uid)) : Json::Value();
  record["peerPid"] = known ? Json::Value(static_cast<Json::Int>(peer.pid)) : Json::Value();

  std::string body;
  Json::Value request;
  bool parsed = false;
  // The frame is read before the peer is judged, so the record can name the operation even of a
  // refused peer.
  if (platform::ReadAuthorityFrame(fd, kRequestLimitMs, &body)) {
    parsed = platform::ParseJsonObject(body, &request);
  }
  Json::Value reply;
  if (!known || !script_.Serves(peer.uid)) {
    record["op"] = parsed && request["op"].isString() ? request["op"] : Json::Value();
    record["decision"] = "refused-peer";
    reply = Reply(platform::kAuthorizationDenied);
  } else if (!parsed) {
    record["decision"] = "bad-request";
    reply = Reply(platform::kAuthorizationInternal);
  } else {
    reply = Decide(request, &record);
  }
  record["status"] = reply["status"];
  if (reply.isMember("exitStatus")) record["exitStatus"] = reply["exitStatus"];
  // Recorded before the reply is sent, so a client holding its reply can already look for the
  // line.
  Record(record);
  platform::WriteAuthorityFrame(fd, platform::CompactJson(reply));
}

Json::Value AuthorityServer::Decide(const Json::Value& request, Json::Value* record) {
  const Json::Value& op = request["op"];
  (*record)["op"] = op;
  if (op == "copyRights" && request["right"].isString()) {
    (*record)["right"] = request["right"];
    const int32_t status = script_.NextCopyRightsAnswer();
    (*record)["decision"] = DecisionName(status);
    return Reply(status);
  }
  const Json::Value& arguments = request["arguments"];
  bool wellFormed = op == "execute" && request["path"].isString() && arguments.isArray() &&
                    request["wait"].isBool();
  std::vector<std::string> argumentList;
  // The first argument that is not a string clears wellFormed and ends the loop: ["-a", 5] stops
  // at index 1.
  for (Json::ArrayIndex i = 0; wellFormed && i < arguments.size(); ++i) {
    wellFormed = arguments[i].isString();
    if (wellFormed) argumentList.push_back(arguments[i].asString());
  }
  if (!wellFormed) {
    (*record)["decision"] = "bad-request";
    return Reply(platform::kAuthorizationInternal);
  }
  const std::string path = request["path"].asString();
  const bool wait = request["wait"].asBool();
  (*record)["path"] = path;
  (*record)["arguments"] = arguments;
  (*record)["wait"] = wait;
  // Allows comes before NextExecuteAnswer so that a refused program uses up no scripted answer.
  // With execute set to ["deny", "grant"], a refused program followed by an allowed one leaves
  // "deny" for the allowed one.
  if (!script_.Allows(path, argumentList)) {
    (*record)["decision"] = "refused-program";
    return Reply(platform::kAuthorizationDenied);
  }
  const int32_t answer = script_.NextExecuteAnswer();
  if (answer != platform::kAuthorizationSuccess) {
    (*record)["decision"] = DecisionName(answer);
    return Reply(answer);
  }
  pid_t pid = -1;
  int error = 0;
  if (!platform::StartCleanProgram(path, argumentList, true, &pid, &error)) {
    (*record)["decision"] = "not-started";
    (*record)["error"] = std::strerror(error);
    return Reply(platform::kAuthorizationToolExecuteFailure);
  }
  (*record)["decision"] = "ran";
  (*record)["pid"] = static_cast<Json::Int>(pid);
  Json::Value reply = Reply(platform::kAuthorizationSuccess);
  if (wait) {
    platform::SpawnResult ended;
    // Serve's reaping cannot take this child's status first, since it runs only after Handle has
    // returned. Without wait, the reply leaves out exitStatus and Serve reaps the child later.
    if (!platform::WaitForChild(pid, &ended)) return Reply(platform::kAuthorizationInternal);
    reply["exitStatus"] = ended.exitStatus;
  }
  return reply;
}

void AuthorityServer::Record(Json::Value line) {
  if (recordFd_ < 0) return;
  // The line is passed by value, so the number is added to a copy. Numbering starts at 1 for each
  // server, even when the file already holds lines.
  line["seq"] = static_cast<Json::Int64>(++sequence_);
  const std::string text = platform::CompactJson(line) + "\n";
  // One write per line, appended: a reader never sees half a line of ours.
  const ssize_t written = write(recordFd_, text.data(), text.size());
  (void)written;
}

}  // namespace authority
