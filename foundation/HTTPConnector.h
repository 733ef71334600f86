#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "HTTPExchange.h"
#include "HTTPRequestInfo.h"
#include "Thread.h"

namespace quenta {

class Logger;

// The utility library's HTTP client (libcurl underneath). A caller fills an HTTPRequestInfo and
// gets back a result (0, an HTTP status of 400 to 599, or one of HTTPResult), the response
// headers and the body. Proxies, extra trusted CAs and plain-http permission come from the
// platform settings only; TLS peers and host names are always verified.
//
// Redirects are followed here, not by libcurl: at most 5, to https only (plain http only to a
// loopback address when allowLoopbackHttp is set), never from https to http, and without the
// caller's credential and custom headers once the host changes.
//
// One request at a time per connector. The connector is never copied.
class HTTPConnector {
 public:
  HTTPConnector();
  // Cancels a running request and waits for the asynchronous worker to end. A request ended
  // this way calls no callback: its owner is going away. Must not run inside the callback.
  ~HTTPConnector();

  HTTPConnector(const HTTPConnector&) = delete;
  HTTPConnector& operator=(const HTTPConnector&) = delete;

  // Null: log through the utility library's route.
  void SetLogger(Logger* logger);

  // Used only to answer a proxy's 407. An empty user name stores nothing and gives false.
  bool SetProxyCredentials(const std::string& userName, const std::string& password);

  // Runs the exchange on the calling thread. responseHeaders is required; responseBody may be
  // null. 4 when urlBase or method is empty.
  int32_t SendHTTPRequest(const HTTPRequestInfo& request, HTTPParameterMap* responseHeaders,
                          std::string* responseBody);

  // Runs the same on a worker thread of this connector and then calls the callback (when one is
  // given) on that thread. 0 started; 4 busy or invalid arguments; 5 no thread.
  int32_t SendHTTPRequestAsync(const HTTPRequestInfo& request, void* userData,
                               HTTPResponseCallback callback);

  // Ends the request this connector is running (from any thread of this process) with result 5.
  // Nothing outside the process can reach it.
  void CancelRequest();
  // Ends the running request and every later one of this connector with result 5, however
  // close to its start the call comes: the owner's time for requests is up.
  void CancelAllRequests();

  // Status of the last response received; 0 before any.
  int64_t GetLastHTTPStatusCode() const;

  // Splits an address: urlBase the host alone (no scheme, no port), path from its first "/"
  // (empty when there is none), port the one named, else 443 for https and 80 otherwise.
  // Always true.
  static bool ParseURL(const std::string& url, HTTPRequestInfo* out);

  // The address with the parameters appended as an escaped query.
  static std::string BuildRequestURL(const std::string& url, const HTTPParameterMap& parameters);

  // "<name>/5.7.0.1044/Mac", then "-<major>.<minor>" when the OS version is known.
  static std::string BuildUserAgentString(const std::string& applicationName);

  // True when the enable entry of the proxy dictionary is a number other than 0; host (at most
  // 1,023 characters) and port are read when their keys are given and present.
  static bool GetProxySetting(const HTTPParameterMap& proxies, const char* enableKey,
                              const char* hostKey, const char* portKey, std::string* host,
                              int32_t* port);

 private:
  struct Call;

  int32_t Send(const HTTPRequestInfo& request, HTTPParameterMap* responseHeaders,
               std::string* responseBody);
  int32_t PerformHTTPRequest(Call& call, HTTPParameterMap* responseHeaders,
                             std::string* responseBody);
  bool applyAuthenticationCredentials(Call& call, bool proxy, const std::string& userName,
                                      const std::string& password);
  void AddDefaultHeaders(const HTTPRequestInfo& request, bool forwardCredentials,
                         HTTPHeaderList* headers);
  // An empty name is never set; an empty value only with keepEmpty.
  void SetRequestHeader(HTTPHeaderList* headers, const std::string& name, const std::string& value,
                        bool keepEmpty = false);
  void LogProxySettings(const platform::ProxySettings& proxy);
  void LogRequest(const HTTPRequestInfo& request, const std::string& address);
  void LogResponse(const std::string& address, const HTTPParameterMap& headers);
  void CopyResponseHeaders(const HTTPExchangeResult& exchange, HTTPParameterMap* headers);
  static void AsyncWorker(void* connector);
  Logger* logger() const { return logger_.load(); }

  std::mutex credentialsLock_;  // proxy and server credentials, request GUID
  std::string proxyUserName_;
  std::string proxyPassword_;
  std::atomic<Logger*> logger_;

  HTTPRequestInfo asyncRequest_;
  void* asyncUserData_;
  HTTPResponseCallback asyncCallback_;

  Thread worker_;
  bool workerStarted_;
  std::atomic<bool> busy_;

  std::string requestGUID_;
  std::string serverUserName_;
  std::string serverPassword_;
  std::atomic<int64_t> lastHTTPStatusCode_;

  HTTPCancelToken cancel_;
};

// "127.0.0.1", "localhost" (any case) or "[::1]": the only hosts that plain http may reach,
// and only when the platform settings allow loopback http.
bool IsLoopbackHost(const std::string& host);

}  // namespace quenta
