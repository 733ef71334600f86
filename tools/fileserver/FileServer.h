#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Connection.h"
#include "FaultScript.h"
#include "Recorder.h"

namespace fileserver {

// Serves the files below a root folder on 127.0.0.1 (GET and HEAD), plain or over TLS, with
// single ranges, strong ETags and streamed bodies, bent by the fault rules in force. Each
// request but the control one is recorded.
//
// Control endpoint (never recorded): POST /__control/script, body: a script; replaces the rules.
class FileServer {
 public:
  // rate: bytes per second for every connection, 0 for no cap.
  // keepAliveSeconds: how long an idle connection stays open.
  FileServer(FaultScript& script, services::Recorder& recorder, uint64_t rate,
             int keepAliveSeconds = 1);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Plain http when certificate is empty. False with a message when the root is no folder or
  // the server cannot be made.
  bool Create(const std::string& root, const std::string& certificate, const std::string& key,
              std::string* error);
  // Binds 127.0.0.1 on any free port. The port, or -1.
  int Bind();
  // Serves until Stop.
  bool Listen();
  // Ends stalled and paced replies too.
  void Stop();

 private:
  void HandleFile(const httplib::Request& request, httplib::Response& response);
  void HandleControl(const httplib::Request& request, httplib::Response& response);
  void Record(const httplib::Request& request, const httplib::Response& response);
  // The file below the root that path names, or false when it names none.
  bool Resolve(const std::string& path, std::string* file) const;

  FaultScript& script_;
  services::Recorder& recorder_;
  const uint64_t rate_;
  const int keepAliveSeconds_;
  services::Stopper stopper_;
  std::unique_ptr<httplib::Server> server_;
  std::string root_;
};

}  // namespace fileserver
