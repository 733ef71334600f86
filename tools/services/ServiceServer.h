#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Connection.h"
#include "Recorder.h"
#include "RouteTable.h"

namespace services {

// The stand-in web service on 127.0.0.1: plain http, or TLS with a given certificate and key.
// Every request is recorded, then answered from the route table. Requests in proxy form (an
// absolute address, or CONNECT) are answered as a proxy would: the scripted proxy credentials
// are demanded (Basic, or NTLM's handshake), and only this machine's addresses are reached.
//
// Control endpoints (never recorded, never in proxy form):
//   POST /__control/script   body: a script; replaces routes and proxy settings
//   POST /__control/routes   body: {"routes": [...]}; adds or replaces routes
//   GET  /__control/ping     "ok"
//   POST /__control/ingest   body: 200, 400, 500 or block; how POST /ingest answers
class ServiceServer {
 public:
  ServiceServer(RouteTable& routes, Recorder& recorder);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // Plain http when certificate is empty; with headerLines the server reads its connections
  // itself and each record has the request's header lines in order. False with a message when
  // the server cannot be made.
  bool Create(const std::string& certificate, const std::string& key, bool headerLines,
              std::string* error);
  // Binds 127.0.0.1 on port (0: any free one). The bound port, or -1.
  int Bind(int port);
  // Serves until Stop.
  bool Listen();
  void Stop();

 private:
  void Handle(const httplib::Request& request, httplib::Response& response);
  void HandleControl(const httplib::Request& request, httplib::Response& response);
  // True when the request may pass the proxy; otherwise the 407 is in response.
  bool CheckProxyCredentials(const httplib::Request& request, httplib::Response& response);
  bool CheckNtlm(const ProxyAuth& auth, const httplib::Request& request,
                 httplib::Response& response);
  void Answer(const Reply& reply, const httplib::Request& request, httplib::Response& response);

  RouteTable& routes_;
  Recorder& recorder_;
  Stopper stopper_;
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::mutex ntlmLock_;
  std::map<std::string, std::string> ntlmChallenges_;  // connection -> its NTLM challenge
};

}  // namespace services
