#pragma once

#include <sys/types.h>

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "HelperRequest.h"

namespace helper {

// Failure codes the helper writes into a reply's errCode.
enum ErrorCode {
  kBadRequest = 1,
  kPeerNotAllowed = 2,
  kPeerNotSigned = 3,
  kPeerChanged = 4,
  kProcessNotAllowed = 5,
  kArgumentsNotAllowed = 6,
  kChannelFolderNotAllowed = 7,
  kNoGrant = 8,
  kDependencyNotAllowed = 9,
  kNotStarted = 10,
};

struct DaemonOptions {
  std::string socketPath;       // <root>/private/var/run/<label>/socket
  std::string recordPath;       // JSON lines of each request and decision; empty: none
  int idleSeconds = 60;         // ends after this long without a request or a running child
  int grantSeconds = 60;
  pid_t grantPid = 0;           // 0: no grant
  uint64_t grantStartTime = 0;
};

// Serves the helper's socket: one framed request and one framed reply per connection, handled
// one after the other. Starts only the two programs it knows, for callers it has checked.
class HelperDaemon {
 public:
  explicit HelperDaemon(DaemonOptions options);
  ~HelperDaemon();
  HelperDaemon(const HelperDaemon&) = delete;
  HelperDaemon& operator=(const HelperDaemon&) = delete;

  // The socket folder (root's, 0755), the socket and the pid file beside it.
  bool Start(std::string* error);
  // Until stopFd becomes readable, or it has been idle long enough with no child running.
  void Serve(int stopFd);

 private:
  struct Peer {
    uid_t uid = 0;
    pid_t pid = 0;
    uint64_t startTime = 0;
    std::string executable;
  };
  struct Grant {
    pid_t pid = 0;
    uint64_t startTime = 0;
    std::chrono::steady_clock::time_point expires;
    bool used = false;
  };

  void Handle(int fd);
  // The reply; fills the record with the decision.
  std::string Decide(const Peer& peer, const std::string& body, Json::Value* record);
  bool PeerIsSigned(const Peer& peer, std::string* reason);
  bool ChildFolderIsSound(const std::string& pipeName, uid_t owner, std::string* reason);
  bool CopyDependencies(const Peer& peer, const ProcessRequest& request, std::string* folder,
                        std::string* reason, int* code);
  std::string InstalledInstallerPath() const;
  void ReapChildren();
  void Record(Json::Value line);

  DaemonOptions options_;
  std::string runFolder_;
  std::string pidPath_;
  int listenFd_ = -1;
  int recordFd_ = -1;
  long sequence_ = 0;
  std::vector<Grant> grants_;
  std::map<pid_t, std::string> children_;  // running child -> its dependency folder ("" none)
  std::chrono::steady_clock::time_point lastActivity_;
};

}  // namespace helper
