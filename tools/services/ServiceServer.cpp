#include "ServiceServer.h"

#include "ServeLoop.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <thread>

#include "AnalyticsEndpoints.h"
#include "Applications.h"
#include "Gzip.h"
#include "HeaderLineServer.h"
#include "Ntlm.h"

namespace services {

namespace {

const char* const kControlPrefix = "/__control/";

// Enough workers that slow and stalled replies do not hold up the others.
constexpr size_t kWorkerThreads = 16;

struct Target {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;
};

bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// "host[:port]" (IPv6 in brackets) into its parts; the port stays as given when none is named.
void SplitHostPort(const std::string& text, std::string* host, int* port) {
  *host = text;
  size_t colon = text.rfind(':');
  size_t bracket = text.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    *host = text.substr(0, colon);
    *port = std::atoi(text.c_str() + colon + 1);
  }
  if (host->size() > 1 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
}

// An absolute request target ("http://host:port/path?query").
bool ParseAbsoluteTarget(const std::string& target, Target* out) {
  size_t separator = target.find("://");
  if (separator == std::string::npos) return false;
  out->scheme = target.substr(0, separator);
  std::string rest = target.substr(separator + 3);
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  out->port = out->scheme == "https" ? 443 : 80;
  SplitHostPort(authority, &out->host, &out->port);
  out->path = path.substr(0, path.find('?'));
  if (out->path.empty()) out->path = "/";
  return true;
}

std::string HostName(const httplib::Request& request) {
  std::string host;
  int port = 0;
  SplitHostPort(request.get_header_value("Host"), &host, &port);
  return host;
}

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The bytes of base64 text; empty when it is not base64.
std::string FromBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::string();
  // EVP_DecodeBlock counts the padding as bytes.
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

}  // namespace

ServiceServer::ServiceServer(RouteTable& routes, Recorder& recorder)
    : routes_(routes), recorder_(recorder) {}

ServiceServer::~ServiceServer() = default;

bool ServiceServer::Create(const std::string& certificate, const std::string& key,
                           bool headerLines, std::string* error) {
  if (headerLines) {
    if (certificate.empty() != key.empty()) {
      *error = "--cert and --key go together";
      return false;
    }
    server_ = std::make_unique<HeaderLineServer>(certificate, key);
    if (!server_->is_valid()) {
      *error = "cannot set up the server (certificate or key unusable?)";
      server_.reset();
      return false;
    }
  } else {
    server_ = MakeServer(certificate, key, error);
  }
  if (!server_) return false;
  tls_ = !certificate.empty();
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server_->set_keep_alive_timeout(1);
  // Generous: on a loaded machine under a sanitizer a client's handshake can lag by seconds,
  // and a stand-in that gave up on it would fail the run for the machine's sake.
  server_->set_read_timeout(30);
  server_->set_write_timeout(30);
  // A request that announces a body goes through the method handlers, which see the body once
  // it is read. Everything else is answered before routing: CONNECT never reaches the method
  // handlers, and cpp-httplib would wait for the end of the connection for a POST without
  // Content-Length, which by HTTP/1.1 has no body at all.
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        Handle(request, response);
        return httplib::Server::HandlerResponse::Handled;
      });
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Handle(request, response);
  };
  const std::string any = ".*";
  server_->Get(any, handler);  // HEAD as well
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
  return true;
}

int ServiceServer::Bind(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  return port_;
}

bool ServiceServer::Listen() { return server_->listen_after_bind(); }

void ServiceServer::Stop() {
  stopper_.Stop();
  SetLibraryIngestMode("200");  // no held upload outlives the server
  if (server_) server_->stop();
}

void ServiceServer::Handle(const httplib::Request& request, httplib::Response& response) {
  const bool connect = request.method == "CONNECT";
  Target target;
  const bool proxyForm = !connect && ParseAbsoluteTarget(request.target, &target);
  std::string path = request.path;
  std::string host = HostName(request);
  if (proxyForm) {
    path = target.path;
    host = target.host;
  } else if (connect) {
    target.port = 443;
    SplitHostPort(request.target, &target.host, &target.port);
    host = target.host;
  }

  if (!proxyForm && !connect && path.compare(0, std::strlen(kControlPrefix), kControlPrefix) == 0) {
    HandleControl(request, response);
    return;
  }
  recorder_.Record(request, path, host, proxyForm || connect, tls_);

  // The service decides on compression itself, per route: cpp-httplib must not compress on
  // its own because the client accepts gzip. The request object is not const where it lives.
  auto& mutableRequest = const_cast<httplib::Request&>(request);
  mutableRequest.headers.erase("Accept-Encoding");

  if (proxyForm || connect) {
    if (!CheckProxyCredentials(request, response)) return;
    if (!IsLoopback(target.host)) {
      response.status = 502;
      response.set_content("this proxy reaches only this machine\n", "text/plain");
      return;
    }
    if (connect) {
      if (!Tunnel(request, target.host, target.port, stopper_)) {
        response.status = 502;
        response.set_content("cannot reach the target\n", "text/plain");
      }
      return;
    }
    if (target.port != port_) {
      response.status = 502;
      response.set_content("this proxy serves only its own routes\n", "text/plain");
      return;
    }
  }

  Reply reply;
  RouteTable::Handler handler;
  switch (routes_.Find(request.method, path, host, request.params, request.headers, &reply,
                       &handler, ParseFormFields(request))) {
    case RouteTable::Match::Scripted:
      if (!reply.applicationsFolder.empty() &&
          !AssembleApplications(reply.applicationsFolder, request.params, &reply.body)) {
        reply.status = 404;
        reply.contentType = "text/plain";
        reply.body = "no applications for this query\n";
      }
      Answer(reply, request, response);
      break;
    case RouteTable::Match::Builtin:
      handler(request, response);
      break;
    case RouteTable::Match::None:
      response.status = 404;
      response.set_content("no route for " + path + "\n", "text/plain");
      break;
  }
}

void ServiceServer::HandleControl(const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.path.substr(std::strlen(kControlPrefix));
  std::string error;
  if (name == "ping" && request.method == "GET") {
    response.set_content("ok\n", "text/plain");
    return;
  }
  if ((name == "script" || name == "routes") && request.method == "POST") {
    Script script;
    if (!ParseScript(request.body, &script, &error)) {
      response.status = 400;
      response.set_content(error + "\n", "text/plain");
      return;
    }
    if (name == "script") {
      routes_.SetScript(std::move(script));
    } else {
      routes_.AddRoutes(script.routes);
    }
    response.set_content("ok\n", "text/plain");
    return;
  }
  if (name == "ingest" && request.method == "POST") {
    if (!SetLibraryIngestMode(request.body)) {
      response.status = 400;
      response.set_content("mode is one of 200, 400, 500, block\n", "text/plain");
      return;
    }
    response.set_content("ok\n", "text/plain");
    return;
  }
  response.status = 404;
  response.set_content("unknown control request\n", "text/plain");
}

bool ServiceServer::CheckProxyCredentials(const httplib::Request& request,
                                          httplib::Response& response) {
  const ProxyAuth auth = routes_.proxyAuth();
  if (!auth.enabled) return true;
  if (auth.scheme == "NTLM") return CheckNtlm(auth, request, response);
  const std::string expected = "Basic " + Base64(auth.user + ":" + auth.password);
  if (request.get_header_value("Proxy-Authorization") == expected &&
      !routes_.TakeProxyRejection()) {
    return true;
  }
  response.status = 407;
  response.set_header("Proxy-Authenticate", "Basic realm=\"" + auth.realm + "\"");
  response.set_content("proxy authentication required\n", "text/plain");
  return false;
}

bool ServiceServer::CheckNtlm(const ProxyAuth& auth, const httplib::Request& request,
                              httplib::Response& response) {
  const size_t backslash = auth.user.find('\\');
  const std::string domain = auth.user.substr(0, backslash);
  const std::string user = auth.user.substr(backslash + 1);
  // The handshake belongs to its connection.
  const std::string connection = request.remote_addr + ":" + std::to_string(request.remote_port);
  const std::string header = request.get_header_value("Proxy-Authorization");
  const std::string message =
      header.compare(0, 5, "NTLM ") == 0 ? FromBase64(header.substr(5)) : std::string();
  std::string offer = "NTLM";
  switch (ntlm::MessageType(message)) {
    case 1: {
      std::string challenge(8, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&challenge[0]), 8) != 1) break;
      {
        std::lock_guard<std::mutex> guard(ntlmLock_);
        ntlmChallenges_[connection] = challenge;
      }
      offer = "NTLM " + Base64(ntlm::ChallengeMessage(challenge, domain));
      break;
    }
    case 3: {
      std::string challenge;
      {
        std::lock_guard<std::mutex> guard(ntlmLock_);
        auto found = ntlmChallenges_.find(connection);
        if (found != ntlmChallenges_.end()) {
          challenge = found->second;
          ntlmChallenges_.erase(found);
        }
      }
      std::string reason;
      if (!challenge.empty() &&
          ntlm::Verify(message, challenge, domain, user, auth.password, &reason) &&
          !routes_.TakeProxyRejection()) {
        return true;
      }
      break;
    }
    default:
      break;
  }
  response.status = 407;
  response.set_header("Proxy-Authenticate", offer);
  response.set_content("proxy authentication required\n", "text/plain");
  return false;
}

void ServiceServer::Answer(const Reply& reply, const httplib::Request& request,
                           httplib::Response& response) {
  if (reply.delayMs > 0 && stopper_.WaitFor(reply.delayMs)) {
    DropConnection(request);  // stopping: give up the answer
    return;
  }
  if (reply.drop == DropMode::Silent) {
    // A service that takes requests and never answers: held until the server stops (bounded,
    // so a forgotten stand-in frees its thread at last), then closed with no answer.
    for (int minutes = 0; minutes < 10 && !stopper_.WaitFor(60000); ++minutes) {
    }
    DropConnection(request);
    return;
  }
  if (reply.drop == DropMode::BeforeReply) {
    DropConnection(request);
    return;
  }
  if (reply.ignoreRange) {
    // A server that ignores Range answers 200 with the whole body.
    const_cast<httplib::Request&>(request).ranges.clear();
  }
  // A range request answered with the whole resource's status gets its part, as a server
  // that honours ranges does.
  response.status = reply.status == 200 && !request.ranges.empty() ? 206 : reply.status;
  for (const auto& header : reply.headers) response.set_header(header.first, header.second);
  if (!reply.redirect.empty()) response.set_header("Location", reply.redirect);

  std::string compressed;
  const bool gzipped = reply.gzip && Gzip(reply.body, &compressed);
  if (gzipped) response.set_header(reply.gzipHeader, reply.gzipValue);
  const std::string& body = gzipped ? compressed : reply.body;
  if (reply.drop == DropMode::MidBody) {
    // Announce the whole body, send half of it, then give up: the connection closes.
    auto shared = std::make_shared<std::string>(body);
    response.set_content_provider(shared->size() + 1, reply.contentType,
                                  [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset == 0 && !shared->empty())
                                      sink.write(shared->data(), shared->size() / 2);
                                    return false;
                                  });
    return;
  }
  response.set_content(body, reply.contentType);
}

}  // namespace services
