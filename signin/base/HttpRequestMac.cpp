/*
 * Carries out one exchange of a request record and turns its result into a response.
 * SendHttpRequestSyncInternal builds and checks the address, then runs RunWithRedirects on a
 * worker thread while the calling thread waits with a deadline. HttpRequestDelegate translates the
 * outcome into a status, and an exchange that completed gets its status from the HTTP code. Cancel
 * may come from another thread: it and the sending code share current_ and the cancelled flag
 * under mutex_.
 */
#include "signin/base/HttpRequestMac.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "HTTPExchange.h"
#include "platform/Settings.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kTransportTag[] = "HTTPRequestMac";
const char kDelegateTag[] = "HttpRequestDelegate";
const char kInternal[] = "SendHttpRequestSyncInternal";
// Redirects followed for one exchange; one more is a failure.
constexpr int kMaxRedirects = 10;

// Changes ASCII letters only and ignores the locale, so header names compare the same on every
// system.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Collects the code point of each sequence and checks its range: E2 82 AC gives 0x20AC and passes.
// C0 AF gives 0x2F, which is below the two-byte minimum 0x80, so the overlong form is refused, as
// are surrogates and values above 0x10FFFF.
bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    unsigned minimum = 0;
    unsigned value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, minimum = 0x80, value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, minimum = 0x800, value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, minimum = 0x10000, value = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte; a sequence cut off by the end of the
    // text is refused before any byte past it is read.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// A pair that can go on the wire as it stands: a token name, a value (empty too) without line
// breaks.
bool IsSendableHeader(const HttpHeaderPair& header) {
  if (header.first.empty()) return false;
  if (!IsValidUtf8(header.first) || !IsValidUtf8(header.second)) return false;
  for (unsigned char c : header.first) {
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  }
  // A line break would end the header early and make the rest of the value a header line of its
  // own.
  for (unsigned char c : header.second) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The record's headers and the computed Content-Length; a later pair of the same name (in any
// case) replaces the value of an earlier one in its place.
quenta::HTTPHeaderList RequestHeaders(const HttpHeaderList& headers, size_t bodySize) {
  HttpHeaderList all = headers;
  // Added last so that the computed length replaces a Content-Length the caller may have put in
  // the list.
  all.emplace_back("Content-Length", std::to_string(bodySize));
  quenta::HTTPHeaderList out;
  for (const HttpHeaderPair& header : all) {
    if (!IsSendableHeader(header)) continue;
    bool replaced = false;
    for (auto& existing : out) {
      // The first spelling and position stay, the last value wins: "accept: a" followed by
      // "Accept: b" goes out as "accept: b".
      if (Lower(existing.first) == Lower(header.first)) {
        existing.second = header.second;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(header);
  }
  return out;
}

// An address that cannot be parsed matches nothing. A change from http to https on the same host
// is another origin too.
bool SameOrigin(const std::string& a, const std::string& b) {
  quenta::HTTPURLParts first, second;
  return quenta::ParseHTTPURL(a, &first) && quenta::ParseHTTPURL(b, &second) &&
         first.scheme == second.scheme && first.host == second.host && first.port == second.port;
}

// Only https goes out; plain http only to this machine, and only when the settings allow it.
bool IsAllowedAddress(const std::string& url) {
  quenta::HTTPURLParts parts;
  if (!quenta::ParseHTTPURL(url, &parts)) return false;
  if (parts.scheme == "https") return true;
  return parts.scheme == "http" && parts.host == "127.0.0.1" &&
         platform::GetSettings().allowLoopbackHttp;
}

// Returns the first match in any case. A missing header and an empty one both give "", which
// RunWithRedirects treats alike.
std::string HeaderValue(const quenta::HTTPHeaderList& headers, const std::string& name) {
  for (const auto& header : headers) {
    if (Lower(header.first) == Lower(name)) return header.second;
  }
  return "";
}

// The address for the log: a query may carry tokens, so it is cut off.
std::string LoggableUrl(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// Other 3xx codes, such as 300 and 304, are final answers.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The exchange and the redirects it leads to on the same origin. Another origin is never
// followed, so the Authorization header and the body stay with the server they were meant for.
void RunWithRedirects(quenta::HTTPExchangeRequest exchange, const quenta::HTTPTransport& transport,
                      const quenta::HTTPCancelToken& token,
                      const HttpRequestMac::ExchangeRunner& runner,
                      quenta::HTTPExchangeResult* result, bool* tooManyRedirects) {
  // hop counts the redirects already followed. With a limit of 10, up to eleven exchanges run, and
  // a redirect in the eleventh answer sets tooManyRedirects. Each hop starts with the same time
  // limits, so the whole chain is bounded by the wait in SendHttpRequestSyncInternal.
  for (int hop = 0;; ++hop) {
    runner(exchange, transport, token, result);
    if (result->outcome != quenta::HTTPExchangeOutcome::Completed || !IsRedirect(result->status)) {
      return;
    }
    std::string target;
    const std::string location = HeaderValue(result->headers, "Location");
    if (location.empty() || !quenta::ResolveHTTPLocation(exchange.url, location, &target) ||
        !SameOrigin(exchange.url, target)) {
      return;  // the redirect is the answer
    }
    if (hop == kMaxRedirects) {
      *tooManyRedirects = true;
      return;
    }
    // 303 turns any method into GET, while 301 and 302 do so only for POST; a DELETE answered with
    // 302 is repeated as DELETE. 307 and 308 keep method and body.
    const bool toGet = result->status == 303 || ((result->status == 301 || result->status == 302) &&
                                                 exchange.method == "POST");
    if (toGet) {
      exchange.method = "GET";
      exchange.sendBody = false;
      exchange.body.clear();
      // The length header was computed for the body just dropped; left as it was, the server would
      // wait for bytes that never come.
      for (auto& header : exchange.headers) {
        if (Lower(header.first) == "content-length") header.second = "0";
      }
    }
    // The next Location is resolved against this address, and since each step keeps the origin,
    // the whole chain stays on the first one.
    exchange.url = target;
  }
}

// Turns what happened to one exchange into the response record, with the callbacks' log lines.
class HttpRequestDelegate {
 public:
  // Success is provisional: Complete overwrites it on a failure, and only a status still at
  // Success is later replaced by the one for the HTTP code.
  explicit HttpRequestDelegate(HttpRestResponseData* response) : response_(response) {
    response_->status = HttpRequestStatus::Success;
  }

  void Complete(const quenta::HTTPExchangeResult& result, bool proxyConfigured,
                bool tooManyRedirects, bool waitExpired) {
    // The code and headers are kept even if the exchange fails afterwards. An answer of 200 whose
    // body breaks off ends with httpCode 200 and status NetworkError.
    if (result.headerReceived) {
      response_->httpCode = static_cast<int16_t>(result.status);
      LibraryLog(kDelegateTag, kLogError, "", "Received Response with status %ld", result.status);
      response_->headers.assign(result.headers.begin(), result.headers.end());
      if (result.status == 401 &&
          (quenta::HTTPAuthSchemesOffered(result.headers, "WWW-Authenticate") &
           quenta::kHTTPAuthBasic)) {
        LibraryLog(kDelegateTag, kLogError, "", "Got didReceiveChallenge %s", "HTTP Basic");
      }
    }
    if (!result.body.empty()) {
      LibraryLog(kDelegateTag, kLogInfo, "", "URLSessionDataTask didReceiveData %lu bytes",
                 static_cast<unsigned long>(result.body.size()));
    }

    // This test comes first because an expired wait also cancels the token; judged by its outcome,
    // the exchange could be reported as Cancelled instead of TimedOut.
    if (waitExpired) {
      // Nothing came to an end in time: that is a time-out, never a success.
      LibraryLog(kDelegateTag, kLogError, "", "URL Session became didCompleteWithError : %s",
                 "no end of the exchange within the wait");
      response_->status = HttpRequestStatus::TimedOut;
    } else if (tooManyRedirects) {
      LibraryLog(kDelegateTag, kLogError, "", "URL Session became didCompleteWithError : %s",
                 "too many redirects");
      response_->status = HttpRequestStatus::NetworkError;
    } else if (result.outcome != quenta::HTTPExchangeOutcome::Completed) {
      const std::string text =
          result.errorText.empty()
              ? (result.outcome == quenta::HTTPExchangeOutcome::Cancelled ? "cancelled"
                                                                          : "timed out")
              : result.errorText;
      LibraryLog(kDelegateTag, kLogError, "", "URL Session became didCompleteWithError : %s",
                 text.c_str());
      response_->status = StatusOfFailure(result, proxyConfigured);
    }

    // A body received before a failure is kept as well. An empty one is only logged and leaves the
    // status alone, so a 204 still counts as success.
    if (!result.body.empty()) {
      response_->body = result.body;
    } else {
      LibraryLog(kDelegateTag, kLogError, "", "Got empty response");
    }
  }

 private:
  // Goes from the most specific evidence to the least: the outcome, the size limit, the proxy's
  // CONNECT answer, then the curl code.
  static HttpRequestStatus StatusOfFailure(const quenta::HTTPExchangeResult& result,
                                           bool proxyConfigured) {
    switch (result.outcome) {
      case quenta::HTTPExchangeOutcome::Cancelled:
        return HttpRequestStatus::Cancelled;
      case quenta::HTTPExchangeOutcome::TimedOut:
        return HttpRequestStatus::TimedOut;
      default:
        break;
    }
    if (result.bodyTooLarge) return HttpRequestStatus::OtherError;
    // A CONNECT answer outside 2xx, such as 407, came from the proxy and not from the server, so
    // it is a proxy failure whatever the curl code says.
    if (proxyConfigured && result.connectStatus != 0 &&
        (result.connectStatus < 200 || result.connectStatus > 299)) {
      return HttpRequestStatus::ProxyError;
    }
    switch (result.curlCode) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_PROXY:
        return HttpRequestStatus::ProxyError;
      case CURLE_COULDNT_CONNECT:
        // With a proxy, the only connection made is the one to the proxy.
        return proxyConfigured ? HttpRequestStatus::ProxyError : HttpRequestStatus::NetworkError;
      // SendHttpRequestSync is declared to retry after network errors and time-outs, so moving a
      // code into or out of this group also decides whether such a request is sent again.
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_TOO_MANY_REDIRECTS:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_READ_ERROR:
      case CURLE_SEND_FAIL_REWIND:
      case CURLE_AGAIN:
      case CURLE_INTERFACE_FAILED:
      case CURLE_UNRECOVERABLE_POLL:
        return HttpRequestStatus::NetworkError;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_OUT_OF_MEMORY:
        // Also libcurl's answer to a reply that is not HTTP/1.x once the request went out.
        return result.requestSent ? HttpRequestStatus::NetworkError
                                  : HttpRequestStatus::CreateFailed;
      case CURLE_FAILED_INIT:
      case CURLE_URL_MALFORMAT:
      case CURLE_NOT_BUILT_IN:
      case CURLE_BAD_FUNCTION_ARGUMENT:
      case CURLE_UNKNOWN_OPTION:
        return HttpRequestStatus::CreateFailed;
      default:
        // Certificate and TLS failures among them.
        return HttpRequestStatus::OtherError;
    }
  }

  HttpRestResponseData* response_;
};

}  // namespace

std::string BuildQueryPart(const HttpHeaderList& pairs) {
  std::string text;
  if (pairs.empty()) return text;
  if (!BuildQueryString(&pairs, text))
    throw std::runtime_error("Unable to convert Vector to String");
  return text;
}

HttpRequestMac::HttpRequestMac(const char* name) : runner_(quenta::RunHTTPExchange) {
  SetName(name);
}

HttpRequestMac::~HttpRequestMac() = default;

// An empty runner restores the real transport. Set it before the request runs, because the sending
// code copies runner_ without taking mutex_.
void HttpRequestMac::SetExchangeRunner(ExchangeRunner runner) {
  runner_ = runner ? std::move(runner) : ExchangeRunner(quenta::RunHTTPExchange);
}

void HttpRequestMac::Cancel() {
  LibraryLog(kTransportTag, kLogInfo, "", "%s: invoked", "Cancel");
  // The sending code tests the flag and publishes its token under this same lock. So either it
  // sees the flag and does not start, or the token is already in current_ and gets cancelled here.
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_) current_->cancelled.store(true);
  MarkCancelled();
}

HttpRequestStatus HttpRequestMac::SendHttpRequestSyncInternal() {
  HttpRequestData& data = GetRequestData();
  HttpRestResponseData response;

  std::string query;
  try {
    query = BuildQueryPart(data.GetQueryPairs());
  } catch (const std::exception&) {
    LibraryLog(GetName(), kLogError, "", "Exception thrown in %s", kInternal);
  }
  std::string address = data.GetUrl();
  // An address that already has a query is extended: "/p?a=1" with "b=2" becomes "/p?a=1&b=2".
  if (!query.empty()) address += (address.find('?') == std::string::npos ? "?" : "&") + query;
  const std::string loggable = LoggableUrl(data.GetUrl());
  LibraryLog(kTransportTag, kLogInfo, "", "%s: Calling endpoint %s", kInternal, loggable.c_str());

  if (!IsAllowedAddress(address)) {
    LibraryLog(kTransportTag, kLogError, "", "%s: Refused endpoint %s (https only)", kInternal,
               loggable.c_str());
    return HttpRequestStatus::CreateFailed;
  }
  // Widened before multiplying, since a time-out above 2147483 seconds would overflow 32 bits in
  // milliseconds.
  const int64_t timeoutMs = static_cast<int64_t>(data.GetTimeout()) * 1000;

  quenta::HTTPExchangeRequest exchange;
  exchange.url = address;
  exchange.method = HttpMethodToString(data.GetMethod());
  if (exchange.method == "UNKNOWN") return HttpRequestStatus::CreateFailed;
  exchange.headers = RequestHeaders(data.GetHeaders(), data.GetBody().size());
  // POST and PUT send a body even when it is empty; GET and DELETE only when there is one.
  exchange.sendBody = data.GetMethod() == HttpMethod::Post || data.GetMethod() == HttpMethod::Put ||
                      !data.GetBody().empty();
  exchange.body = data.GetBody();
  // With the default of 60 seconds the exchange gets 120000 ms in total and 60000 ms each for
  // connecting and for idling.
  exchange.timeoutMs = 2 * timeoutMs;
  exchange.connectTimeoutMs = timeoutMs;
  exchange.idleTimeoutMs = timeoutMs;

  const platform::Settings& settings = platform::GetSettings();
  quenta::HTTPTransport transport;
  transport.proxy = settings.proxy;
  transport.caFile = settings.caFile;
  const bool proxyConfigured = !transport.proxy.host.empty();
  // Credentials are passed on only when a proxy host is configured; otherwise the stored user name
  // and password stay unused.
  if (proxyConfigured && !data.GetProxyUserName().empty()) {
    exchange.proxyCredentials.schemes =
        quenta::kHTTPAuthBasic | quenta::kHTTPAuthDigest | quenta::kHTTPAuthNTLM;
    exchange.proxyCredentials.userName = data.GetProxyUserName();
    exchange.proxyCredentials.password = data.GetProxyPassword();
  }

  auto token = std::make_shared<quenta::HTTPCancelToken>();
  {
    // Test and publication must stay in one locked block; a Cancel falling between them would set
    // the flag but find no token to stop.
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsCancelled()) return HttpRequestStatus::Cancelled;
    current_ = token;
  }

  // The exchange runs on its own thread so that this one can stop waiting at 2t + 1 seconds
  // whatever the transport does; it is always joined.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    quenta::HTTPExchangeResult result;
    bool tooManyRedirects = false;
  } outcome;
  const ExchangeRunner runner = runner_;
  // The worker uses this function's locals by reference, so it has to be joined before any of them
  // goes out of scope.
  std::thread worker([&] {
    quenta::HTTPExchangeResult result;
    bool tooMany = false;
    RunWithRedirects(exchange, transport, *token, runner, &result, &tooMany);
    std::lock_guard<std::mutex> lock(outcome.mutex);
    outcome.result = std::move(result);
    outcome.tooManyRedirects = tooMany;
    outcome.finished = true;
    outcome.done.notify_all();
  });
  bool waitExpired = false;
  {
    std::unique_lock<std::mutex> lock(outcome.mutex);
    // One second more than the exchange's own total limit, 121 seconds for a time-out of 60, so
    // that limit normally takes effect first.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * timeoutMs + 1000);
    // The predicate covers spurious wake-ups and a worker that finished before the wait began.
    if (!outcome.done.wait_until(lock, deadline, [&] { return outcome.finished; })) {
      waitExpired = true;
      // Asks the transport to stop. The join below waits until the runner returns, so a
      // replacement runner has to watch this token.
      token->cancelled.store(true);
    }
  }
  worker.join();

  // With the worker joined, outcome is read without its mutex. After an expired wait, a late
  // result still fills in code, headers and body, but the status is TimedOut.
  HttpRequestDelegate delegate(&response);
  delegate.Complete(outcome.result, proxyConfigured, outcome.tooManyRedirects, waitExpired);
  if (response.status == HttpRequestStatus::Success) {
    response.status = MapHttpResponseCodeToStatus(response.httpCode);
  }
  // Has to follow Complete, which fills the body, and precede SetResponse, which copies the
  // response into the record.
  if (data.GetCopyBody()) response.secondBody = response.body;
  data.SetResponse(response);
  {
    // From here on a Cancel finds no token and only sets the flag, which stops the next exchange
    // of this request.
    std::lock_guard<std::mutex> lock(mutex_);
    current_.reset();
  }
  return response.status;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
