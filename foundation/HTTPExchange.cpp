#include "HTTPExchange.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "CurlTransport.h"
#include "HTTPRequestInfo.h"
#include "StringUtils.h"
#include "platform/HostNames.h"

namespace quenta {

namespace {

// ---------------------------------------------------------------------------------------------
// libcurl's errors and the results they give. The results were defined by the error domains of
// a stream API: socket errors (POSIX) 65, name resolution 66, service discovery 67, HTTP 68,
// network configuration 69, TLS and anything else 70, and three certificate verdicts (untrusted
// root 97, no root 98, expired 99). Rows are read in order; a row with kAnyVerify matches any
// certificate verification result. A code without a row gives 70. Service discovery (67) has no
// counterpart in libcurl.
constexpr long kAnyVerify = -1;

struct ExchangeErrorRow {
  CURLcode code;
  long verifyResult;
  int32_t result;
};

const ExchangeErrorRow kExchangeErrors[] = {
    // No end within the time limit.
    {CURLE_OPERATION_TIMEDOUT, kAnyVerify, kHTTPResultTimeout},
    // Ended by the cancel token.
    {CURLE_ABORTED_BY_CALLBACK, kAnyVerify, kHTTPResultCancelled},
    // The request could not be made, or credentials could not be applied.
    {CURLE_FAILED_INIT, kAnyVerify, kHTTPResultCancelled},
    {CURLE_UNSUPPORTED_PROTOCOL, kAnyVerify, kHTTPResultCancelled},
    {CURLE_URL_MALFORMAT, kAnyVerify, kHTTPResultCancelled},
    {CURLE_NOT_BUILT_IN, kAnyVerify, kHTTPResultCancelled},
    {CURLE_BAD_FUNCTION_ARGUMENT, kAnyVerify, kHTTPResultCancelled},
    {CURLE_UNKNOWN_OPTION, kAnyVerify, kHTTPResultCancelled},
    {CURLE_OUT_OF_MEMORY, kAnyVerify, kHTTPResultCancelled},
    {CURLE_AUTH_ERROR, kAnyVerify, kHTTPResultCancelled},
    // Socket level: refused, reset, closed early, short body.
    {CURLE_COULDNT_CONNECT, kAnyVerify, kHTTPResultSocketError},
    {CURLE_SEND_ERROR, kAnyVerify, kHTTPResultSocketError},
    {CURLE_RECV_ERROR, kAnyVerify, kHTTPResultSocketError},
    {CURLE_GOT_NOTHING, kAnyVerify, kHTTPResultSocketError},
    {CURLE_PARTIAL_FILE, kAnyVerify, kHTTPResultSocketError},
    {CURLE_WRITE_ERROR, kAnyVerify, kHTTPResultSocketError},
    {CURLE_READ_ERROR, kAnyVerify, kHTTPResultSocketError},
    {CURLE_SEND_FAIL_REWIND, kAnyVerify, kHTTPResultSocketError},
    {CURLE_FILESIZE_EXCEEDED, kAnyVerify, kHTTPResultSocketError},
    {CURLE_AGAIN, kAnyVerify, kHTTPResultSocketError},
    {CURLE_UNRECOVERABLE_POLL, kAnyVerify, kHTTPResultSocketError},
    // Name resolution, of the host or of the proxy.
    {CURLE_COULDNT_RESOLVE_HOST, kAnyVerify, kHTTPResultNameResolution},
    {CURLE_COULDNT_RESOLVE_PROXY, kAnyVerify, kHTTPResultNameResolution},
    // Network configuration.
    {CURLE_INTERFACE_FAILED, kAnyVerify, kHTTPResultNetworkConfiguration},
    // HTTP protocol, the proxy's handshake included.
    {CURLE_WEIRD_SERVER_REPLY, kAnyVerify, kHTTPResultHTTPError},
    {CURLE_HTTP_RETURNED_ERROR, kAnyVerify, kHTTPResultHTTPError},
    {CURLE_HTTP_POST_ERROR, kAnyVerify, kHTTPResultHTTPError},
    {CURLE_RANGE_ERROR, kAnyVerify, kHTTPResultHTTPError},
    {CURLE_BAD_CONTENT_ENCODING, kAnyVerify, kHTTPResultHTTPError},
    {CURLE_TOO_MANY_REDIRECTS, kAnyVerify, kHTTPResultHTTPError},
    {CURLE_HTTP2, kAnyVerify, kHTTPResultHTTPError},
    {CURLE_HTTP2_STREAM, kAnyVerify, kHTTPResultHTTPError},
    {CURLE_HTTP3, kAnyVerify, kHTTPResultHTTPError},
    {CURLE_PROXY, kAnyVerify, kHTTPResultHTTPError},
    // Certificate verdicts. A chain that ends at a root nobody here trusts: 97; a chain that
    // cannot be built up to any root: 98; an expired certificate: 99.
    {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, kHTTPResultCertExpired},
    {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
     kHTTPResultUnknownRootCert},
    {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
     kHTTPResultUnknownRootCert},
    {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
     kHTTPResultUnknownRootCert},
    {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
     kHTTPResultUnknownRootCert},
    {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_UNTRUSTED, kHTTPResultUnknownRootCert},
    {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_REJECTED, kHTTPResultUnknownRootCert},
    {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, kHTTPResultNoRootCert},
    {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_INVALID_CA, kHTTPResultNoRootCert},
    {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_CHAIN_TOO_LONG, kHTTPResultNoRootCert},
    // Wrong host name, not yet valid, bad signature and every other verification failure.
    {CURLE_PEER_FAILED_VERIFICATION, kAnyVerify, kHTTPResultTLSError},
    // Other TLS failures.
    {CURLE_SSL_CONNECT_ERROR, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_CERTPROBLEM, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_CIPHER, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_CACERT_BADFILE, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_ENGINE_NOTFOUND, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_ENGINE_SETFAILED, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_ENGINE_INITFAILED, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_SHUTDOWN_FAILED, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_CRL_BADFILE, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_ISSUER_ERROR, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_INVALIDCERTSTATUS, kAnyVerify, kHTTPResultTLSError},
    {CURLE_SSL_CLIENTCERT, kAnyVerify, kHTTPResultTLSError},
    {CURLE_USE_SSL_FAILED, kAnyVerify, kHTTPResultTLSError},
};
// ---------------------------------------------------------------------------------------------

// How often the wait for libcurl looks at the cancel token.
constexpr int kPollIntervalMs = 50;
// The wait's own limit, past libcurl's time-out, in case libcurl never reports one.
constexpr int64_t kDeadlineSlackMs = 2000;

struct ExchangeState {
  const HTTPCancelToken* token = nullptr;
  HTTPExchangeResult* result = nullptr;
};

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* state = static_cast<ExchangeState*>(context);
  HTTPExchangeResult* result = state->result;
  const size_t bytes = size * count;
  std::string line(data, bytes);
  if (line.empty()) return bytes;
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response (after a proxy's CONNECT answer, a 100 Continue or an authentication
    // round): only the last one counts.
    result->headerReceived = true;
    result->headerComplete = false;
    result->headers.clear();
    result->body.clear();
    result->bodyTooLarge = false;
    return bytes;
  }
  if (line == "\r\n" || line == "\n") {
    result->headerComplete = true;
    return bytes;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !result->headers.empty()) {
    result->headers.back().second += " " + Trim(line);  // folded continuation line
    return bytes;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return bytes;
  result->headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  return bytes;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* state = static_cast<ExchangeState*>(context);
  HTTPExchangeResult* result = state->result;
  const size_t bytes = size * count;
  if (result->body.size() + bytes > kMaxHTTPResponseBody) {
    result->bodyTooLarge = true;
    // What came is no answer: nobody may take the part for the whole, and its memory goes now.
    std::string().swap(result->body);
    return 0;  // ends the exchange with a write error
  }
  result->body.append(data, bytes);
  return bytes;
}

int OnProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<ExchangeState*>(context);
  return state->token->IsSet() ? 1 : 0;
}

long CurlAuthMask(unsigned schemes) {
  long mask = 0;
  if (schemes & kHTTPAuthBasic) mask |= static_cast<long>(CURLAUTH_BASIC);
  if (schemes & kHTTPAuthDigest) mask |= static_cast<long>(CURLAUTH_DIGEST);
  if (schemes & kHTTPAuthNTLM) mask |= static_cast<long>(CURLAUTH_NTLM);
  if (schemes & kHTTPAuthNegotiate) mask |= static_cast<long>(CURLAUTH_NEGOTIATE);
  return mask;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Every option; false when libcurl refuses one (the request cannot be made).
bool Configure(CURL* easy, const HTTPExchangeRequest& request, const HTTPTransport& transport,
               ExchangeState* state, curl_slist* headers, const std::string& trust,
               char* errorBuffer) {
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer));
  set(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
  // Bodies arrive as sent; the connector decodes gzip itself, once.
  set(curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs)));
  set(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
  if (request.connectTimeoutMs > 0) {
    set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connectTimeoutMs)));
  }
  if (request.idleTimeoutMs > 0) {
    // Below one byte a second for the whole period counts as no traffic at all.
    set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>((request.idleTimeoutMs + 999) / 1000)));
  }

  // TLS and the proxy, shared with every transfer of the product.
  set(ConfigureCurlTransport(easy, transport, trust) ? CURLE_OK : CURLE_FAILED_INIT);
  if (!transport.proxy.host.empty()) {
    if (request.proxyCredentials.schemes != 0) {
      set(curl_easy_setopt(easy, CURLOPT_PROXYAUTH,
                           CurlAuthMask(request.proxyCredentials.schemes)));
      set(curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request.proxyCredentials.userName.c_str()));
      set(curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request.proxyCredentials.password.c_str()));
    }
  }
  if (request.serverCredentials.schemes != 0) {
    set(curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CurlAuthMask(request.serverCredentials.schemes)));
    set(curl_easy_setopt(easy, CURLOPT_USERNAME, request.serverCredentials.userName.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_PASSWORD, request.serverCredentials.password.c_str()));
  }

  // Method and body.
  if (request.method == "GET" && !request.sendBody) {
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "HEAD") {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else {
    set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (request.sendBody) {
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size())));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()));
  }
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers));

  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, state));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, state));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, state));
  set(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
  return ok;
}

void Fail(HTTPExchangeResult* result, int code, const std::string& text) {
  result->outcome = HTTPExchangeOutcome::Failed;
  result->curlCode = code;
  result->errorText = text;
}

struct URLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool IsPrintableASCII(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return !text.empty();
}

// libcurl's own flags: for the address of a transfer and a proxy's, and for the target of a
// redirect it follows. The same parser with the same flags finds the same host.
constexpr unsigned kTransferURLFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
constexpr unsigned kRedirectURLFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

bool HostIsReserved(CURLU* handle) {
  // libcurl has decoded any escapes; an international name is judged in its looked-up form.
  char* host = nullptr;
  if (curl_url_get(handle, CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  const bool reserved = host != nullptr && platform::IsUnderInvalidDomain(host);
  curl_free(host);
  return reserved;
}

bool URLHostIsReserved(const std::string& url) {
  std::unique_ptr<CURLU, URLDeleter> handle(curl_url());
  return handle &&
         curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), kTransferURLFlags) == CURLUE_OK &&
         HostIsReserved(handle.get());
}

}  // namespace

HTTPReservedName FindReservedName(const std::string& url, const platform::ProxySettings& proxy) {
  if (URLHostIsReserved(url)) return HTTPReservedName::Host;
  if (!proxy.host.empty() &&
      (platform::IsUnderInvalidDomain(proxy.host) || URLHostIsReserved(CurlProxyURL(proxy)))) {
    return HTTPReservedName::Proxy;
  }
  return HTTPReservedName::None;
}

bool IsRedirectToReservedName(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, URLDeleter> handle(curl_url());
  return handle &&
         curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), kTransferURLFlags) == CURLUE_OK &&
         curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), kRedirectURLFlags) ==
             CURLUE_OK &&
         HostIsReserved(handle.get());
}

bool ParseHTTPURL(const std::string& url, HTTPURLParts* parts) {
  if (!IsPrintableASCII(url)) return false;
  std::unique_ptr<CURLU, URLDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  bool ok = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    parts->scheme = ToLowerCopy(scheme);
    parts->host = ToLowerCopy(host);
    parts->port = std::atoi(port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return ok;
}

bool ResolveHTTPLocation(const std::string& base, const std::string& location,
                         std::string* target) {
  if (!IsPrintableASCII(base) || !IsPrintableASCII(location)) return false;
  std::unique_ptr<CURLU, URLDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  // Credentials never travel in a redirect.
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* text = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return false;
  *target = text;
  curl_free(text);
  return true;
}

int32_t HTTPResultForExchangeError(int curlCode, long verifyResult, bool requestSent) {
  // libcurl gives these codes also for a reply that is not HTTP/1.x and for a header too large
  // to hold. A request that went out was made: the server gave no usable reply.
  if (requestSent && (curlCode == CURLE_UNSUPPORTED_PROTOCOL || curlCode == CURLE_OUT_OF_MEMORY)) {
    return kHTTPResultSocketError;
  }
  for (const ExchangeErrorRow& row : kExchangeErrors) {
    if (row.code != curlCode) continue;
    if (row.verifyResult == kAnyVerify || row.verifyResult == verifyResult) return row.result;
  }
  return kHTTPResultTLSError;
}

unsigned HTTPAuthSchemesOffered(const HTTPHeaderList& headers, const std::string& headerName) {
  static const struct {
    const char* name;
    unsigned scheme;
  } kSchemes[] = {{"basic", kHTTPAuthBasic},
                  {"digest", kHTTPAuthDigest},
                  {"ntlm", kHTTPAuthNTLM},
                  {"negotiate", kHTTPAuthNegotiate}};
  const std::string wanted = ToLowerCopy(headerName);
  unsigned schemes = 0;
  for (const auto& header : headers) {
    if (ToLowerCopy(header.first) != wanted) continue;
    // A challenge list: "Negotiate, NTLM" or "Basic realm="x", Digest realm=...". A scheme is a
    // word at the start of the value or after a comma, followed by a blank, a comma or the end.
    const std::string value = ToLowerCopy(header.second);
    size_t pos = 0;
    while (pos < value.size()) {
      size_t start = value.find_first_not_of(" \t,", pos);
      if (start == std::string::npos) break;
      size_t end = value.find_first_of(" \t,=", start);
      if (end == std::string::npos) end = value.size();
      const bool isParameter = end < value.size() && value[end] == '=';
      const std::string word = value.substr(start, end - start);
      if (!isParameter) {
        for (const auto& scheme : kSchemes) {
          if (word == scheme.name) schemes |= scheme.scheme;
        }
      }
      // Skip to the next comma, over any quoted text.
      size_t next = end;
      bool quoted = false;
      while (next < value.size() && (quoted || value[next] != ',')) {
        if (value[next] == '"') quoted = !quoted;
        if (quoted && value[next] == '\\') ++next;
        ++next;
      }
      pos = next + 1;
    }
  }
  return schemes;
}

void RunHTTPExchange(const HTTPExchangeRequest& request, const HTTPTransport& transport,
                     const HTTPCancelToken& token, HTTPExchangeResult* result) {
  *result = HTTPExchangeResult();
  if (token.IsSet()) {
    result->outcome = HTTPExchangeOutcome::Cancelled;
    result->curlCode = CURLE_ABORTED_BY_CALLBACK;
    return;
  }
  if (request.timeoutMs <= 0) {
    result->outcome = HTTPExchangeOutcome::TimedOut;
    result->curlCode = CURLE_OPERATION_TIMEDOUT;
    return;
  }
  CurlGlobalInit();
  switch (FindReservedName(request.url, transport.proxy)) {
    case HTTPReservedName::Host:
      Fail(result, CURLE_COULDNT_RESOLVE_HOST, platform::kServiceNotConfigured);
      return;
    case HTTPReservedName::Proxy:
      Fail(result, CURLE_COULDNT_RESOLVE_PROXY, platform::kServiceNotConfigured);
      return;
    case HTTPReservedName::None:
      break;
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    Fail(result, CURLE_FAILED_INIT, "cannot create a transfer");
    return;
  }

  curl_slist* list = nullptr;
  for (const auto& header : request.headers) {
    // libcurl leaves out a header given as "Name:" with nothing after it; "Name;" sends it
    // with an empty value.
    const bool blank = header.second.find_first_not_of(" \t") == std::string::npos;
    std::string line = blank ? header.first + ";" : header.first + ": " + header.second;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      Fail(result, CURLE_OUT_OF_MEMORY, "cannot build the header list");
      return;
    }
    list = grown;
  }
  // libcurl would otherwise wait for "100 Continue" before larger bodies.
  if (curl_slist* grown = curl_slist_append(list, "Expect:")) list = grown;
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  std::string trustProblem;
  const std::string trust = CurlTrustBundle(easy.get(), transport.caFile, &trustProblem);
  result->warning = trustProblem;

  ExchangeState state;
  state.token = &token;
  state.result = result;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  if (!Configure(easy.get(), request, transport, &state, headers.get(), trust, errorBuffer)) {
    Fail(result, CURLE_FAILED_INIT, "libcurl refused an option");
    return;
  }
  if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
    Fail(result, CURLE_FAILED_INIT, "cannot start the transfer");
    return;
  }

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(request.timeoutMs + kDeadlineSlackMs);
  CURLcode code = CURLE_OK;
  bool finished = false;
  bool cancelled = false;
  bool overdue = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      finished = true;
      break;
    }
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
      if (message->msg == CURLMSG_DONE) {
        code = message->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (token.IsSet()) {
      cancelled = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      overdue = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollIntervalMs, nullptr);
  }

  long value = 0;
  if (curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &value) == CURLE_OK) {
    result->status = value;
  }
  if (curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &value) == CURLE_OK) {
    result->connectStatus = value;
  }
  if (curl_easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &value) == CURLE_OK) {
    result->requestSent = value > 0;
  }
  curl_multi_remove_handle(multi.get(), easy.get());

  if (cancelled || (finished && code == CURLE_ABORTED_BY_CALLBACK)) {
    result->outcome = HTTPExchangeOutcome::Cancelled;
    result->curlCode = CURLE_ABORTED_BY_CALLBACK;
    return;
  }
  if (overdue || !finished || code == CURLE_OPERATION_TIMEDOUT) {
    // Still connecting or reading when the time ran out.
    result->outcome = HTTPExchangeOutcome::TimedOut;
    result->curlCode = CURLE_OPERATION_TIMEDOUT;
    return;
  }
  if (code == CURLE_OK) {
    result->outcome = HTTPExchangeOutcome::Completed;
    return;
  }
  std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  Fail(result, code, text);
  long detail = 0;
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR) {
    if (curl_easy_getinfo(easy.get(), CURLINFO_SSL_VERIFYRESULT, &detail) != CURLE_OK ||
        detail == 0) {
      curl_easy_getinfo(easy.get(), CURLINFO_PROXY_SSL_VERIFYRESULT, &detail);
    }
  } else {
    curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &detail);
  }
  result->detail = detail;
}

}  // namespace quenta
