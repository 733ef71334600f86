#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "signin/base/HttpRequest.h"

namespace quenta {
struct HTTPExchangeRequest;
struct HTTPTransport;
struct HTTPCancelToken;
struct HTTPExchangeResult;
}  // namespace quenta

namespace zorvo {
namespace tolv {
namespace internal {

// The transport: one exchange per call on the product's libcurl layer, TLS always verified,
// proxies only from the platform settings. With time-out t seconds from the request record, a
// connection or a silence of t seconds ends the exchange, so does a whole exchange of 2t
// seconds, and the caller stops waiting after 2t + 1 seconds at the latest.
class HttpRequestMac : public HttpRequest {
 public:
  using ExchangeRunner =
      std::function<void(const quenta::HTTPExchangeRequest&, const quenta::HTTPTransport&,
                         const quenta::HTTPCancelToken&, quenta::HTTPExchangeResult*)>;

  explicit HttpRequestMac(const char* name = "HttpRequest");
  ~HttpRequestMac() override;

  // Callable from any thread, before, during or after an exchange.
  void Cancel() override;

  // Replaces the libcurl exchange; it must end soon once the token is set.
  void SetExchangeRunner(ExchangeRunner runner);

 protected:
  HttpRequestStatus SendHttpRequestSyncInternal() override;

 private:
  std::mutex mutex_;  // the current exchange, and checking the cancel flag before a start
  std::shared_ptr<quenta::HTTPCancelToken> current_;
  ExchangeRunner runner_;
};

// The query pairs as "name=value&..." with names and values form-encoded; "" for no pairs.
std::string BuildQueryPart(const HttpHeaderList& pairs);

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
