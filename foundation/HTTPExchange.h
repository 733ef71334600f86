#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CurlTransport.h"

// One HTTP exchange on libcurl: a request out, one final response back, nothing followed
// automatically (redirects and authentication retries are the caller's decisions).
namespace quenta {

// Header fields in the order they are sent or were received.
typedef std::vector<std::pair<std::string, std::string>> HTTPHeaderList;

// Authentication schemes a challenge can be answered with (bits).
enum HTTPAuthScheme : unsigned {
  kHTTPAuthBasic = 1u << 0,
  kHTTPAuthDigest = 1u << 1,
  kHTTPAuthNTLM = 1u << 2,
  kHTTPAuthNegotiate = 1u << 3,
};

// The schemes offered by the challenge headers (Proxy-Authenticate or WWW-Authenticate) of an
// answer; 0 when none that libcurl can answer.
unsigned HTTPAuthSchemesOffered(const HTTPHeaderList& headers, const std::string& headerName);

struct HTTPCredentials {
  unsigned schemes = 0;  // 0: send no credentials
  std::string userName;  // "domain\user" is handed on whole for NTLM, which splits it itself
  std::string password;
};

// Set from another thread to end an exchange; never cleared while one runs.
struct HTTPCancelToken {
  std::atomic<bool> cancelled{false};  // this request only
  std::atomic<bool> closing{false};    // the owner is going away
  bool IsSet() const { return cancelled.load() || closing.load(); }
};

struct HTTPExchangeRequest {
  std::string url;  // http or https, already checked by the caller
  std::string method;
  HTTPHeaderList headers;  // sent as they stand, after libcurl's Host
  bool sendBody = false;
  std::string body;
  int64_t timeoutMs = 0;
  // Limit of connecting, TLS handshake included; 0: only timeoutMs.
  int64_t connectTimeoutMs = 0;
  // Ends the exchange as timed out once no byte has moved for this long (whole seconds,
  // rounded up); 0: no such limit.
  int64_t idleTimeoutMs = 0;
  HTTPCredentials proxyCredentials;
  HTTPCredentials serverCredentials;
};

enum class HTTPExchangeOutcome {
  Completed,  // a final response arrived (status in `status`)
  TimedOut,
  Cancelled,
  Failed,  // libcurl error in curlCode
};

// Largest response body kept in memory.
constexpr size_t kMaxHTTPResponseBody = 64u * 1024u * 1024u;

struct HTTPExchangeResult {
  HTTPExchangeOutcome outcome = HTTPExchangeOutcome::Failed;
  int curlCode = 0;
  long detail = 0;  // certificate verification result for TLS errors, else the OS errno
  std::string errorText;
  long status = 0;              // status of the final response
  long connectStatus = 0;       // the proxy's answer to CONNECT, when one was made
  bool headerReceived = false;  // a status line arrived
  bool headerComplete = false;  // and the blank line that ends the header
  bool requestSent = false;     // the request went out on a connection
  HTTPHeaderList headers;       // of the last response received
  std::string body;             // of the last response received
  bool bodyTooLarge = false;    // the body passed kMaxHTTPResponseBody (and is then empty)
  std::string warning;          // the extra CA file could not be used (system store only)
};

// Scheme (lower case), host (IPv6 in brackets) and port (the scheme's default when none is
// named) of an absolute address, by libcurl's parser. False when it does not parse.
struct HTTPURLParts {
  std::string scheme;
  std::string host;
  int port = 0;
};
bool ParseHTTPURL(const std::string& url, HTTPURLParts* parts);

// The absolute address a Location header points to from base, with any user name and password
// removed. False when it does not parse.
bool ResolveHTTPLocation(const std::string& base, const std::string& location, std::string* target);

// A name a transfer would have to look up under the reserved domain "invalid": the address's
// host or the proxy's. Addresses are read as libcurl reads them (its parser with its flags,
// escapes decoded); one libcurl cannot read is None, as libcurl refuses it before any look-up.
enum class HTTPReservedName { None, Host, Proxy };
HTTPReservedName FindReservedName(const std::string& url, const platform::ProxySettings& proxy);

// Whether the address that libcurl, following a redirect from base, takes from location has its
// host under "invalid".
bool IsRedirectToReservedName(const std::string& base, const std::string& location);

// Runs the exchange on the calling thread. Peer and host are always verified; proxies come from
// transport only (libcurl's proxy environment variables are switched off). A request whose host
// or proxy lies under "invalid" fails at once, as one whose name cannot be resolved
// (CURLE_COULDNT_RESOLVE_HOST or CURLE_COULDNT_RESOLVE_PROXY), with
// platform::kServiceNotConfigured as its text: nothing is looked up or sent.
void RunHTTPExchange(const HTTPExchangeRequest& request, const HTTPTransport& transport,
                     const HTTPCancelToken& token, HTTPExchangeResult* result);

// The connector's result for a failed exchange: libcurl's error code, for certificate failures
// the verification result, and whether the request had gone out.
int32_t HTTPResultForExchangeError(int curlCode, long verifyResult, bool requestSent = false);

}  // namespace quenta
