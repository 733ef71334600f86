#pragma once

#include <sys/types.h>

#include <json/value.h>

#include <string>

#include "AuthorityScript.h"

namespace authority {

// Serves the authority's socket: one framed request and one framed reply per connection, handled
// one after the other. Every request and its decision is written to the record as a JSON line.
class AuthorityServer {
 public:
  explicit AuthorityServer(AuthorityScript& script) : script_(script) {}
  ~AuthorityServer();
  AuthorityServer(const AuthorityServer&) = delete;
  AuthorityServer& operator=(const AuthorityServer&) = delete;

  // The record file, created or appended to.
  bool OpenRecord(const std::string& path, std::string* error);

  // Makes the socket's folder when missing (root's, 0755; an existing one must be root's and
  // closed to others), binds the socket (0666: the peer check decides who is served) and listens.
  bool Listen(const std::string& socketPath, std::string* error);

  // Serves until stopFd becomes readable, or (with watchStdin) standard input ends.
  void Serve(int stopFd, bool watchStdin);

 private:
  void Handle(int fd);
  Json::Value Decide(const Json::Value& request, Json::Value* record);
  void Record(Json::Value line);

  AuthorityScript& script_;
  int listenFd_ = -1;
  int recordFd_ = -1;
  long sequence_ = 0;
  std::string socketPath_;
};

}  // namespace authority
