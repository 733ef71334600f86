#pragma once

#include <curl/curl.h>

namespace dle {

// The process-wide libcurl share of every communicator: cookies, TLS sessions, resolved names
// and the connection cache, so that a request finds the idle connection an earlier one left to
// the same server. Made on first use and kept until the process ends.
class CurlShare {
 public:
  static CURLSH* handle();

 private:
  CurlShare() = delete;
};

}  // namespace dle
