/*
 * Asks a root process on a Unix socket for authorization or to run a program, sending one JSON
 * request and reading one JSON reply. Both public calls build a request and pass it to Ask, which
 * opens a new connection each time, so no connection state lasts between calls. When Ask fails,
 * the caller gets kAuthorizationInternal.
 */
#include "platform/AuthorityAuthorizer.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform/AuthorityFrames.h"
#include "platform/UniqueFd.h"
#include "platform/JsonReader.h"

namespace platform {

namespace {

// lstat makes a symbolic link in the folder's place fail the directory test. A sticky folder such
// as /tmp fails too, as there is no exception for it here.
bool FolderIsRootOnly(const std::string& socketPath) {
  const size_t slash = socketPath.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string folder = slash == 0 ? "/" : socketPath.substr(0, slash);
  struct stat info;
  return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A missing or non-integer status counts as an internal error, so a malformed reply cannot pass
// for success.
int32_t StatusOf(const Json::Value& reply) {
  const Json::Value& status = reply["status"];
  return status.isInt() ? status.asInt() : kAuthorizationInternal;
}

}  // namespace

AuthorityAuthorizer::AuthorityAuthorizer(std::string socketPath, int replyLimitMs)
    : socketPath_(std::move(socketPath)), replyLimitMs_(replyLimitMs) {}

bool AuthorityAuthorizer::Ask(const Json::Value& request, Json::Value* reply) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating null: with a 108-byte sun_path, 107 characters fit and
  // 108 are refused.
  if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  // A socket in a folder others could write may be anyone's stand-in.
  if (!FolderIsRootOnly(socketPath_)) return false;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  // The peer's user is checked before anything is written, so a listener that is not root does not
  // see the request.
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0)
    return false;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  if (!WriteAuthorityFrame(fd.get(), Json::writeString(writer, request))) return false;
  std::string body;
  if (!ReadAuthorityFrame(fd.get(), replyLimitMs_, &body)) return false;
  return ParseJsonObject(body, reply);
}

int32_t AuthorityAuthorizer::CopyRights(const std::string& right) {
  Json::Value request(Json::objectValue);
  request["op"] = "copyRights";
  request["right"] = right;
  Json::Value reply;
  if (!Ask(request, &reply)) return kAuthorizationInternal;
  return StatusOf(reply);
}

int32_t AuthorityAuthorizer::ExecuteWithPrivileges(const std::string& path,
                                                   const std::vector<std::string>& arguments,
                                                   bool wait, int32_t* exitStatus) {
  // Zero is also what remains when the request fails, so callers must read the returned status
  // before this value.
  if (exitStatus != nullptr) *exitStatus = 0;
  Json::Value request(Json::objectValue);
  request["op"] = "execute";
  request["path"] = path;
  // Set as an array up front so that an empty argument list is sent as [] and not null.
  request["arguments"] = Json::Value(Json::arrayValue);
  for (const auto& argument : arguments) request["arguments"].append(argument);
  request["wait"] = wait;
  Json::Value reply;
  if (!Ask(request, &reply)) return kAuthorizationInternal;
  const int32_t status = StatusOf(reply);
  if (status == kAuthorizationSuccess && exitStatus != nullptr && reply["exitStatus"].isInt())
    *exitStatus = reply["exitStatus"].asInt();
  return status;
}

}  // namespace platform
