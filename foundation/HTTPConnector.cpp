/*
 * Sends HTTP requests, follows redirects, answers proxy and server challenges, and turns each
 * outcome into a result code. SendHTTPRequest runs Send on the caller's thread;
 * SendHTTPRequestAsync stores the request and has a worker thread run the same Send, then the
 * callback. Send keeps one Call for all attempts: PerformHTTPRequest records a 401 or 407
 * challenge in it, applyAuthenticationCredentials turns that into credentials, and the next
 * attempt sends them. Within an attempt, each redirect hop is a separate RunHTTPExchange with
 * freshly built headers. The cancel flags and the last status are atomics shared between threads,
 * while the stored credentials are guarded by credentialsLock_.
 */
#include "HTTPConnector.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HTTPLogRedaction.h"
#include "LogCallback.h"
#include "OSInfo.h"
#include "StringUtils.h"
#include "platform/Settings.h"

namespace quenta {

namespace {

const char* const kTag = "HTTPConnector";

// Keys of the proxy dictionary, as the system configuration names them.
const char* const kProxyHTTPEnable = "HTTPEnable";
const char* const kProxyHTTPHost = "HTTPProxy";
const char* const kProxyHTTPPort = "HTTPPort";
const char* const kProxyHTTPSEnable = "HTTPSEnable";
const char* const kProxyHTTPSHost = "HTTPSProxy";
const char* const kProxyHTTPSPort = "HTTPSPort";
const char* const kProxySOCKSEnable = "SOCKSEnable";
const char* const kProxySOCKSHost = "SOCKSProxy";
const char* const kProxySOCKSPort = "SOCKSPort";
const char* const kProxyAutoDiscoveryEnable = "ProxyAutoDiscoveryEnable";
const char* const kProxyAutoConfigEnable = "ProxyAutoConfigEnable";

const char* const kUserAgentVersion = "5.7.0.1044";

// Five redirects mean at most six exchanges in one attempt; a sixth redirect answer is refused.
constexpr int kMaxRedirects = 5;
// Response header names and values are cut to this many bytes.
constexpr size_t kMaxHeaderText = 2047;
constexpr size_t kMaxProxyHost = 1023;

// Stream states reported in the log, numbered as the stream API that defined the log does.
constexpr int kStreamStatusOpen = 2;
constexpr int kStreamStatusAtEnd = 5;
constexpr int kStreamStatusError = 7;

// Error domain and codes reported when a challenge cannot be answered.
constexpr int kAuthErrorDomain = 4;
constexpr int kAuthTypeUnsupported = -1000;
constexpr int kAuthBadUserName = -1001;

// Headers that may follow a redirect to another host. Everything else the caller set (API keys,
// cookies, authorization, custom headers) stays with the host it was meant for.
const char* const kCrossHostHeaders[] = {"user-agent",      "accept",        "accept-language",
                                         "accept-encoding", "content-type",  "content-language",
                                         "connection",      "cache-control", "pragma"};

// A response header name or value cut to kMaxHeaderText bytes; UTF-8 text keeps whole characters.
std::string HeaderText(const std::string& text) {
  if (text.size() <= kMaxHeaderText) return text;
  // Steps back while the first byte to be dropped continues a character. If a three-byte character
  // starts at byte 2046, byte 2047 is a continuation, so the cut moves to 2046 and drops the
  // character whole. Text that is not UTF-8 is cut at 2047 exactly.
  size_t length = kMaxHeaderText;
  if (StringUtils::IsValidUTF8(text)) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  return text.substr(0, length);
}

bool IsCrossHostHeader(const std::string& name) {
  const std::string lower = ToLowerCopy(name);
  for (const char* allowed : kCrossHostHeaders) {
    if (lower == allowed) return true;
  }
  return false;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of its string, so a zero byte needs its own test or it
  // would pass as a token character.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Printable ASCII and tabs only: no line breaks that could add header lines.
bool IsSendableValue(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
  }
  return true;
}

// Other 3xx codes, such as 300 and 305, are not followed; PerformHTTPRequest ends them as an HTTP
// error.
bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Names match without regard to case, and the last of several equal names wins. The result is null
// when the header is absent; otherwise it points into the list and lives only as long as that list
// is unchanged.
const std::string* FindHeader(const HTTPHeaderList& headers, const char* name) {
  const std::string wanted = ToLowerCopy(name);
  const std::string* found = nullptr;
  for (const auto& header : headers) {
    if (ToLowerCopy(header.first) == wanted) found = &header.second;
  }
  return found;
}

// Two Content-Length values that differ, in separate fields or in one comma-separated list:
// the body's end is in doubt, and a proxy on the way may have read it another way.
bool HasConflictingContentLength(const HTTPHeaderList& headers) {
  bool seen = false;
  std::string first;
  std::vector<std::string> pieces;
  for (const auto& header : headers) {
    if (ToLowerCopy(header.first) != "content-length") continue;
    SplitString(pieces, header.second, ",");
    for (const std::string& piece : pieces) {
      const size_t begin = piece.find_first_not_of(" \t");
      const size_t end = piece.find_last_not_of(" \t");
      const std::string value =
          begin == std::string::npos ? std::string() : piece.substr(begin, end - begin + 1);
      // Comparing with the previous value is enough, as all earlier ones were equal. The
      // comparison is textual: "10, 10" passes, "10, 12" conflicts, and so does "10, 010".
      if (seen && value != first) return true;
      seen = true;
      first = value;
    }
  }
  return false;
}

bool IsGzipEncoded(const HTTPHeaderList& headers) {
  const std::string* encoding = FindHeader(headers, "Content-Encoding");
  // A substring test, so "x-gzip" and lists that contain gzip count too.
  return encoding != nullptr && ToLowerCopy(*encoding).find("gzip") != std::string::npos;
}

// Goes negative once the deadline has passed.
int64_t MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

// Port 0 means the base is used as it stands. A base ending in "host" with port 8443 and path "/a"
// ends in "host:8443/a"; the path must bring its own slash.
std::string BuildAddress(const HTTPRequestInfo& request) {
  std::string address = request.urlBase;
  if (request.port != 0) address += ":" + std::to_string(request.port);
  return address + request.path;
}

}  // namespace

// One SendHTTPRequest call: the request and what its attempts share.
struct HTTPConnector::Call {
  explicit Call(const HTTPRequestInfo& info) : request(info), address(BuildAddress(info)) {}

  // A reference, so the request must outlive the Call. Send's local Call meets this, and
  // asyncRequest_ stays unchanged while the worker runs.
  const HTTPRequestInfo& request;
  std::string address;
  // Filled by applyAuthenticationCredentials after a challenge and kept for the remaining
  // attempts, so a retry for the server still satisfies the proxy.
  HTTPCredentials proxyCredentials;
  HTTPCredentials serverCredentials;
  HTTPHeaderList lastChallenge;  // headers of the last 401 or 407 answer
  long lastChallengeStatus = 0;
};

HTTPConnector::HTTPConnector()
    : logger_(nullptr),
      asyncUserData_(nullptr),
      asyncCallback_(nullptr),
      worker_(false),
      workerStarted_(false),
      busy_(false),
      lastHTTPStatusCode_(0) {}

HTTPConnector::~HTTPConnector() {
  // Raised before the worker is dealt with, so that a running exchange can see it and AsyncWorker
  // leaves out a callback it has not begun.
  cancel_.closing.store(true);
  if (workerStarted_) {
    if (pthread_equal(worker_.GetHandle(), pthread_self())) {
      pthread_detach(worker_.GetHandle());
    } else {
      worker_.Stop(nullptr, false);
    }
  }
}

void HTTPConnector::SetLogger(Logger* logger) { logger_.store(logger); }

// Affects requests that start later, since Send takes its copy at the start. An empty user name is
// refused and leaves the old pair in place; an empty password is accepted.
bool HTTPConnector::SetProxyCredentials(const std::string& userName, const std::string& password) {
  if (userName.empty()) {
    LibLog(logger(), 10, kTag, "Empty userName while setting proxy credentials for HTTP request");
    return false;
  }
  std::lock_guard<std::mutex> guard(credentialsLock_);
  proxyUserName_ = userName;
  proxyPassword_ = password;
  return true;
}

// The status of the latest response, redirect answers included. A request that fails before any
// header arrives leaves the earlier value standing.
int64_t HTTPConnector::GetLastHTTPStatusCode() const { return lastHTTPStatusCode_.load(); }

void HTTPConnector::CancelRequest() { cancel_.cancelled.store(true); }

// Unlike a cancel of one request, nothing here lowers this flag again, so later requests on the
// same object see it as well.
void HTTPConnector::CancelAllRequests() { cancel_.closing.store(true); }

int32_t HTTPConnector::SendHTTPRequest(const HTTPRequestInfo& request,
                                       HTTPParameterMap* responseHeaders,
                                       std::string* responseBody) {
  // A cancel ends the request that runs when it is given, not a later one.
  cancel_.cancelled.store(false);
  return Send(request, responseHeaders, responseBody);
}

int32_t HTTPConnector::Send(const HTTPRequestInfo& request, HTTPParameterMap* responseHeaders,
                            std::string* responseBody) {
  // The header map is required while the body is optional.
  if (request.urlBase.empty() || request.method.empty() || responseHeaders == nullptr) {
    LibLog(logger(), 50, kTag, "Invalid arguments to SendHTTPRequest");
    return kHTTPResultInvalidArguments;
  }
  std::string ignoredBody;
  if (responseBody == nullptr) responseBody = &ignoredBody;

  Call call(request);
  LogRequest(request, call.address);

  std::string proxyUser;
  std::string proxyPassword;
  std::string serverUser;
  std::string serverPassword;
  {
    // Copied under the lock and used without it: the whole request works with one matching pair,
    // and SetProxyCredentials never waits for the network.
    std::lock_guard<std::mutex> guard(credentialsLock_);
    proxyUser = proxyUserName_;
    proxyPassword = proxyPassword_;
    serverUser = serverUserName_;
    serverPassword = serverPassword_;
  }

  // The first attempt goes out without credentials; which scheme to use is known only once a
  // challenge has arrived.
  int32_t result = PerformHTTPRequest(call, responseHeaders, responseBody);
  // At most two answers to the proxy. 407, 407, 407 ends as kHTTPResultProxyAuthFailed after the
  // second retry, or already after the first when there is no proxy user name. A 401 is answered
  // only inside this loop; one from the first attempt goes straight to the caller.
  for (int proxyRetry = 1; result == kHTTPResultProxyAuthRequired && proxyRetry <= 2;
       ++proxyRetry) {
    responseBody->clear();
    // CopyResponseHeaders adds to the map without emptying it, so fields of the 407 answer would
    // otherwise linger among those of the next.
    responseHeaders->clear();
    if (!applyAuthenticationCredentials(call, true, proxyUser, proxyPassword)) {
      result = kHTTPResultCancelled;
      break;
    }
    result = PerformHTTPRequest(call, responseHeaders, responseBody);
    if (result == 401) {
      responseBody->clear();
      if (!applyAuthenticationCredentials(call, false, serverUser, serverPassword)) {
        result = kHTTPResultCancelled;
        break;
      }
      // Carries both sets of credentials, since those for the proxy are still in the Call.
      // Whatever comes back ends the loop, so the server is answered once.
      result = PerformHTTPRequest(call, responseHeaders, responseBody);
      if (result == kHTTPResultProxyAuthRequired && proxyRetry == 2) {
        result = kHTTPResultProxyAuthFailed;
      }
      break;
    }
    if (result == kHTTPResultProxyAuthRequired && (proxyRetry == 2 || proxyUser.empty())) {
      result = kHTTPResultProxyAuthFailed;
      break;
    }
  }

  LogResponse(call.address, *responseHeaders);
  return result;
}

int32_t HTTPConnector::PerformHTTPRequest(Call& call, HTTPParameterMap* responseHeaders,
                                          std::string* responseBody) {
  {
    // Each attempt gets a new identifier, retries after a 407 included. It is written under the
    // credentials lock, so code that reads it from another thread has to take the same lock.
    std::lock_guard<std::mutex> guard(credentialsLock_);
    StringUtils::CreateGUIDString(requestGUID_);
  }
  const platform::Settings& settings = platform::GetSettings();
  HTTPTransport transport;
  transport.proxy = settings.proxy;
  transport.caFile = settings.caFile;
  LogProxySettings(transport.proxy);

  // One deadline covers all redirect hops of this attempt: with a timeout of 30 seconds and a
  // first hop of 12, the second gets about 18000 ms. A retry after a challenge starts a new
  // deadline. Negative timeouts count as 0.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(std::max<int32_t>(call.request.timeoutSeconds, 0));
  std::string url = call.address;
  std::string method = call.request.method;
  // Method names are compared exactly, so "post" in lower case sends no body.
  bool sendBody = (method == "PUT" || method == "POST") && !call.request.body.empty();
  bool forwardCredentials = true;
  std::string previousScheme;
  HTTPURLParts origin;

  for (int redirects = 0;; ++redirects) {
    const std::string loggedURL = RedactURLForLog(url);
    LibLog(logger(), 20, kTag, "URL: %s", loggedURL.c_str());

    HTTPURLParts parts;
    if (!ParseHTTPURL(url, &parts)) {
      LibLog(logger(), 50, kTag, "Unable to create HTTP request for URL: %s", loggedURL.c_str());
      // A bad first address means nothing was sent and counts as cancelled; a bad redirect target
      // came from a server's answer and counts as an HTTP error. The refusal below makes the same
      // distinction.
      return redirects == 0 ? kHTTPResultCancelled : kHTTPResultHTTPError;
    }
    bool allowed = parts.scheme == "https";
    if (parts.scheme == "http") {
      // Plain http carries no protection: only to this machine, only when the settings allow
      // it, and never after https.
      allowed =
          settings.allowLoopbackHttp && IsLoopbackHost(parts.host) && previousScheme != "https";
    }
    if (!allowed) {
      LibLog(logger(), 50, kTag, "Refusing to send an HTTP request to %s", loggedURL.c_str());
      return redirects == 0 ? kHTTPResultCancelled : kHTTPResultHTTPError;
    }
    if (redirects == 0) {
      origin = parts;
    } else if (parts.host != origin.host || parts.port != origin.port) {
      // Another port on the same host counts as another host. The flag is not raised again within
      // the attempt, so a chain that leads back to the origin still goes without the caller's
      // private headers and server credentials.
      forwardCredentials = false;
    }
    // Remembering one hop is enough: after https only https gets through, so plain http cannot
    // return later in the chain.
    previousScheme = parts.scheme;

    HTTPExchangeRequest exchange;
    exchange.url = url;
    exchange.method = method;
    // Built anew for each hop, because forwardCredentials may have changed since the last one.
    AddDefaultHeaders(call.request, forwardCredentials, &exchange.headers);
    if (sendBody) {
      char length[32];
      // Padded to five characters, so 42 bytes give "   42". Set after the caller's headers, it
      // replaces any Content-Length among them with the real size.
      std::snprintf(length, sizeof length, "%5d", static_cast<int>(call.request.body.size()));
      SetRequestHeader(&exchange.headers, "Content-Length", length);
      exchange.sendBody = true;
      // Copied, not moved, since a 307 or 308 has to send the same body again.
      exchange.body = call.request.body;
    }
    exchange.timeoutMs = MillisecondsUntil(deadline);
    // The proxy is the same for every hop, so its credentials go along even when those for the
    // server are held back.
    exchange.proxyCredentials = call.proxyCredentials;
    if (forwardCredentials) exchange.serverCredentials = call.serverCredentials;

    HTTPExchangeResult answer;
    RunHTTPExchange(exchange, transport, cancel_, &answer);
    if (!answer.warning.empty()) {
      LibLog(logger(), 40, kTag, "Trusting the system certificates only: %s",
             answer.warning.c_str());
    }
    // A proxy that refuses the tunnel answers the CONNECT itself.
    if (answer.outcome == HTTPExchangeOutcome::Failed && answer.connectStatus == 407) {
      // Recast as an ordinary 407, the answer can reach the code below that records its challenge,
      // and Send can retry with credentials.
      answer.outcome = HTTPExchangeOutcome::Completed;
      answer.status = 407;
    }

    switch (answer.outcome) {
      case HTTPExchangeOutcome::Cancelled:
        // A cancelled or timed-out exchange is logged as still open, as neither the end of the
        // stream nor an error was reached.
        LibLog(logger(), 20, kTag, "HTTP stream status received: %d.", kStreamStatusOpen);
        return kHTTPResultCancelled;
      case HTTPExchangeOutcome::TimedOut:
        LibLog(logger(), 20, kTag, "HTTP stream status received: %d.", kStreamStatusOpen);
        return kHTTPResultTimeout;
      case HTTPExchangeOutcome::Failed:
        LibLog(logger(), 20, kTag, "HTTP stream status received: %d.", kStreamStatusError);
        LibLog(logger(), 50, kTag, "Stream error: %d, %d", answer.curlCode,
               static_cast<int>(answer.detail));
        LibLog(logger(), 50, kTag, "Stream error detail: %s", answer.errorText.c_str());
        if (answer.bodyTooLarge) {
          LibLog(logger(), 50, kTag,
                 "Unable to allocate buffer memory while reading response message");
        }
        return HTTPResultForExchangeError(answer.curlCode, answer.detail, answer.requestSent);
      case HTTPExchangeOutcome::Completed:
        LibLog(logger(), 20, kTag, "HTTP stream status received: %d.", kStreamStatusAtEnd);
        break;
    }

    if (!answer.headerReceived) {
      LibLog(logger(), 50, kTag, "Unable to get Response Header properties");
      return kHTTPResultSocketError;
    }
    const long status = answer.status;
    // Stored before the header is known to be complete, so GetLastHTTPStatusCode also reports the
    // status of a response that is then rejected.
    lastHTTPStatusCode_.store(status);
    LibLog(logger(), 30, kTag, "HTTP status code received: %d.", static_cast<int>(status));
    // A connection closed inside the header leaves no response to read.
    if (!answer.headerComplete) {
      LibLog(logger(), 50, kTag, "Response Header is not complete.");
      return kHTTPResultSocketError;
    }
    if (HasConflictingContentLength(answer.headers)) {
      LibLog(logger(), 50, kTag, "Refusing a response with conflicting Content-Length values");
      responseBody->clear();
      return kHTTPResultHTTPError;
    }

    // 304 points nowhere: it passes on to the code below and is returned as success with its
    // headers.
    if (status >= 300 && status < 400 && status != 304) {
      const std::string* location = FindHeader(answer.headers, "Location");
      if (!IsRedirectStatus(status) || location == nullptr) {
        LibLog(logger(), 50, kTag, "Redirect status %d without a usable Location",
               static_cast<int>(status));
        return kHTTPResultHTTPError;
      }
      std::string target;
      // A relative Location is resolved against the current hop's address, not the one first asked
      // for.
      if (!ResolveHTTPLocation(url, *location, &target)) {
        LibLog(logger(), 50, kTag, "Unable to follow redirect to %s",
               RedactURLForLog(*location).c_str());
        return kHTTPResultHTTPError;
      }
      if (redirects >= kMaxRedirects) {
        LibLog(logger(), 50, kTag, "Too many redirects; not following %s",
               RedactURLForLog(target).c_str());
        return kHTTPResultHTTPError;
      }
      // As browsers do: 303 always, and 301/302 after POST, continue with GET and no body.
      if ((status == 303 && method != "HEAD") ||
          ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        sendBody = false;
      }
      // 307 and 308 keep method and body, as does a PUT after 301 or 302. The redirect answer's
      // own headers and body are dropped; the caller sees those of the final answer.
      url = target;
      continue;
    }

    int32_t result = kHTTPResultSuccess;
    // 407 gets its own code, which Send's retry loop looks for. Other errors are returned as the
    // status number itself, such as 404, while 204 or 304 stays a success.
    if (status == 407) {
      LibLog(logger(), 50, kTag,
             "HTTP Request Status code received: 407. The proxy requires authentication.");
      result = kHTTPResultProxyAuthRequired;
    } else if (status >= 400 && status <= 599) {
      LibLog(logger(), 50, kTag, "received response code %d", static_cast<int>(status));
      result = static_cast<int32_t>(status);
    }
    if (status == 401 || status == 407) {
      // Kept in list form because a server may send several challenge fields of the same name, of
      // which the caller's map would hold only one.
      call.lastChallenge = answer.headers;
      call.lastChallengeStatus = status;
    }

    // Done before the body is decoded, so the caller still finds Content-Encoding: gzip beside a
    // body that is already unpacked.
    CopyResponseHeaders(answer, responseHeaders);

    LibLog(logger(), 20, kTag, "Reading HTTP response message...");
    if (answer.body.empty()) LibLog(logger(), 50, kTag, "Response message is empty");
    *responseBody = std::move(answer.body);

    // Decided by the answer alone, whether or not the request asked for compression.
    if (IsGzipEncoded(answer.headers)) {
      std::string decoded;
      if (InflateString(*responseBody, decoded)) {
        *responseBody = std::move(decoded);
      } else {
        // The compressed bytes are not the body the caller asked for: nothing of it is given.
        // An HTTP error status stays the result; a success becomes a bad response.
        LibLog(logger(), 40, kTag, "Some error occured in unzip");
        LibLog(logger(), 50, kTag,
               "Refusing a gzip response body that does not decode within %zu bytes",
               kDefaultMaxInflatedSize);
        responseBody->clear();
        if (result == kHTTPResultSuccess) result = kHTTPResultHTTPError;
      }
    }
    return result;
  }
}

void HTTPConnector::CopyResponseHeaders(const HTTPExchangeResult& exchange,
                                        HTTPParameterMap* headers) {
  LibLog(logger(), 20, kTag, "Reading HTTP response header...");
  if (!exchange.headerComplete) {
    LibLog(logger(), 50, kTag, "Response Header is not complete.");
    return;
  }
  if (exchange.headers.empty()) {
    LibLog(logger(), 50, kTag, "Response Header count is 0.");
    return;
  }
  // Assignment by key: when a name repeats, the last value replaces the earlier ones.
  for (const auto& header : exchange.headers)
    (*headers)[HeaderText(header.first)] = HeaderText(header.second);
}

// Prepares credentials for the next attempt and sends nothing itself. On false the Call's
// credentials are unchanged, and Send ends the request as cancelled.
bool HTTPConnector::applyAuthenticationCredentials(Call& call, bool proxy,
                                                   const std::string& userName,
                                                   const std::string& password) {
  const long wanted = proxy ? 407 : 401;
  // The recorded challenge must be of the kind being answered; otherwise the schemes of a proxy
  // could be used for a server, or the reverse.
  if (call.lastChallengeStatus != wanted) {
    LibLog(logger(), 50, kTag,
           "Failed to create authentication object from response in "
           "applyAuthenticationCredentials");
    return false;
  }
  // A bit mask with one bit per scheme, read from the header that belongs to the challenged side.
  const unsigned offered =
      HTTPAuthSchemesOffered(call.lastChallenge, proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
  // The strongest scheme offered, in libcurl's own order of preference.
  unsigned scheme = 0;
  // The first match wins: if Digest and Basic are offered, Digest is taken and Basic is passed
  // over because scheme is no longer 0.
  for (unsigned candidate : {kHTTPAuthNegotiate, kHTTPAuthNTLM, kHTTPAuthDigest, kHTTPAuthBasic}) {
    if (scheme == 0 && (offered & candidate) != 0) scheme = candidate;
  }
  if (scheme == 0) {
    LibLog(logger(), 50, kTag,
           "Failed to create proxy authentication object. Stream error: %d, %d in "
           "applyAuthenticationCredentials",
           kAuthErrorDomain, kAuthTypeUnsupported);
    return false;
  }

  // "domain\user": the domain goes only to a scheme that asks for one (NTLM, where libcurl
  // takes the whole form apart itself); the others get the user name alone.
  std::string user = userName;
  // "CORP\ann" stays whole for NTLM and becomes "ann" for the other schemes. The split is at the
  // first backslash.
  size_t backslash = userName.find('\\');
  if (backslash != std::string::npos && scheme != kHTTPAuthNTLM) {
    user = userName.substr(backslash + 1);
  }
  // Basic joins name and password with a colon and the receiver splits at the first one, so a
  // colon in the name would move part of it into the password. A colon in the password does no
  // harm. Either text is refused if it holds anything but printable ASCII and tabs.
  const bool basicColon = scheme == kHTTPAuthBasic && user.find(':') != std::string::npos;
  if (basicColon || !IsSendableValue(user) || !IsSendableValue(password)) {
    LibLog(logger(), 50, kTag,
           "Failed to apply credentials to authenticate. Stream error: %d, %d in "
           "applyAuthenticationCredentials",
           kAuthErrorDomain, kAuthBadUserName);
    return false;
  }

  // Written into the Call and not into the connector, so a scheme chosen for one request does not
  // carry over to the next.
  HTTPCredentials& credentials = proxy ? call.proxyCredentials : call.serverCredentials;
  credentials.schemes = scheme;
  credentials.userName = user;
  credentials.password = password;
  return true;
}

void HTTPConnector::AddDefaultHeaders(const HTTPRequestInfo& request, bool forwardCredentials,
                                      HTTPHeaderList* headers) {
  // Presence counts, not content: a caller who sets Content-Type to an empty value suppresses the
  // default, and the empty field itself is sent only with sendEmptyHeaders.
  auto callerHas = [&request](const char* name) {
    return request.headers.find(name) != request.headers.end();
  };
  if (!callerHas("User-Agent")) SetRequestHeader(headers, "User-Agent", "Velmora");
  if (!callerHas("Content-Type")) {
    SetRequestHeader(headers, "Content-Type", "text/xml; charset=utf-8");
  }
  if (!callerHas("Connection")) SetRequestHeader(headers, "Connection", "close");
  if (request.compression && !callerHas("Accept-Encoding")) {
    SetRequestHeader(headers, "Accept-Encoding", "compress, gzip");
  }
  // Added after the defaults, so a caller's header spelled in another case still replaces a
  // default through SetRequestHeader.
  for (const auto& header : request.headers) {
    // After a move to another host "Accept" still goes along, while "Authorization" or a custom
    // key header is left out.
    if (!forwardCredentials && !IsCrossHostHeader(header.first)) continue;
    SetRequestHeader(headers, header.first, header.second, request.sendEmptyHeaders);
  }
}

void HTTPConnector::SetRequestHeader(HTTPHeaderList* headers, const std::string& name,
                                     const std::string& value, bool keepEmpty) {
  if (name.empty() || (value.empty() && !keepEmpty)) return;
  if (!IsToken(name) || !IsSendableValue(value)) {
    // The value is kept out of the log, as it may be a secret. An invalid name is replaced by
    // fixed text, since it could contain line breaks.
    LibLog(logger(), 40, kTag, "Skipping a request header that cannot be sent: %s",
           IsToken(name) ? name.c_str() : "(invalid name)");
    return;
  }
  // Header names are case-insensitive: a later value replaces an earlier one.
  const std::string lower = ToLowerCopy(name);
  for (auto& header : *headers) {
    if (ToLowerCopy(header.first) == lower) {
      // Replaced in place: the field keeps its position but takes the new spelling of the name.
      header = std::make_pair(name, value);
      return;
    }
  }
  headers->emplace_back(name, value);
}

// For the log only; the exchange takes its proxy from the transport, not from this dictionary.
void HTTPConnector::LogProxySettings(const platform::ProxySettings& proxy) {
  // The platform settings stand for the system's proxy dictionary: one proxy serves both http
  // and https, or a SOCKS proxy serves everything. Automatic discovery does not exist here.
  HTTPParameterMap dictionary;
  // An empty host means no proxy and leaves the dictionary empty.
  if (!proxy.host.empty()) {
    const std::string port = std::to_string(proxy.port);
    if (proxy.kind == "socks5") {
      dictionary[kProxySOCKSEnable] = "1";
      dictionary[kProxySOCKSHost] = proxy.host;
      dictionary[kProxySOCKSPort] = port;
    } else {
      dictionary[kProxyHTTPEnable] = "1";
      dictionary[kProxyHTTPHost] = proxy.host;
      dictionary[kProxyHTTPPort] = port;
      dictionary[kProxyHTTPSEnable] = "1";
      dictionary[kProxyHTTPSHost] = proxy.host;
      dictionary[kProxyHTTPSPort] = port;
    }
  }
  std::string host;
  int32_t port = 0;
  const bool http =
      GetProxySetting(dictionary, kProxyHTTPEnable, kProxyHTTPHost, kProxyHTTPPort, &host, &port);
  if (http) LibLog(logger(), 30, kTag, "Proxy Detected - Direct (http)");
  const bool https = GetProxySetting(dictionary, kProxyHTTPSEnable, kProxyHTTPSHost,
                                     kProxyHTTPSPort, &host, &port);
  if (https) LibLog(logger(), 30, kTag, "Proxy Detected - Direct (https)");
  if (GetProxySetting(dictionary, kProxyAutoDiscoveryEnable, nullptr, nullptr, nullptr, nullptr)) {
    LibLog(logger(), 30, kTag, "Proxy Detected - WPAD");
  } else if (GetProxySetting(dictionary, kProxyAutoConfigEnable, nullptr, nullptr, nullptr,
                             nullptr)) {
    LibLog(logger(), 30, kTag, "Proxy Detected - PAC");
  } else if (!http && !https) {
    LibLog(logger(), 30, kTag, "No default proxy present on machine");
  }
}

void HTTPConnector::LogRequest(const HTTPRequestInfo& request, const std::string& address) {
  std::string lines;
  for (const auto& header : request.headers) {
    // Values pass through LoggableHeaderValue and the address through RedactURLForLog; a field
    // added to this message needs the same treatment. The body is not logged.
    lines += header.first + " : " + LoggableHeaderValue(header.first, header.second) + "\n";
  }
  const std::string url = RedactURLForLog(address);
  LibLog(logger(), 30, kTag,
         "Sending HTTP request message: Method: %s || URL: %s || Timeout: %d || Compression: %s "
         "|| Request headers: %s",
         request.method.c_str(), url.c_str(), request.timeoutSeconds,
         request.compression ? "true" : "false", lines.c_str());
}

void HTTPConnector::LogResponse(const std::string& address, const HTTPParameterMap& headers) {
  std::string lines;
  for (const auto& header : headers) {
    lines += header.first + " : " + LoggableHeaderValue(header.first, header.second) + "\n";
  }
  // This is the address first asked for, even when redirects led elsewhere, while the status is
  // that of the last response received.
  const std::string url = RedactURLForLog(address);
  LibLog(logger(), 30, kTag,
         "Received HTTP response:\nURL = %s\nResponse code = %d\nResponse headers:\n%s",
         url.c_str(), static_cast<int>(lastHTTPStatusCode_.load()), lines.c_str());
}

int32_t HTTPConnector::SendHTTPRequestAsync(const HTTPRequestInfo& request, void* userData,
                                            HTTPResponseCallback callback) {
  // A quick answer before the arguments are looked at. It does not settle a race between two
  // callers; the compare-and-exchange below does.
  if (busy_.load()) {
    LibLog(logger(), 50, kTag, "SendHTTPRequestAsync: Another async request already in progress ");
    return kHTTPResultInvalidArguments;
  }
  if (request.urlBase.empty() || request.method.empty()) {
    LibLog(logger(), 50, kTag, "SendHTTPRequestAsync: Invalid arguments");
    return kHTTPResultInvalidArguments;
  }
  bool idle = false;
  // Only one thread can turn false into true. From here until busy_ falls again, the async fields
  // and the worker belong to this request.
  if (!busy_.compare_exchange_strong(idle, true)) {
    LibLog(logger(), 50, kTag, "SendHTTPRequestAsync: Another async request already in progress ");
    return kHTTPResultInvalidArguments;
  }
  // The previous worker has returned from its callback; collect it.
  if (workerStarted_) {
    worker_.Stop(nullptr, false);
    workerStarted_ = false;
  }
  // A copy, because the caller's request may be gone by the time the worker reads it. All three
  // fields are set before the thread starts.
  asyncRequest_ = request;
  asyncUserData_ = userData;
  asyncCallback_ = callback;
  // Cleared here and not on the worker, so a CancelRequest given right after this call returns is
  // not wiped out. That is why the worker calls Send and not SendHTTPRequest.
  cancel_.cancelled.store(false);
  if (!worker_.Start(&HTTPConnector::AsyncWorker, this)) {
    // Released again, or every later asynchronous request would be refused.
    busy_.store(false);
    LibLog(logger(), 50, kTag, "SendHTTPRequestAsync: Failed in thread creation");
    return kHTTPResultCancelled;
  }
  workerStarted_ = true;
  // Means that the worker has started; the outcome of the request itself goes to the callback.
  return kHTTPResultSuccess;
}

void HTTPConnector::AsyncWorker(void* argument) {
  auto* self = static_cast<HTTPConnector*>(argument);
  HTTPParameterMap headers;
  std::string body;
  const int32_t result = self->Send(self->asyncRequest_, &headers, &body);
  // Tested after Send, so a close during the request suppresses the callback, whereas a plain
  // cancel is still reported with its result.
  if (self->asyncCallback_ != nullptr && !self->cancel_.closing.load()) {
    self->asyncCallback_(result, headers, body, self->asyncUserData_);
  }
  // Comes after the callback, whose use of the async fields must be over before another request
  // overwrites them. A new asynchronous request made from inside the callback is therefore
  // refused.
  self->busy_.store(false);
}

// Splits without rejecting anything: it returns true for any text, and unusable pieces fall back
// to defaults. "me@host:8443?x=1" gives urlBase "host", port 8443 and path "/?x=1"; the scheme
// only selects the default port.
bool HTTPConnector::ParseURL(const std::string& url, HTTPRequestInfo* out) {
  if (out == nullptr) return true;
  std::string scheme;
  std::string rest = url;
  size_t separator = url.find("://");
  if (separator != std::string::npos) {
    scheme = ToLowerCopy(url.substr(0, separator));
    rest = url.substr(separator + 3);
  }
  size_t pathStart = rest.find_first_of("/?#");
  std::string hostPart = rest.substr(0, pathStart);
  std::string path = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
  if (!path.empty() && path[0] != '/') path = "/" + path;
  // The last "@" ends the user part, so a user name or password that itself contains "@" is
  // removed completely.
  size_t at = hostPart.rfind('@');
  if (at != std::string::npos) hostPart = hostPart.substr(at + 1);

  std::string host = hostPart;
  std::string portText;
  // An IPv6 address contains colons, so its port is looked for after the bracket: "[::1]:8080"
  // gives "[::1]" and 8080. Without a closing bracket the whole text is the host and the port is
  // the default.
  if (!hostPart.empty() && hostPart[0] == '[') {
    size_t close = hostPart.find(']');
    if (close != std::string::npos) {
      host = hostPart.substr(0, close + 1);
      if (close + 1 < hostPart.size() && hostPart[close + 1] == ':') {
        portText = hostPart.substr(close + 2);
      }
    }
  } else {
    size_t colon = hostPart.rfind(':');
    if (colon != std::string::npos) {
      host = hostPart.substr(0, colon);
      portText = hostPart.substr(colon + 1);
    }
  }

  int32_t port = scheme == "https" ? 443 : 80;
  // Five digits at most keep atoi within range. "70000" passes this test but not the one on 65535,
  // so it leaves the default port, as do "0" and "80a".
  if (!portText.empty() && portText.size() <= 5 &&
      portText.find_first_not_of("0123456789") == std::string::npos) {
    int named = std::atoi(portText.c_str());
    if (named > 0 && named <= 65535) port = named;
  }
  out->urlBase = host;
  out->path = path;
  out->port = port;
  return true;
}

std::string HTTPConnector::BuildRequestURL(const std::string& url,
                                           const HTTPParameterMap& parameters) {
  return AddQueryParametersToURL(url, parameters);
}

std::string HTTPConnector::BuildUserAgentString(const std::string& applicationName) {
  // "App" on system version 3.1 gives "App/5.7.0.1044/Mac-3.1"; when the version cannot be read
  // the string ends at "Mac".
  std::string agent = applicationName + "/" + kUserAgentVersion + "/" + "Mac";
  OSVersionInfo version;
  if (GetCurrentOSVersion(version)) {
    agent += "-" + std::to_string(version.major) + "." + std::to_string(version.minor);
  }
  return agent;
}

bool HTTPConnector::GetProxySetting(const HTTPParameterMap& proxies, const char* enableKey,
                                    const char* hostKey, const char* portKey, std::string* host,
                                    int32_t* port) {
  if (enableKey == nullptr) return false;
  auto enable = proxies.find(enableKey);
  if (enable == proxies.end()) return false;
  const std::string& flag = enable->second;
  char* end = nullptr;
  long value = std::strtol(flag.c_str(), &end, 10);
  // The whole text must be a number other than zero: "1" enables the entry, while "0", "", "1x"
  // and "yes" do not.
  if (flag.empty() || end == flag.c_str() || *end != '\0' || value == 0) return false;
  // Host and port are optional and are written only when their keys exist, so an enabled entry
  // without them leaves the caller's old values. The host is cut to kMaxProxyHost bytes.
  if (hostKey != nullptr && host != nullptr) {
    auto entry = proxies.find(hostKey);
    if (entry != proxies.end()) *host = entry->second.substr(0, kMaxProxyHost);
  }
  if (portKey != nullptr && port != nullptr) {
    auto entry = proxies.find(portKey);
    if (entry != proxies.end()) *port = std::atoi(entry->second.c_str());
  }
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  const std::string name = ToLowerCopy(host);
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

}  // namespace quenta
