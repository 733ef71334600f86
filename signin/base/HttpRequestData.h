#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvo {
namespace tolv {
namespace internal {

// The outcome of one exchange.
enum class HttpRequestStatus : int32_t {
  Success = 0,
  NetworkError = 3,
  CreateFailed = 5,
  TimedOut = 6,
  Cancelled = 7,
  ProxyError = 8,
  Unauthorized = 9,
  ClientError = 12,
  NotFound = 13,
  TooManyRequests = 14,
  ServerError = 15,
  OtherError = 16,
};

enum class HttpMethod : int32_t { Post = 0, Get = 1, Put = 2, Delete = 3, Unset = 255 };

// "POST", "GET", "PUT", "DELETE"; "UNKNOWN" for anything else.
std::string HttpMethodToString(HttpMethod method);

// Name and value; lists keep insertion order and may repeat names.
using HttpHeaderPair = std::pair<std::string, std::string>;
using HttpHeaderList = std::vector<HttpHeaderPair>;

// What came back from one exchange.
struct HttpRestResponseData {
  HttpRequestStatus status = HttpRequestStatus::OtherError;
  int16_t httpCode = -1;  // -1 while no answer was received
  HttpHeaderList headers;
  std::string body;
  std::string secondBody;  // a copy of body, only for requests made with the copy-body flag
};

// What to send, and the response of the last exchange.
class HttpRequestData {
 public:
  HttpRequestData& SetMethod(HttpMethod method) {
    method_ = method;
    return *this;
  }
  HttpRequestData& SetUrl(const std::string& url) {
    url_ = url;
    return *this;
  }
  HttpRequestData& SetHeaders(const HttpHeaderList& headers) {
    headers_ = headers;
    return *this;
  }
  HttpRequestData& SetBody(const std::string& body) {
    body_ = body;
    return *this;
  }
  HttpRequestData& SetQueryPairs(const HttpHeaderList& pairs) {
    queryPairs_ = pairs;
    return *this;
  }
  HttpRequestData& SetTimeout(int32_t seconds) {
    timeout_ = seconds;
    return *this;
  }
  HttpRequestData& SetCopyBody(bool copy) {
    copyBody_ = copy;
    return *this;
  }
  HttpRequestData& SetProxyUserName(const std::string& name) {
    proxyUserName_ = name;
    return *this;
  }
  HttpRequestData& SetProxyPassword(const std::string& password) {
    proxyPassword_ = password;
    return *this;
  }
  HttpRequestData& SetResponse(const HttpRestResponseData& response) {
    response_ = response;
    return *this;
  }

  HttpMethod GetMethod() const { return method_; }
  const std::string& GetUrl() const { return url_; }
  const HttpHeaderList& GetHeaders() const { return headers_; }
  const std::string& GetBody() const { return body_; }
  const HttpHeaderList& GetQueryPairs() const { return queryPairs_; }
  int32_t GetTimeout() const { return timeout_; }
  const HttpRestResponseData& GetResponse() const { return response_; }
  bool GetCopyBody() const { return copyBody_; }
  const std::string& GetProxyUserName() const { return proxyUserName_; }
  const std::string& GetProxyPassword() const { return proxyPassword_; }

 private:
  HttpMethod method_ = HttpMethod::Unset;
  std::string url_;  // scheme, host and path; the query comes from queryPairs_
  HttpHeaderList headers_;
  std::string body_;
  HttpHeaderList queryPairs_;
  int32_t timeout_ = 60;
  HttpRestResponseData response_;
  bool copyBody_ = false;
  std::string proxyUserName_;
  std::string proxyPassword_;
};

// A random identifier of 36 characters (a lower-case UUID when one can be made).
std::string RandomId36();
// "Req-Id-" and a new RandomId36.
std::string MakeRequestId();

// Appends X-Api-Key, X-Request-Id, Content-Type, Accept, X-Session-Id and User-Agent; empty
// content type or accept values become "application/json". Needs the library configuration.
void BuildDefaultHeaders(HttpHeaderList& headers, const std::string& clientId,
                         const std::string& contentType, const std::string& accept);

// Appends "Authorization" (the extra map's own non-empty value, else "Bearer " + token), then
// the extra headers, or the default set when there are none.
void AddBearerHeader(HttpHeaderList& headers, const std::string& accessToken,
                     const std::string& clientId,
                     const std::unordered_map<std::string, std::string>& extraHeaders);

// Form encoding (unreserved bytes kept, blank as "+", all else "%xx" in lower case), appended.
bool UrlEncode(const char* text, std::string& out);
// As UrlEncode; an empty input sets out to "".
bool UrlEncodeString(const std::string& text, std::string& out);

// The undecoded value of the first query parameter named exactly name (query ends at "#");
// "" when there is none.
std::string GetQueryParameter(const std::string& url, const std::string& name);

// 0 with the device token in out; otherwise 1-6 for the known "error" values, 7 for any other.
int32_t ExtractDeviceTokenFromUrl(const std::string& url, std::string& out);

// Reads the payload of a three-part device token (the signature is not checked). False when it
// does not have three parts, the payload is not a JSON object, or a member is not a text.
bool ParseDeviceToken(const std::string& tag, const std::string& token, std::string& deviceId,
                      std::string& userId, std::string& tokenId, std::string& clientId);

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
