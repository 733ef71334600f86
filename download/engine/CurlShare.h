#pragma once

#include <curl/curl.h>

namespace dle {

// The process-wide libcurl share of every communicator: cookies, resolved names and the
// connection cache, so that a request finds the idle connection an earlier one left to the same
// server. TLS sessions are not shared: one session resumed by connections on several threads at
// once races inside OpenSSL (the thread sanitizer sees its certificate chain freed while another
// thread copies it); each handle keeps its own. Made on first use and kept until the process ends.
class CurlShare {
 public:
  static CURLSH* handle();

 private:
  CurlShare() = delete;
};

}  // namespace dle
