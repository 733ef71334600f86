#include "HeaderLineServer.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "ConnectionStream.h"

namespace services {

namespace {

// As generous as the library's own settings in ServiceServer: a loaded machine can lag.
constexpr int kTimeoutSeconds = 30;
// How long a connection may wait for its next request, and how many it may carry.
constexpr int kKeepAliveMs = 1000;
constexpr int kMaxRequests = 5;
constexpr int kStepMs = 50;

std::string TrimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The header lines of a request head (request line first, blank line last) as name and value.
std::vector<std::pair<std::string, std::string>> HeaderLines(const std::string& head) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t at = head.find('\n');
  while (at != std::string::npos && at + 1 < head.size()) {
    const size_t end = head.find('\n', at + 1);
    std::string line = head.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    at = end;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back().second += " " + TrimBlanks(line);
      continue;
    }
    const size_t colon = line.find(':');
    lines.emplace_back(line.substr(0, colon), colon == std::string::npos
                                                  ? std::string()
                                                  : TrimBlanks(line.substr(colon + 1)));
  }
  return lines;
}

}  // namespace

HeaderLineServer::HeaderLineServer(const std::string& certificate, const std::string& key) {
  if (certificate.empty()) {
    valid_ = true;
    return;
  }
  context_ = SSL_CTX_new(TLS_server_method());
  valid_ = context_ != nullptr &&
           SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) == 1 &&
           SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(context_) == 1;
}

HeaderLineServer::~HeaderLineServer() {
  if (context_ != nullptr) SSL_CTX_free(context_);
}

bool HeaderLineServer::process_and_close_socket(socket_t sock) {
  timeval limit{kTimeoutSeconds, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = nullptr;
  bool open = true;
  if (context_ != nullptr) {
    {
      std::lock_guard<std::mutex> guard(contextLock_);
      ssl = SSL_new(context_);
    }
    open = ssl != nullptr && SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1;
  }
  if (open) {
    ConnectionStream stream(sock, ssl, kTimeoutSeconds * 1000);
    bool closed = false;
    for (int left = kMaxRequests; left > 0 && !closed; --left) {
      // The first request may take as long as any read; later ones only the keep-alive time.
      // Waited for in steps, so that a stopping server is seen.
      const int bound = left == kMaxRequests ? kTimeoutSeconds * 1000 : kKeepAliveMs;
      bool ready = false;
      for (int waited = 0; !ready && waited < bound && svr_sock_ != INVALID_SOCKET;
           waited += kStepMs)
        ready = stream.WaitReadable(kStepMs);
      if (!ready) break;
      stream.StartKeeping();
      const bool served = process_request(
          stream, left == 1, closed, [&stream](httplib::Request& request) {
            stream.StopKeeping();
            request.headers.erase(kHeaderLines);
            for (const auto& line : HeaderLines(stream.Kept()))
              request.headers.emplace(kHeaderLines, line.first + ":" + line.second);
          });
      if (!served) break;
    }
  }
  if (ssl != nullptr) {
    if (open) SSL_shutdown(ssl);
    std::lock_guard<std::mutex> guard(contextLock_);
    SSL_free(ssl);
  }
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return open;
}

}  // namespace services
