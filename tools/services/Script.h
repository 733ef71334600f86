#pragma once

#include <string>
#include <utility>
#include <vector>

// The scripted behaviour of the stand-in web service, read from JSON:
//
// {
//   "proxy": {"user": "u", "password": "p", "realm": "velmora", "rejectCount": 0,
//             "scheme": "Basic" | "NTLM"},
//   "routes": [
//     {"path": "/hello", "method": "GET", "host": "localhost",
//      "status": 200, "headers": {"X-Name": "value"}, "body": "text", "bodyFile": "/abs/file",
//      "contentType": "text/plain", "gzip": true, "gzipHeader": "content-encoding",
//      "delayMs": 0, "drop": "beforeReply" | "midBody" | "silent", "redirect": "/elsewhere",
//      "ignoreRange": true},
//     {"path": "/turns", "replies": [{"status": 503}, {"status": 200, "body": "ok"}]},
//     {"path": "/kavix/token/v1", "replies": [{"drop": "silent"}, {"builtin": true}]},
//     {"path": "/catalogue", "query": {"sapCode": "PRDX", "platform": "osx10"}, "body": "..."},
//     {"path": "/profile", "requestHeaders": {"Authorization": "Bearer t"}, "body": "..."},
//     {"path": "/kavix/token/v1", "form": {"grant_type": "refresh_token"}, "status": 400},
//     {"path": "/core/v1/applications", "applications": {"folder": "/abs/fixtures"}}
//   ]
// }
//
// A route with "replies" answers successive requests with successive replies (the last one
// repeats); otherwise the reply fields stand on the route itself. A reply with "builtin": true
// leaves that request to the built-in endpoint, as if no scripted route had matched. "drop": "silent" takes the
// request (it is recorded) and never answers: the connection is held until the server stops.
// "path" matches the request path exactly, or every path below it when it ends in "*".
// "method", "host" (the host name of the request, without port) and "query" (name and value
// pairs that must all be among the request's decoded query parameters; others may be there
// too) and "requestHeaders" (headers the request must carry with exactly these values; names in
// any case) and "form" (fields an application/x-www-form-urlencoded body must hold with these
// decoded values) are optional filters; the first route that matches answers. "applications"
// makes the reply the package service's description, assembled per request from the folder for
// the names and platform asked (Applications.h); 404
// when nothing fits. "proxy", when present, makes every
// request in proxy form (absolute address or CONNECT) answer 407 with a Basic challenge until
// it carries these credentials, and then still "rejectCount" more times. With "scheme": "NTLM"
// the challenge is NTLM's instead and "user" is "DOMAIN\\user": a negotiate message is answered
// with a challenge, and the request with the authenticate message passes when it comes on the
// same connection with the NTLMv2 answer of that domain, user and password.
namespace services {

enum class DropMode { None, BeforeReply, MidBody, Silent };

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "text/plain";
  bool gzip = false;                            // gzip the body
  std::string gzipHeader = "Content-Encoding";  // the header name, in the case to send
  std::string gzipValue = "gzip";
  int delayMs = 0;  // wait before answering
  DropMode drop = DropMode::None;
  std::string redirect;      // Location; the status becomes 302 unless one is given
  bool ignoreRange = false;  // answer a range request with 200 and the whole body
  std::string applicationsFolder;  // non-empty: the body is assembled from this folder
  bool builtin = false;            // the built-in endpoint answers this turn
};

struct Route {
  std::string path;
  std::string method;  // empty: any
  std::string host;    // empty: any
  // Query parameters that must all be present with these values; empty: any query.
  std::vector<std::pair<std::string, std::string>> query;
  // Request headers that must all be present with these values; empty: any headers.
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  // Form fields the request body must hold with these values; empty: any body.
  std::vector<std::pair<std::string, std::string>> form;
  std::vector<Reply> replies;
};

struct ProxyAuth {
  bool enabled = false;
  std::string user;
  std::string password;
  std::string realm = "velmora";
  int rejectCount = 0;  // answers 407 this many more times even with the right credentials
  std::string scheme = "Basic";  // or "NTLM"
};

struct Script {
  std::vector<Route> routes;
  bool hasProxy = false;  // the "proxy" key was present
  ProxyAuth proxy;
};

bool ParseScript(const std::string& json, Script* out, std::string* error);
bool LoadScriptFile(const std::string& path, Script* out, std::string* error);

}  // namespace services
