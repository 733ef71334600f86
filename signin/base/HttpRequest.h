#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "signin/base/HttpRequestData.h"

namespace zorvo {
namespace tolv {
namespace internal {

// The wait between two attempts of a request. Wait returns once stop() is true or the time has
// passed; it is called with lock (the shutdown mutex) held and must wait on wake, which
// CancelAllRequests notifies. Tests put in their own to avoid real waits.
class HttpBackoffSleeper {
 public:
  virtual ~HttpBackoffSleeper() = default;
  virtual void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    std::chrono::seconds duration, const std::function<bool()>& stop) = 0;
};

// Every HTTP exchange of the library: one request object per call of SendHttpRequestSync, run
// on the caller's thread, with retries, back-off and a process-wide shutdown switch.
class HttpRequest {
 public:
  virtual ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Runs the request with up to maxRetries more attempts after a time-out or network error
  // (waits of 2, 4, 5, 5, ... seconds). response receives the last attempt's response; it is
  // left alone when the call is refused after shutdown.
  static HttpRequestStatus SendHttpRequestSync(HttpRequest& request, HttpRestResponseData& response,
                                               const int32_t& timeoutSeconds, uint32_t maxRetries);
  // Library shutdown: refuses new calls, ends back-off waits at once, cancels exchanges.
  static void CancelAllRequests();
  static void CancelAllInFlightRequets();
  // Library start: calls run again.
  static void ResetShutdownFlag();

  // Replaces the back-off sleeper; null restores the real one. Returns the previous one.
  static std::shared_ptr<HttpBackoffSleeper> SetBackoffSleeper(
      std::shared_ptr<HttpBackoffSleeper> sleeper);

  // 0 when stored, 1 (nothing stored) for an empty user name.
  int32_t SetProxyCredentials(const std::string& userName, const std::string& password);

  // Makes a running or a future exchange of this request end with Cancelled.
  virtual void Cancel() = 0;

  const char* GetName() const { return name_; }
  HttpRequestData& GetRequestData() { return data_; }
  const HttpRequestData& GetRequestData() const { return data_; }
  bool IsCancelled() const { return cancelled_.load(); }

 protected:
  HttpRequest() = default;
  // Exactly one exchange from the request record; stores the response in it.
  virtual HttpRequestStatus SendHttpRequestSyncInternal() = 0;

  void SetName(const char* name) { name_ = name; }
  void MarkCancelled() { cancelled_.store(true); }

 private:
  const char* name_ = "HttpRequest";
  HttpRequestData data_;
  std::atomic<bool> cancelled_{false};
};

// The status an HTTP answer code stands for: 2xx Success, the client and server error codes
// by their kind, anything else (1xx, 3xx, no answer) OtherError.
HttpRequestStatus MapHttpResponseCodeToStatus(int16_t code);

// New requests on the platform transport; null for an empty URL.
std::unique_ptr<HttpRequest> HttpRestConnectorForPost(const std::string& url,
                                                      const HttpHeaderList& headers,
                                                      const HttpHeaderList& queryPairs,
                                                      const std::string& body);
// copyBody non-zero: the response body is also copied into the response's second body.
std::unique_ptr<HttpRequest> HttpRestConnectorForGet(const std::string& url,
                                                     const HttpHeaderList& headers,
                                                     const HttpHeaderList& queryPairs,
                                                     const std::string& body, int32_t copyBody);
std::unique_ptr<HttpRequest> HttpRestConnectorForDelete(const std::string& url,
                                                        const HttpHeaderList& headers,
                                                        const HttpHeaderList& queryPairs);

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
