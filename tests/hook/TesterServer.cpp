/*
 * Listens on a Unix socket and answers each JSON request line with one JSON line, running scripts
 * in views the host has registered. start() puts the socket at its path, notes the file's identity
 * and starts a thread. That thread runs serve(), which holds the connections and hands each line
 * to answer(), which looks up the view and calls runScript(). Requests are handled one at a time,
 * so a slow script delays the other clients and stop(). The view map is shared with the host's
 * calls under a mutex, and a byte in the wake-up pipe ends the loop.
 */
#include "TesterServer.h"

#include <fcntl.h>
#include <json/writer.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "HtmlView.h"
#include "SafeJson.h"

namespace {

// A line longer than this is no request: the connection is answered once and closed.
constexpr size_t kMaxLine = 1 << 20;
// A further connection is accepted and closed at once, without an answer.
constexpr size_t kMaxClients = 16;
// An answer nobody reads does not hold the server (and so the host's shut-down) for longer.
constexpr int kSendTimeoutSeconds = 5;
// What a failing script put in its result is quoted up to this size.
constexpr size_t kMaxDetail = 1024;

// The screen is null when the body has no data-screen, so a page without one can be told from a
// page whose screen is an empty text.
const char* const kSnapshotScript =
    "(function(){var b=document.body;"
    "var s=(b&&b.dataset&&b.dataset.screen!==undefined)?String(b.dataset.screen):null;"
    "return {screen:s,title:String(document.title)};})()";

// An empty indentation keeps the whole value on one line, which the protocol needs because a
// newline ends an answer. Newlines inside strings are written escaped.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// The id is null when the request could not be parsed far enough to have one.
std::string ErrorAnswer(const Json::Value& id, const std::string& error) {
  Json::Value answer(Json::objectValue);
  answer["id"] = id;
  answer["ok"] = false;
  answer["error"] = error;
  return Compact(answer);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The path must leave room for a final zero byte, which the memset has already put there. With
  // Linux's 108-byte field the longest path is 107 bytes.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// A live server behind the path answers a connect.
bool SomeoneListens(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return answered;
}

// Reads errno, so it must be called before any clean-up call that could change it.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a client that has gone into an error instead of a SIGPIPE that would end the host.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // This is also where the send timeout ends up; the caller then drops the client.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Root may drive any user's installer; other users are kept out by the socket's mode as well.
bool PeerAllowed(int fd) {
  // The kernel recorded these credentials when the peer connected, so the client cannot choose
  // them.
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == geteuid();
}

// The bytes in pending have arrived but are not yet ended by a newline.
struct Client {
  int fd;
  std::string pending;
};

}  // namespace

TesterServer::~TesterServer() { stop(); }

bool TesterServer::start(const std::string& path, std::string* error) {
  if (listenFd_ >= 0) {
    *error = "the tester already serves " + path_;
    return false;
  }
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    *error = "the socket path is empty or too long";
    return false;
  }
  struct stat existing;
  // lstat looks at the name itself, so a symbolic link is refused even when it points to a socket.
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode) || existing.st_uid != geteuid()) {
      *error = path + " exists and is not a socket of this user";
      return false;
    }
    if (SomeoneListens(path)) {
      *error = path + " is served by another process";
      return false;
    }
    unlink(path.c_str());  // left by a run that ended without finalizing
  } else if (errno != ENOENT) {
    *error = Reason("cannot check " + path);
    return false;
  }

  // Bound and given its mode inside a private folder, then moved to its name: nobody else can
  // reach the socket before it is 0600.
  const size_t slash = path.rfind('/');
  // For "/run/a/t.sock" the folder is "/run/a/", and for plain "t.sock" it is ".". Staying beside
  // the target keeps the later rename within one folder.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string privateFolder = folder + (slash == std::string::npos ? "/" : "") + ".tester-XXXXXX";
  // mkdtemp makes the folder with mode 0700 and writes the chosen name over the X's in place.
  if (mkdtemp(&privateFolder[0]) == nullptr) {
    *error = Reason("cannot make a private folder beside " + path);
    return false;
  }
  // This path has to fit a socket address too. It swaps the socket's own name for 16 characters,
  // so a short name in a deep folder can fail here although the final path fits.
  const std::string bound = privateFolder + "/s";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool made = false;
  sockaddr_un boundAddress;
  if (fd < 0) {
    *error = Reason("cannot make a socket");
  } else if (!FillAddress(bound, &boundAddress)) {
    *error = "the socket path is too long";
  } else if (bind(fd, reinterpret_cast<const sockaddr*>(&boundAddress), sizeof(boundAddress)) !=
             0) {
    *error = Reason("cannot bind " + bound);
  } else if (chmod(bound.c_str(), 0600) != 0) {
    *error = Reason("cannot set the mode of " + bound);
  } else if (listen(fd, 8) != 0) {
    *error = Reason("cannot listen");
  } else if (renameat2(AT_FDCWD, bound.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    *error = Reason("cannot move the socket to " + path);
  } else {
    // The rename refuses to replace anything, so whatever took the name after the check above
    // makes start fail instead of being overwritten.
    made = true;
  }
  // After a successful move nothing is left under this name and the call does nothing; after a
  // failure it empties the folder so that rmdir can remove it.
  unlink(bound.c_str());
  rmdir(privateFolder.c_str());
  struct stat placed;
  if (made && (lstat(path.c_str(), &placed) != 0 || !S_ISSOCK(placed.st_mode))) {
    *error = path + " changed while it was made";
    made = false;
  }
  // The pipe is made only once the socket is in place, so a failure here with made still true is
  // the pipe's, and the placed socket must be removed again.
  if (!made || pipe2(wakeFds_, O_CLOEXEC) != 0) {
    if (made) *error = Reason("cannot make the wake-up pipe");
    if (made) unlink(path.c_str());
    if (fd >= 0) close(fd);
    return false;
  }
  path_ = path;
  // Device and inode identify the file, so stop() can tell it from another one later put at the
  // same name.
  device_ = placed.st_dev;
  inode_ = placed.st_ino;
  listenFd_ = fd;
  // The thread reads the descriptors at once, so they are set before it starts. If it cannot
  // start, they also let stop() undo everything.
  try {
    thread_ = std::thread(&TesterServer::serve, this);
  } catch (const std::exception& e) {
    *error = std::string("cannot start the server thread: ") + e.what();
    stop();
    return false;
  }
  return true;
}

// Fields are reset on the way, so a second call, such as the destructor's, finds nothing to do.
void TesterServer::stop() {
  if (wakeFds_[1] >= 0) {
    const char byte = 0;
    while (write(wakeFds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // The join comes before the closing because serve() polls these descriptors until it ends.
  if (thread_.joinable()) thread_.join();
  for (int& fd : wakeFds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
    // Only the socket this server placed is removed, never what another put at its name.
    struct stat now;
    if (lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) {
      unlink(path_.c_str());
    }
  }
}

void TesterServer::registerView(const std::string& name, HtmlView* view) {
  std::lock_guard<std::mutex> lock(viewsMutex_);
  if (view == nullptr) {
    views_.erase(name);
  } else {
    views_[name] = view;
  }
}

HtmlView* TesterServer::findView(const std::string& name) {
  std::lock_guard<std::mutex> lock(viewsMutex_);
  const auto found = views_.find(name);
  // The lock covers the lookup and not the script, so registering a view does not wait for a
  // running request.
  return found == views_.end() ? nullptr : found->second;
}

void TesterServer::serve() {
  std::vector<Client> clients;
  const auto drop = [&](size_t index) {
    close(clients[index].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
  };
  for (;;) {
    // The list is rebuilt each round: the pipe at 0, the listener at 1 and client i at i + 2.
    std::vector<pollfd> watched;
    watched.push_back({wakeFds_[0], POLLIN, 0});
    watched.push_back({listenFd_, POLLIN, 0});
    for (const Client& client : clients) watched.push_back({client.fd, POLLIN, 0});
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the clients, so a stop is not held up by requests still waiting to be read.
    if (watched[0].revents != 0) break;
    // Clients first, from the back, so indices stay valid when one is dropped.
    for (size_t i = clients.size(); i-- > 0;) {
      // A hang-up or an error also sets revents, and the recv below then reports it.
      if (watched[i + 2].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = recv(clients[i].fd, chunk, sizeof(chunk), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        drop(i);
        continue;
      }
      std::string& pending = clients[i].pending;
      pending.append(chunk, static_cast<size_t>(n));
      bool keep = true;
      size_t end;
      // One chunk may hold several requests, or only the end of one. Complete lines are answered
      // in order and the rest waits for more bytes.
      while (keep && (end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        keep = SendAll(clients[i].fd, answer(line) + "\n");
      }
      // Only what is left without a newline is measured, so this bounds the memory a client can
      // take with a line it never ends.
      if (keep && pending.size() > kMaxLine) {
        SendAll(clients[i].fd, ErrorAnswer(Json::Value(), "the request line is too long") + "\n");
        keep = false;
      }
      if (!keep) drop(i);
    }
    // Accepting comes after the client loop, because a client added earlier would have no entry in
    // this round's list.
    if (watched[1].revents != 0) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (clients.size() >= kMaxClients || !PeerAllowed(fd)) {
          close(fd);
        } else {
          const timeval bound{kSendTimeoutSeconds, 0};
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
          clients.push_back({fd, std::string()});
        }
      }
    }
  }
  for (const Client& client : clients) close(client.fd);
}

bool TesterServer::runScript(HtmlView* view, const std::string& script, int frame,
                             Json::Value* value, std::string* error) {
  std::string result;
  bool ran = false;
  try {
    ran = view->executeScript(script, frame, result);
  } catch (const std::exception& e) {
    *error = std::string("the view failed: ") + e.what();
    return false;
  } catch (...) {
    *error = "the view failed";
    return false;
  }
  if (!ran) {
    *error = "the script did not run";
    if (!result.empty()) *error += ": " + result.substr(0, kMaxDetail);
    return false;
  }
  // A script without a value is a success with null, not a parse error.
  if (result.empty() || result == "undefined") {
    *value = Json::Value();
    return true;
  }
  if (!safejson::Parse(result, value, true)) {
    *error = "the view's result is not JSON: " + result.substr(0, kMaxDetail);
    return false;
  }
  return true;
}

std::string TesterServer::answer(const std::string& line) {
  try {
    Json::Value request;
    if (!safejson::Parse(line, &request, true) || !request.isObject()) {
      return ErrorAnswer(Json::Value(), "the request is not a JSON object");
    }
    const Json::Value* idMember = safejson::Member(request, "id");
    // The id may be any JSON value and is returned unchanged, so a client can match answers to
    // requests.
    const Json::Value id = idMember == nullptr ? Json::Value() : *idMember;
    const Json::Value* op = safejson::Member(request, "op");
    const Json::Value* name = safejson::Member(request, "view");
    if (op == nullptr || !op->isString()) return ErrorAnswer(id, "the request has no op");
    if (name == nullptr || !name->isString()) return ErrorAnswer(id, "the request has no view");
    int frame = 0;
    if (const Json::Value* frameMember = safejson::Member(request, "frame")) {
      // isInt goes first because asInt throws for a value it cannot convert, such as an object.
      if (!frameMember->isInt() || (frameMember->asInt() != 0 && frameMember->asInt() != 1)) {
        return ErrorAnswer(id, "frame is 0 (the page) or 1 (its first child frame)");
      }
      frame = frameMember->asInt();
    }
    const Json::Value* script = safejson::Member(request, "script");
    if (script != nullptr && !script->isString()) {
      return ErrorAnswer(id, "script is text");
    }
    const std::string opName = op->asString();
    if (opName != "run" && opName != "snapshot") {
      return ErrorAnswer(id, "unknown op \"" + opName.substr(0, 64) + "\"");
    }
    if (opName == "run" && script == nullptr) return ErrorAnswer(id, "run needs a script");
    HtmlView* view = findView(name->asString());
    if (view == nullptr) return ErrorAnswer(id, "no view named \"" + name->asString() + "\"");

    Json::Value answer(Json::objectValue);
    answer["id"] = id;
    std::string error;
    if (opName == "run") {
      // The result is written straight into the answer; on failure that answer is discarded and an
      // error answer takes its place.
      if (!runScript(view, script->asString(), frame, &answer["result"], &error)) {
        return ErrorAnswer(id, error);
      }
    } else {
      Json::Value page;
      if (!runScript(view, kSnapshotScript, frame, &page, &error)) return ErrorAnswer(id, error);
      if (!page.isObject()) return ErrorAnswer(id, "the page gave no snapshot");
      Json::Value& result = answer["result"];
      result["screen"] = page.get("screen", Json::Value());
      result["title"] = page.get("title", Json::Value());
      // A snapshot may carry a script of its own. It runs after the page was read, so the screen
      // and title are those from before it.
      if (script != nullptr &&
          !runScript(view, script->asString(), frame, &result["value"], &error)) {
        return ErrorAnswer(id, error);
      }
    }
    answer["ok"] = true;
    return Compact(answer);
  } catch (const std::exception& e) {
    // The id is out of scope here, so this answer carries null.
    return ErrorAnswer(Json::Value(), std::string("the request failed: ") + e.what());
  }
}
