#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string>

namespace services {

// A server that reads its connections itself (plain, or TLS with a certificate and key), so
// that the handlers see each request's header lines as they came: in order, empty values
// included. cpp-httplib keeps headers only in a map sorted by name. The lines reach the handlers
// as request headers named kHeaderLines, one "name:value" each, in order (a map keeps the order
// of equal names); any that a client sent under that name are removed.
class HeaderLineServer : public httplib::Server {
 public:
  static constexpr const char* kHeaderLines = "Velmora-Header-Lines";

  HeaderLineServer(const std::string& certificate, const std::string& key);
  ~HeaderLineServer() override;
  HeaderLineServer(const HeaderLineServer&) = delete;
  HeaderLineServer& operator=(const HeaderLineServer&) = delete;

  bool is_valid() const override { return valid_; }

 private:
  bool process_and_close_socket(socket_t sock) override;

  SSL_CTX* context_ = nullptr;
  // Connections of the shared context are made and freed one at a time, as cpp-httplib does.
  std::mutex contextLock_;
  bool valid_ = false;
};

}  // namespace services
