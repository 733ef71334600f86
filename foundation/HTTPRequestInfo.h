#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quenta {

// Header and query parameter maps: name to value, in key order.
typedef std::map<std::string, std::string> HTTPParameterMap;

// One request, filled by the caller of HTTPConnector.
struct HTTPRequestInfo {
  std::string urlBase;         // scheme, "://" and host (ParseURL gives the host alone); required
  std::string path;            // the rest of the address, beginning with "/", query included
  std::string method;          // "GET", "POST", "PUT", "HEAD", ...; required
  HTTPParameterMap headers;    // sent after the default headers, in key order
  std::string body;            // sent with "PUT" and "POST" only
  int32_t timeoutSeconds = 0;  // limit of one exchange; 0 or less ends it at once as a time-out
  int32_t port = 0;            // 0: no port in the address
  bool compression = false;    // ask for a compressed response
  // A header of the caller's with an empty value is sent empty, not left out.
  bool sendEmptyHeaders = false;
};

// Results of a request besides an HTTP status of 400 to 599.
enum HTTPResult : int32_t {
  kHTTPResultSuccess = 0,
  kHTTPResultTimeout = 2,
  kHTTPResultInvalidArguments = 4,
  kHTTPResultCancelled = 5,  // also: request not created or credentials not applied
  kHTTPResultSocketError = 65,
  kHTTPResultNameResolution = 66,
  kHTTPResultNetServices = 67,
  kHTTPResultHTTPError = 68,  // protocol errors, refused or endless redirects
  kHTTPResultNetworkConfiguration = 69,
  kHTTPResultTLSError = 70,  // TLS and any other failure
  kHTTPResultUnknownRootCert = 97,
  kHTTPResultNoRootCert = 98,
  kHTTPResultCertExpired = 99,
  kHTTPResultProxyAuthRequired = 190,
  kHTTPResultProxyAuthFailed = 191,
};

// The end of an asynchronous request: (result, response headers, response body, user data).
typedef void (*HTTPResponseCallback)(int32_t result, const HTTPParameterMap& headers,
                                     const std::string& body, void* userData);

}  // namespace quenta
