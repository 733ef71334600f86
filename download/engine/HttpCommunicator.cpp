/*
 * Runs one HTTP request at a time over libcurl and lets the caller pull the body in pieces.
 * startRequest prepares a request, launch configures it and pump drives it on the calling thread;
 * onHeader, onBody and onFinished run from there and share their findings through the Transfer's
 * verdict. evaluateResponse settles that verdict for the final answer, and a proxy's challenge
 * goes back through answerProxy and launch. init must come first; close sets cancelled_, waits for
 * a running call and frees the handles, after which init may set the object up again.
 */
#include "HttpCommunicator.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "CurlShare.h"
#include "CurlTransport.h"
#include "DownloadErrorCodes.h"
#include "DownloadErrorHandler.h"
#include "EngineLog.h"
#include "EngineTextUtils.h"
#include "FileDownloadManager.h"
#include "HTTPExchange.h"
#include "HTTPLogRedaction.h"
#include "Mutex.h"
#include "UrlNormaliser.h"
#include "platform/HostNames.h"
#include "platform/Settings.h"

namespace dle {

const char* const HttpCommunicator::kNtlmLockName = "DLEHTTPCommunicator::HttpCommunicator::NTLM";

namespace {

const char kTag[] = "HttpCommunicator";

// Levels handed to EngineLog; the graver the message, the higher the number.
constexpr int kTrace = 10;
constexpr int kInfo = 30;
constexpr int kWarn = 40;
constexpr int kError = 50;

// The kind of a call on a communicator that was never initialised.
constexpr int32_t kNotInitialised = 19;

// Beyond this many redirects libcurl ends the transfer with CURLE_TOO_MANY_REDIRECTS, which
// kTransferErrors turns into kFatalStream.
constexpr int kMaxRedirects = 10;
// Waits of one second for the first body bytes of a read.
constexpr int kReadWaits = 10;
// Answers to a proxy's challenge per request.
constexpr int kMaxProxyPasses = 2;
// Idle connections the process-wide share may keep. libcurl trims that cache to the limit of the
// multi handle returning a connection, by default four per easy handle: each transfer has a multi
// handle of its own, so with more than four downloaders every returned connection was closed.
constexpr long kCachedConnections = 256;
// libcurl's receive buffer: each read of a fast connection takes this much at most, so a larger
// one means fewer system calls and wake-ups per byte (libcurl's own default is 16 KiB).
constexpr long kReceiveBuffer = 256 * 1024;
// The range probe gives up once a read returns this long after the attempt's first one.
constexpr auto kProbeSilence = std::chrono::seconds(6);
// Checked together with kProbeMaxRetries after a failed attempt; whichever bound is passed first
// ends the probe.
constexpr auto kProbeRetryWindow = std::chrono::seconds(120);
// Compared with > before the count is raised, so the values 0 to 3 each allow one more try: at
// most four retries, five attempts in all.
constexpr uint64_t kProbeMaxRetries = 3;

// The function-local static is initialised once even if several threads arrive together. Its
// pointer is not deleted, so no destructor at exit takes the lock from a thread that holds it.
quenta::Mutex& ntlmLock() {
  // Made once and kept for the whole process: a handshake may run until the very end.
  static quenta::Mutex* const lock = new quenta::Mutex(HttpCommunicator::kNtlmLockName);
  return *lock;
}

std::string lowerCase(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 may have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  // Empty or all blank: begin would be npos, and substr would throw for it.
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  // end is the index of the last character kept, hence the + 1: for " ab " begin is 1 and end is
  // 2, which gives two characters.
  return text.substr(begin, end - begin + 1);
}

// ---------------------------------------------------------------------------------------------
// libcurl's errors and the error kinds they give. A row with kAnyErrno matches whatever the
// socket reported; a code without a row is kind 5.
constexpr long kAnyErrno = -1;

// osErrno narrows a row to one socket error; kind is what handleTransferError passes to
// setLastError.
struct TransferErrorRow {
  CURLcode code;
  long osErrno;
  int32_t kind;
};

// Searched from the top, and the first match wins. The CURLE_COULDNT_CONNECT rows for ECONNREFUSED
// and ECONNRESET must therefore stand before the one with kAnyErrno, which would otherwise swallow
// them.
const TransferErrorRow kTransferErrors[] = {
    // The connection was refused, reset or ended early.
    {CURLE_COULDNT_CONNECT, ECONNREFUSED, ErrorKind::ERROR_HTTP_CONNECTION_ERR},
    {CURLE_COULDNT_CONNECT, ECONNRESET, ErrorKind::ERROR_HTTP_CONNECTION_ERR},
    {CURLE_SEND_ERROR, kAnyErrno, ErrorKind::ERROR_HTTP_CONNECTION_ERR},
    {CURLE_RECV_ERROR, kAnyErrno, ErrorKind::ERROR_HTTP_CONNECTION_ERR},
    {CURLE_PARTIAL_FILE, kAnyErrno, ErrorKind::ERROR_HTTP_CONNECTION_ERR},
    {CURLE_GOT_NOTHING, kAnyErrno, ErrorKind::ERROR_HTTP_CONNECTION_ERR},
    // No answer in time.
    {CURLE_OPERATION_TIMEDOUT, kAnyErrno, ErrorKind::http_timeout_error},
    // The server cannot be reached: its name, the proxy's, or the way there.
    {CURLE_COULDNT_RESOLVE_HOST, kAnyErrno, ErrorKind::ERROR_HTTP_SERVER_UNREACHABLE},
    {CURLE_COULDNT_RESOLVE_PROXY, kAnyErrno, ErrorKind::ERROR_HTTP_SERVER_UNREACHABLE},
    {CURLE_COULDNT_CONNECT, kAnyErrno, ErrorKind::ERROR_HTTP_SERVER_UNREACHABLE},
    {CURLE_INTERFACE_FAILED, kAnyErrno, ErrorKind::ERROR_HTTP_SERVER_UNREACHABLE},
    // A redirect loop.
    {CURLE_TOO_MANY_REDIRECTS, kAnyErrno, ErrorKind::kFatalStream},
};
// ---------------------------------------------------------------------------------------------

int32_t kindOfTransferError(CURLcode code, long osErrno) {
  for (const TransferErrorRow& row : kTransferErrors) {
    if (row.code != code) continue;
    // A failed connect with ECONNREFUSED stops at the first row; one with ETIMEDOUT passes both
    // narrow rows and ends at the kAnyErrno row as ERROR_HTTP_SERVER_UNREACHABLE.
    if (row.osErrno == kAnyErrno || row.osErrno == osErrno) return row.kind;
  }
  // TLS failures (a certificate that cannot be verified above all), a redirect to a scheme
  // that is not allowed, and everything unknown: never retried.
  return ErrorKind::kFatalHttpStatus;
}

// "bytes first-last/total" (total may be "*": unknown).
bool parseContentRange(const std::string& value, uint64_t& first, uint64_t& last, uint64_t& total,
                       bool& totalKnown) {
  const std::string text = trim(value);
  // The unit and its blank are six characters, which is why the searches below start at 6. A
  // shorter text gives a shorter piece and fails the comparison.
  if (lowerCase(text.substr(0, 6)) != "bytes ") return false;
  const size_t dash = text.find('-', 6);
  const size_t slash = text.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  const std::string a = trim(text.substr(6, dash - 6));
  const std::string b = trim(text.substr(dash + 1, slash - dash - 1));
  const std::string t = trim(text.substr(slash + 1));
  if (a.empty() || b.empty() || t.empty()) return false;
  if (!parseDecimalDigits(a.data(), a.size(), first) ||
      !parseDecimalDigits(b.data(), b.size(), last)) {
    return false;
  }
  // "bytes 498-499/500" gives first 498, last 499 and total 500. With "*" the total stays 0 and
  // the result is still true, so a caller must look at totalKnown before using total.
  totalKnown = t != "*";
  total = 0;
  return !totalKnown || parseDecimalDigits(t.data(), t.size(), total);
}

}  // namespace

// One easy handle in its own multi handle, and what the current request has brought so far.
struct HttpCommunicator::Transfer {
  // Waiting holds until the final answer has been judged, Accepted lets the body through, Failed
  // means that the error is already recorded, and Retry means that a proxy's challenge is to be
  // answered once this exchange is over.
  enum class Verdict { Waiting, Accepted, Failed, Retry };

  // Lets the static callbacks, which get just this struct as their context, reach the
  // communicator.
  HttpCommunicator* owner = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // libcurl keeps a pointer to this list and no copy, so it must live as long as the handle may
  // send it: launch frees the old one after detaching the handle, destroyTransfer after cleaning
  // the handle up.
  curl_slist* headerList = nullptr;
  // True while easy is attached to multi. abortTransfer detaches only then, and a read without it
  // is refused.
  bool added = false;
  // libcurl writes its message here through a stored address, so the struct must not move while
  // the handle lives; it stays behind transfer_.
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  std::string trust;

  // Kept whole, so that launch can send the same request again after a proxy's challenge.
  Request request;
  // Answers to CONNECT come first on an https request through a proxy.
  bool tunnel = false;
  // Answers given to the proxy for this request. startRequest clears the count and launch does
  // not, so the bound holds across relaunches.
  int proxyPasses = 0;
  // 0 until answerProxy has chosen a scheme; launch then sends no proxy credentials.
  long proxyAuth = 0;
  std::string proxyUser;
  // True while this transfer holds the process-wide lock; releaseNtlm unlocks only then.
  bool ntlmHeld = false;

  quenta::HTTPHeaderList headers;  // of the response being received
  long status = 0;
  Verdict verdict = Verdict::Waiting;
  // The exchange is over, well or badly; verdict tells which.
  bool done = false;

  // The reader's buffer while a read runs; bytes of a chunk that did not fit wait in stash.
  char* dest = nullptr;
  uint64_t destCapacity = 0;
  // Bytes that onBody has put into dest during the current read.
  uint64_t destLength = 0;
  std::string stash;
  // Index of the first stash byte not yet handed to the reader.
  size_t stashAt = 0;
  // Set when onBody has turned a chunk away. The next read with an empty stash has to resume the
  // transfer, or no more bytes would come.
  bool paused = false;

  bool stashEmpty() const { return stashAt >= stash.size(); }

  // Clears what belongs to one response and leaves the request, proxy and lock fields alone,
  // because launch calls this between the rounds of a proxy handshake too.
  void resetResponse() {
    headers.clear();
    status = 0;
    verdict = Verdict::Waiting;
    done = false;
    dest = nullptr;
    destCapacity = destLength = 0;
    stash.clear();
    stashAt = 0;
    paused = false;
    errorBuffer[0] = '\0';
  }
};

HttpCommunicator::HttpCommunicator() { lock_.initialize(); }

// close returns early when cancelled_ is already set, so the transfer is destroyed here as well,
// which does nothing if it is gone. The lock goes last because close takes it.
HttpCommunicator::~HttpCommunicator() {
  close();
  destroyTransfer();
  lock_.destroy();
}

// An object already initialised is left as it is; after close a new Transfer is made and
// cancelled_ is cleared. Both arguments are kept as pointers and must outlive the requests.
// proxyManager may be null, in which case launch looks up no proxy.
bool HttpCommunicator::init(const std::unique_ptr<ProxyManager>* proxyManager,
                            DownloadSettings* settings) {
  if (initialised_) return true;
  if (settings == nullptr) return false;
  proxyManager_ = proxyManager;
  settings_ = settings;
  if (!transfer_) {
    quenta::CurlGlobalInit();
    auto transfer = std::make_unique<Transfer>();
    transfer->owner = this;
    transfer->easy = curl_easy_init();
    transfer->multi = curl_multi_init();
    if (transfer->multi != nullptr) {
      curl_multi_setopt(transfer->multi, CURLMOPT_MAXCONNECTS, kCachedConnections);
    }
    // Moved into the member before the handles are checked, so that destroyTransfer can free
    // whichever of the two was created.
    transfer_ = std::move(transfer);
    // The cookie engine on, with nothing read from a file; libcurl sends no empty Cookie header.
    // Set once: every request sets all its other options afresh instead of resetting the handle
    // (a reset would drop this setting's memory without freeing it).
    if (transfer_->easy != nullptr) curl_easy_setopt(transfer_->easy, CURLOPT_COOKIEFILE, "");
    if (transfer_->easy == nullptr || transfer_->multi == nullptr) {
      destroyTransfer();
      setLastError(ErrorKind::kFatalHttpStatus, CURLE_FAILED_INIT, "cannot create a transfer");
      return false;
    }
  }
  initialised_ = true;
  requestInFlight_ = false;
  cancelled_ = false;
  reading_ = false;
  return true;
}

// ---- URLs ----

std::string HttpCommunicator::buildUrl(const std::string& host, const std::string& path,
                                       bool withPort) const {
  // An empty host or path stands for the one in the settings, so two empty strings give the
  // address of the download itself.
  const bool https = settings_->isHttps == 1;
  std::string url = https ? "https://" : "http://";
  url += host.empty() ? settings_->host : host;
  const uint64_t port = settings_->port;
  // The port is written only if it is not the scheme's default: 8443 on https gives ":8443" and
  // 443 gives nothing, while 443 on plain http is written out.
  if (withPort && port != 0 && !(https && port == 443) && !(!https && port == 80)) {
    url += ":" + std::to_string(port);
  }
  url += "/";
  url += path.empty() ? settings_->path : path;
  // An address marked as already escaped goes out exactly as it was built.
  if (settings_->preference.urlAlreadyEscaped) return url;
  return normaliseUrl(url);
}

// ---- requests ----

bool HttpCommunicator::startRequest(const Request& request) {
  // A new request drops what the last one left: the attached handle, the lock and the proxy
  // credentials. A further proxy round calls launch directly, because there the credentials and
  // the pass count must stay.
  abortTransfer();
  releaseNtlm();
  transfer_->request = request;
  transfer_->proxyPasses = 0;
  transfer_->proxyAuth = 0;
  transfer_->proxyUser.clear();
  return launch();
}

// Sends transfer_->request with the present proxy credentials, for startRequest at first and for
// answerProxy in each further round. It only attaches the configured handle; bytes move when pump
// runs. When it returns false, the error has been recorded.
bool HttpCommunicator::launch() {
  Transfer& t = *transfer_;
  // The handle has to be off the multi handle first, since curl_multi_add_handle refuses one that
  // is still attached.
  abortTransfer();
  t.resetResponse();

  quenta::HTTPTransport transport;
  if (proxyManager_ != nullptr && *proxyManager_) {
    ProxyManager::ProxyDict proxy = (*proxyManager_)->gProxyDict();
    if (proxy) transport.proxy = *proxy;
  }
  // Decided before the handle is added, because from then on libcurl may look the name up. The two
  // codes differ only in whether the host or the proxy is reported as unresolved.
  switch (quenta::FindReservedName(t.request.url, transport.proxy)) {
    case quenta::HTTPReservedName::Host:
      refuseUnconfiguredService(CURLE_COULDNT_RESOLVE_HOST);
      return false;
    case quenta::HTTPReservedName::Proxy:
      refuseUnconfiguredService(CURLE_COULDNT_RESOLVE_PROXY);
      return false;
    case quenta::HTTPReservedName::None:
      break;
  }
  transport.caFile = platform::GetSettings().caFile;
  std::string trustProblem;
  t.trust = quenta::CurlTrustBundle(t.easy, transport.caFile, &trustProblem);
  // A problem with the trust bundle is logged and the launch goes on; t.trust is applied further
  // down by ConfigureCurlTransport.
  if (!trustProblem.empty()) EngineLog(kWarn, kTag, "%s", trustProblem.c_str());
  const bool https = settings_->isHttps == 1;
  // An https request through an HTTP proxy begins with CONNECT, whose answer onHeader must not
  // take for the server's. A socks5 proxy sends no HTTP answer of its own, so the flag stays off
  // for it.
  t.tunnel = https && !transport.proxy.host.empty() && transport.proxy.kind != "socks5";

  curl_slist* list = nullptr;
  auto addHeader = [&list](const std::string& line) {
    // curl_slist_append returns null when memory runs out and leaves the old list intact, so the
    // list is replaced only by a grown one.
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  // Both ends are inclusive: start 0 and end 99 ask for 100 bytes.
  if (t.request.ranged) {
    addHeader("Range: bytes=" + std::to_string(t.request.start) + "-" +
              std::to_string(t.request.end));
  }
  if (settings_->headerObjects) {
    for (const HTTPHeader& header : *settings_->headerObjects) {
      addHeader(header.headerName() + ": " + header.headerValue());
    }
  }
  if (t.headerList != nullptr) curl_slist_free_all(t.headerList);
  t.headerList = list;

  bool ok = true;
  // ok stays false after the first refusal while the remaining options are still set; the single
  // check after the last one decides.
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  CURL* easy = t.easy;
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer));
  set(curl_easy_setopt(easy, CURLOPT_URL, t.request.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  // Redirects are followed, but an https download never falls to http, and credentials never
  // go to another host (libcurl's default without CURLOPT_UNRESTRICTED_AUTH).
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects)));
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
  // The engine asks for gzip itself and keeps the bytes as they come.
  set(curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                       t.request.head ? static_cast<long>(CurrentEngineTimings().headLimitMs)
                                      : 0L));
  // A single stream has no watchdog: a GET that stays silent as long as the watchdog allows a
  // connection ends as a time-out (and is retried) instead of holding the download for good.
  // libcurl skips the check while the engine holds the transfer paused.
  const long silentSeconds =
      !t.request.head && settings_->singleStream
          ? static_cast<long>(std::max<uint64_t>(
                1, (CurrentEngineTimings().watchdogSilenceMs + 999) / 1000))
          : 0L;
  set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, silentSeconds > 0 ? 1L : 0L));
  set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, silentSeconds));
  set(curl_easy_setopt(easy, CURLOPT_SHARE, CurlShare::handle()));
  set(curl_easy_setopt(easy, CURLOPT_USERAGENT,
                       settings_->userAgent.empty() ? nullptr : settings_->userAgent.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headerList));
  // The handle is reused, so either method is set explicitly: CURLOPT_HTTPGET also switches off
  // the CURLOPT_NOBODY that an earlier HEAD left on.
  if (t.request.head) {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else {
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  }
  // The extra trust of an earlier request goes; the transport sets this one's.
  set(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, nullptr));
  set(quenta::ConfigureCurlTransport(easy, transport, t.trust) ? CURLE_OK : CURLE_FAILED_INIT);
  // The first try of a request goes out without credentials. The else branch also removes those of
  // an earlier request, which the reused handle would otherwise still send.
  if (t.proxyAuth != 0) {
    set(curl_easy_setopt(easy, CURLOPT_PROXYAUTH, t.proxyAuth));
    set(curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, t.proxyUser.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD,
                         settings_->preference.proxyPassword.c_str()));
  } else {
    set(curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)));
    set(curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, nullptr));
    set(curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, nullptr));
  }
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpCommunicator::onHeader));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpCommunicator::onBody));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t));
  if (!ok) {
    setLastError(ErrorKind::kFatalHttpStatus, CURLE_FAILED_INIT, "libcurl refused an option");
    return false;
  }
  if (curl_multi_add_handle(t.multi, easy) != CURLM_OK) {
    setLastError(ErrorKind::kFatalHttpStatus, CURLE_FAILED_INIT, "cannot start the transfer");
    return false;
  }
  // Set only after the handle was taken, so that abortTransfer does not detach one that never went
  // in.
  t.added = true;
  return true;
}

// Stops the transfer by detaching its handle, which libcurl allows at any point outside its
// callbacks, and keeps both handles for the next launch. Calling it with no transfer or an already
// detached one does nothing harmful.
void HttpCommunicator::abortTransfer() {
  if (!transfer_) return;
  if (transfer_->added) {
    curl_multi_remove_handle(transfer_->multi, transfer_->easy);
    transfer_->added = false;
  }
  // dest points into the caller's memory and is good only during one read.
  transfer_->dest = nullptr;
}

// The order is the one libcurl asks for: detach, clean up the easy handle, then the multi handle.
// Each is tested for null because init comes here when just one of them could be made.
void HttpCommunicator::destroyTransfer() {
  if (!transfer_) return;
  abortTransfer();
  if (transfer_->easy != nullptr) curl_easy_cleanup(transfer_->easy);
  if (transfer_->multi != nullptr) curl_multi_cleanup(transfer_->multi);
  if (transfer_->headerList != nullptr) curl_slist_free_all(transfer_->headerList);
  transfer_.reset();
}

// Drives the transfer on the calling thread until it is done, cancelled_ is set, stop() holds or
// maxWaits polls have passed; a negative maxWaits sets no bound. The header and body callbacks run
// inside curl_multi_perform, so they share the Transfer with the reader without a lock.
template <typename Stop>
void HttpCommunicator::pump(int maxWaits, Stop stop) {
  Transfer& t = *transfer_;
  for (int waits = 0;;) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(t.multi, &running);
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(t.multi, &pending)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == t.easy) {
        // This may answer a proxy by launching again, which clears done; the outer loop then
        // simply carries on with the new exchange.
        onFinished(message->data.result);
      }
    }
    // A failure of the multi handle itself brings no message for the transfer. Without marking it
    // done here, the loop would go on polling.
    if (performed != CURLM_OK && !t.done) {
      setLastError(ErrorKind::kFatalHttpStatus, performed, curl_multi_strerror(performed));
      t.verdict = Transfer::Verdict::Failed;
      t.done = true;
    }
    // stop is asked after curl_multi_perform and before the poll, so bytes that are already there
    // are handed over without waiting.
    if (t.done || cancelled_ || stop()) return;
    // With maxWaits 10 the loop performs eleven times and polls ten times, so what the last poll
    // announced is still read.
    if (maxWaits >= 0 && waits >= maxWaits) return;
    acknowledgeAtOnce();
    // Sleeps for a second at most; activity on the socket or the curl_multi_wakeup from close ends
    // it early.
    curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
    // A poll ended early by activity counts as well, so ten waits can pass in much less than ten
    // seconds.
    ++waits;
  }
}

// Asks the kernel to acknowledge received data without delay. This only affects speed: if no
// socket is found, the transfer goes on without it.
void HttpCommunicator::acknowledgeAtOnce() {
  // The transfer's own multi handle waits on its one connection only (libcurl names no socket
  // of a transfer still running otherwise).
  fd_set reading;
  // curl_multi_fdset adds descriptors to the sets without clearing them, so all three are emptied
  // beforehand.
  fd_set writing;
  fd_set failing;
  FD_ZERO(&reading);
  FD_ZERO(&writing);
  FD_ZERO(&failing);
  // Stays -1 when libcurl has no socket to name. The test for a negative value must come before
  // FD_ISSET, which may not be given -1.
  int highest = -1;
  if (curl_multi_fdset(transfer_->multi, &reading, &writing, &failing, &highest) != CURLM_OK ||
      highest < 0 || !FD_ISSET(highest, &reading)) {
    return;
  }
  // The kernel leaves quick-ack mode by itself, so it is asked for before every wait.
  const int on = 1;
  // The result is ignored: if the option is refused, the kernel's ordinary delayed
  // acknowledgements remain.
  setsockopt(highest, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Settles an exchange that libcurl reports as over. done is set first because answerProxy may
// clear it through launch; set afterwards, it would end the new exchange before it began.
void HttpCommunicator::onFinished(int curlCode) {
  Transfer& t = *transfer_;
  t.done = true;
  // Here libcurl's code is usually just the write error caused by a callback that returned 0;
  // recording it would overwrite the real reason.
  if (t.verdict == Transfer::Verdict::Failed) {
    releaseNtlm();
    return;  // ended by the checks here; the error is recorded
  }
  const auto code = static_cast<CURLcode>(curlCode);
  // A refused CONNECT ends as a libcurl error and not as an HTTP status, so its code has to be
  // asked for. tunnel is still set only if onHeader saw no 2xx answer to CONNECT.
  if (code != CURLE_OK && t.verdict == Transfer::Verdict::Waiting && t.tunnel) {
    long connectCode = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode == 407) {
      // The proxy refused the tunnel: its answer stands for the response.
      t.status = 407;
      // With the status filled in, the proxy's 407 is judged like any other: Retry if it can be
      // answered, otherwise a recorded failure.
      evaluateResponse();
      if (t.verdict == Transfer::Verdict::Retry) answerProxy();
      return;
    }
  }
  if (code == CURLE_OK) {
    // An answer without a body whose status onHeader let pass, a 401 or 407 for example, gets here
    // still unjudged.
    if (t.verdict == Transfer::Verdict::Waiting) evaluateResponse();
    if (t.verdict == Transfer::Verdict::Retry) {
      answerProxy();
      return;
    }
    releaseNtlm();
    return;
  }
  // The connection broke after the challenge had been judged. The answer starts a new exchange
  // anyway, so this error is of no interest.
  if (t.verdict == Transfer::Verdict::Retry) {
    answerProxy();
    return;
  }
  releaseNtlm();
  handleTransferError(code);
  // Replaces Accepted too: a body that breaks off midway must not look complete to the reader.
  t.verdict = Transfer::Verdict::Failed;
}

// Only logs and records. The caller has to stop the request itself, as launch does by returning
// false and onHeader by setting the verdict.
void HttpCommunicator::refuseUnconfiguredService(int curlCode) {
  // As a name that does not resolve, without the name.
  EngineLog(kError, kTag, "%s", platform::kServiceNotConfigured);
  setLastError(ErrorKind::ERROR_HTTP_SERVER_UNREACHABLE, curlCode, platform::kServiceNotConfigured);
}

// Records a libcurl failure. The socket's errno is needed along with the code, because
// kTransferErrors tells a refused connection from an unreachable server by it.
void HttpCommunicator::handleTransferError(int curlCode) {
  Transfer& t = *transfer_;
  const auto code = static_cast<CURLcode>(curlCode);
  long osErrno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
  const int32_t kind = kindOfTransferError(code, osErrno);
  // resetResponse empties errorBuffer before each launch, so text found in it belongs to this
  // exchange; without any, libcurl's general text for the code serves.
  std::string message = t.errorBuffer[0] != '\0' ? t.errorBuffer : curl_easy_strerror(code);
  // The system's text is added only if libcurl's message does not contain it already.
  if (osErrno != 0 && message.find(std::strerror(static_cast<int>(osErrno))) == std::string::npos) {
    message += " (" + std::string(std::strerror(static_cast<int>(osErrno))) + ")";
  }
  EngineLog(kError, kTag, "Stream error %d: %s; error kind %d", curlCode, message.c_str(), kind);
  setLastError(kind, curlCode, message);
}

// ---- responses ----

size_t HttpCommunicator::onHeader(char* data, size_t size, size_t count, void* context) {
  auto* t = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  // libcurl passes one complete header line per call, the status line and the closing blank line
  // included, and does not terminate it with a zero, hence the copy by length. Returning anything
  // but the byte count aborts the transfer.
  const std::string line(data, bytes);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response: after a proxy's answer to CONNECT, an interim answer, a redirect or an
    // authentication round only the last one counts.
    t->headers.clear();
    t->status = 0;
    // The code follows the first blank: "HTTP/1.1 206 Partial Content" gives 206. A line without a
    // blank leaves the status at 0.
    const size_t space = line.find(' ');
    if (space != std::string::npos) t->status = std::atol(line.c_str() + space + 1);
    return bytes;
  }
  // The blank line closes a header block; not before it can be told whether this answer is the
  // final one.
  if (line == "\r\n" || line == "\n") {
    const long status = t->status;
    if (t->tunnel) {
      // After a 2xx to CONNECT the next block comes from the server itself. Any other answer to
      // CONNECT is left to onFinished, which asks libcurl for its code.
      if (status >= 200 && status < 300) t->tunnel = false;  // the tunnel stands
      return bytes;  // a refused tunnel ends the transfer
    }
    // An interim answer such as 100 is followed by another block, so it is not judged.
    if (status < 200) return bytes;
    bool hasLocation = false;
    bool toReservedName = false;
    const bool redirect = status >= 300 && status < 400;
    for (const auto& header : t->headers) {
      if (lowerCase(header.first) != "location") continue;
      hasLocation = true;
      if (redirect) {
        char* base = nullptr;
        // The address this answer came from, which serves as the base for a Location that may be
        // relative.
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &base);
        // One reserved target among several Location lines is enough to refuse the redirect.
        toReservedName = toReservedName ||
                         (base != nullptr && quenta::IsRedirectToReservedName(base, header.second));
      }
    }
    if (redirect && toReservedName) {
      // libcurl would look the name up as it follows: the transfer ends here instead.
      t->owner->refuseUnconfiguredService(CURLE_COULDNT_RESOLVE_HOST);
      t->verdict = Transfer::Verdict::Failed;
      return 0;
    }
    // Followed (or refused) by libcurl, or answered with credentials: not the final answer yet.
    if (redirect && hasLocation) return bytes;
    // If no further round follows, the answer is judged by onBody or, when it has no body, by
    // onFinished.
    if (status == 401 || status == 407) return bytes;
    // A redirect status without a Location gets here too: mapHttpStatusCode lets 304 pass and
    // records 302 as kFatalHttpStatus.
    if (t->verdict == Transfer::Verdict::Waiting) t->owner->evaluateResponse();
    return t->verdict == Transfer::Verdict::Failed ? 0 : bytes;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->headers.empty()) {
    t->headers.back().second += " " + trim(line);  // folded continuation line
    return bytes;
  }
  const size_t colon = line.find(':');
  // A line without a colon or without a name is skipped and does not fail the answer.
  if (colon == std::string::npos || colon == 0) return bytes;
  t->headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  return bytes;
}

size_t HttpCommunicator::onBody(char* data, size_t size, size_t count, void* context) {
  // The return value steers libcurl: the full count takes the chunk, 0 aborts the transfer, and
  // CURL_WRITEFUNC_PAUSE leaves the chunk with libcurl.
  auto* t = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  // libcurl hands on only the body of the final answer.
  if (t->verdict == Transfer::Verdict::Waiting) t->owner->evaluateResponse();
  if (t->verdict == Transfer::Verdict::Failed) return 0;
  if (t->verdict == Transfer::Verdict::Retry) return bytes;  // a challenge's text
  // Stashed bytes are older than this chunk, so nothing may be copied to dest before they have
  // been handed out, or the body would get out of order.
  if (!t->stashEmpty() || t->dest == nullptr || t->destLength >= t->destCapacity) {
    // No room: libcurl keeps the bytes and hands them on again after the pause.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // With room for 100 bytes and a chunk of 250, 100 go to the reader and 150 to the stash. The
  // chunk cannot be taken in part, because libcurl treats a short count as a write error.
  const size_t room = static_cast<size_t>(t->destCapacity - t->destLength);
  const size_t now = std::min(room, bytes);
  std::memcpy(t->dest + t->destLength, data, now);
  t->destLength += now;
  if (now < bytes) {
    t->stash.assign(data + now, bytes - now);
    t->stashAt = 0;
  }
  return bytes;
}

// Judges the final answer; its callers come here only while the verdict is Waiting. The proxy's
// challenge is looked at first, then the status, then the range.
void HttpCommunicator::evaluateResponse() {
  Transfer& t = *transfer_;
  // The fields are stored before any check, because setLastError reads Retry-After and
  // checkRangeAnswer reads ETag and Content-Range from this map.
  responseHeaderFields_.clear();
  for (const auto& header : t.headers) {
    std::string& value = responseHeaderFields_[lowerCase(header.first)];
    // Repeated fields are joined as HTTP allows: "a" and then "b" become "a, b".
    value = value.empty() ? header.second : value + ", " + header.second;
  }
  haveResponseHeaders_ = true;
  statusCode_ = static_cast<int32_t>(t.status);
  // Comes before mapHttpStatusCode, which would record the 407 as an error although it can still
  // be answered.
  if (t.status == 407 && canAnswerProxy()) {
    t.verdict = Transfer::Verdict::Retry;
    return;
  }
  // The final answer's header is in: a handshake's lock is no longer needed.
  releaseNtlm();
  // true stands for failure here, and the error has been recorded by then.
  if (mapHttpStatusCode(statusCode_)) {
    t.verdict = Transfer::Verdict::Failed;
    return;
  }
  // Set by initHttpDownload only; the range probe and the whole-file GET take any status that
  // mapHttpStatusCode lets pass.
  if (t.request.checkRange && !checkRangeAnswer()) {
    t.verdict = Transfer::Verdict::Failed;
    return;
  }
  t.verdict = Transfer::Verdict::Accepted;
}

// Makes sure that the coming bytes are those asked for and belong to the file described by
// setExpectedEntity. A changed file is recorded as kFatalHttpStatus, a wrong range as
// ERROR_HTTP_INTERMITTENT_STREAM. It runs before onBody copies anything, so no byte of a refused
// answer reaches the reader.
bool HttpCommunicator::checkRangeAnswer() {
  const Request& request = transfer_->request;
  const std::string etag = headerValue("etag");
  // "W/" marks a weak ETag, which does not promise identical bytes. Two tags are therefore
  // compared only if both are strong, and a missing one skips the check.
  const bool strong = !etag.empty() && etag.compare(0, 2, "W/") != 0;
  const bool expectStrong = !expectedEtag_.empty() && expectedEtag_.compare(0, 2, "W/") != 0;
  // Tested before the status, so that a changed file answered with 200 is reported as changed and
  // not as a wrong range.
  if (strong && expectStrong && etag != expectedEtag_) {
    EngineLog(kError, kTag, "The file changed on the server: ETag %s instead of %s", etag.c_str(),
              expectedEtag_.c_str());
    setLastError(ErrorKind::kFatalHttpStatus, statusCode_, "the file changed on the server");
    return false;
  }
  // A 200 would bring the file from its first byte, and those bytes would end up at the segment's
  // place.
  if (statusCode_ != 206) {
    EngineLog(kError, kTag, "A request for bytes %llu-%llu was answered with status %d",
              static_cast<unsigned long long>(request.start),
              static_cast<unsigned long long>(request.end), statusCode_);
    setLastError(ErrorKind::ERROR_HTTP_INTERMITTENT_STREAM, statusCode_,
                 "the server did not answer with the bytes asked for");
    return false;
  }
  const std::string contentRange = headerValue("content-range");
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
  bool totalKnown = false;
  const bool parsed = parseContentRange(contentRange, first, last, total, totalKnown);
  // An expected total of 0 switches this check off. It stands before the comparison of the ends,
  // so that a file grown from 500 to 600 bytes gets the fatal kind even if the range differs as
  // well.
  if (parsed && totalKnown && expectedTotal_ != 0 && total != expectedTotal_) {
    EngineLog(kError, kTag, "The file changed on the server: Content-Range %s",
              contentRange.c_str());
    setLastError(ErrorKind::kFatalHttpStatus, statusCode_, "the file changed on the server");
    return false;
  }
  // Both ends must match exactly: 0-99 in answer to a request for 0-199 is refused too, although
  // its bytes are right.
  if (!parsed || first != request.start || last != request.end) {
    EngineLog(kError, kTag, "A request for bytes %llu-%llu was answered with Content-Range %s",
              static_cast<unsigned long long>(request.start),
              static_cast<unsigned long long>(request.end), contentRange.c_str());
    setLastError(ErrorKind::ERROR_HTTP_INTERMITTENT_STREAM, statusCode_,
                 "the server did not answer with the bytes asked for");
    return false;
  }
  return true;
}

// Returns false for an accepted status, and true once an error has been recorded.
// noRetryOnHttpErrors turns 408, 429 and 502 to 504 into kFatalHttpStatus, while 401, 404 and 407
// keep their own kinds.
bool HttpCommunicator::mapHttpStatusCode(int32_t status) {
  if (status == 100 || (status >= 200 && status <= 206) || status == 304) return false;
  const bool noRetry = settings_->noRetryOnHttpErrors;
  const bool single = settings_->singleStream;
  int32_t kind = ErrorKind::kFatalHttpStatus;
  switch (status) {
    case 401:
      kind = ErrorKind::kAuthenticationFailed;
      break;
    case 404:
      kind = ErrorKind::kAddressNotFound;
      break;
    case 407:
      kind = ErrorKind::kProxyAuthenticationRequired;
      break;
    // A single stream gets the back-off kind, for which setLastError also reads Retry-After; a
    // segmented download gets the time-out kind.
    case 408:
      kind = noRetry  ? ErrorKind::kFatalHttpStatus
             : single ? ErrorKind::http_backoff_error
                      : ErrorKind::http_timeout_error;
      break;
    case 429:
      // Too many requests is a request to wait, in either mode.
      kind = noRetry ? ErrorKind::kFatalHttpStatus : ErrorKind::http_backoff_error;
      break;
    // Split in the same way as 408, except that a segmented download gets ERROR_HTTP_INTERMITTENT.
    case 502:
    case 503:
    case 504:
      kind = noRetry  ? ErrorKind::kFatalHttpStatus
             : single ? ErrorKind::http_backoff_error
                      : ErrorKind::ERROR_HTTP_INTERMITTENT;
      break;
    // Codes without a case, 403 and 500 for example, keep kFatalHttpStatus.
    default:
      EngineLog(kError, kTag, "Http error has occured - %d", status);
      break;
  }
  setLastError(kind, status, std::string());
  EngineLog(kError, kTag, "The error has come and the http error code is - %d", status);
  return true;
}

// Records the error that getLastError returns. For the back-off kind it also reads Retry-After, so
// evaluateResponse must have stored the answer's fields before.
void HttpCommunicator::setLastError(int32_t kind, int64_t code, const std::string& message) {
  lastError_.kind = kind;
  lastError_.extendedCode = code;
  lastError_.message = message;
  if (kind != ErrorKind::http_backoff_error) return;
  const std::string retryAfter = headerValue("retry-after");
  uint64_t seconds = 0;
  if (!retryAfter.empty()) toUnsigned(retryAfter, seconds);
  lastError_.retryAfter = seconds;
  const uint64_t maximum = settings_ != nullptr ? settings_->maxRetryAfterSeconds : 60;
  // With a maximum of 60, a wait of 60 seconds is kept and one of 61 makes the error fatal.
  if (seconds > maximum) {
    EngineLog(kInfo, kTag,
              "Value in Retry-After Header (%d) is greater than the Maximum Retryable value (%d). "
              "Treating it as a Fatal error.",
              static_cast<int>(std::min<uint64_t>(seconds, INT32_MAX)),
              static_cast<int>(std::min<uint64_t>(maximum, INT32_MAX)));
    // Only the kind changes; retryAfter keeps the number the server sent.
    lastError_.kind = ErrorKind::kFatalHttpStatus;
  }
}

// evaluateResponse stores the names in lower case, so the name asked for is lowered as well. A
// missing field and an empty one both give an empty string.
std::string HttpCommunicator::headerValue(const std::string& name) const {
  auto found = responseHeaderFields_.find(lowerCase(name));
  return found == responseHeaderFields_.end() ? std::string() : found->second;
}

// The result is true in every case, so a caller has to judge by the value, which is empty if the
// field or the whole response is missing.
bool HttpCommunicator::getResponseHeaderValue(const std::string& name, std::string& value) {
  if (!haveResponseHeaders_) EngineLog(kError, kTag, "Response Header found Empty in Dictionary");
  value = headerValue(name);
  return true;
}

DownloadError HttpCommunicator::getLastError() const { return lastError_; }

// ---- proxy authentication ----

bool HttpCommunicator::canAnswerProxy() const {
  const Transfer& t = *transfer_;
  // All three are needed: a pass left, a user name in the settings and a scheme recognised in the
  // proxy's answer. Otherwise evaluateResponse lets the 407 become an error.
  return t.proxyPasses < kMaxProxyPasses && !settings_->preference.proxyUserName.empty() &&
         quenta::HTTPAuthSchemesOffered(t.headers, "Proxy-Authenticate") != 0;
}

// Chooses NTLM before Digest and Digest before Basic, then sends the request again. It is called
// from onFinished and not from a callback, because launch detaches and attaches the handle, which
// libcurl refuses while a callback runs.
void HttpCommunicator::answerProxy() {
  Transfer& t = *transfer_;
  const unsigned offered = quenta::HTTPAuthSchemesOffered(t.headers, "Proxy-Authenticate");
  // Counted before the launch: a proxy that keeps refusing gets two answers, and its third 407 is
  // recorded as an error.
  ++t.proxyPasses;
  const std::string& user = settings_->preference.proxyUserName;
  const bool ntlm = (offered & quenta::kHTTPAuthNTLM) != 0;
  if (ntlm) {
    // libcurl splits "domain\user" for NTLM itself.
    t.proxyAuth = static_cast<long>(CURLAUTH_NTLM);
    t.proxyUser = user;
  } else {
    t.proxyAuth = static_cast<long>((offered & quenta::kHTTPAuthDigest) ? CURLAUTH_DIGEST
                                                                        : CURLAUTH_BASIC);
    // Schemes without an account domain get the user alone.
    const size_t backslash = user.find('\\');
    t.proxyUser = backslash == std::string::npos ? user : user.substr(backslash + 1);
  }
  if (settings_->isHttps == 1 && settings_->preference.CobaltoDownload) {
    EngineLog(kInfo, kTag,
              "Switching CobaltoDownload to Off as we are downloading over HTTPS and proxy is "
              "available");
    // Written through settings_ into the caller's object, so the switch stays off after this
    // request.
    settings_->preference.CobaltoDownload = false;
  }
  // Waits here while another communicator is in a handshake. A second round finds ntlmHeld set and
  // does not lock again, so the one Unlock in releaseNtlm matches.
  if (ntlm && !t.ntlmHeld) {
    ntlmLock().Lock();
    t.ntlmHeld = true;
    EngineLog(kTrace, kTag, "Inside checkAuthFailAndRetry: NTLM detected, acquired critical section");
  }
  if (!launch()) {
    releaseNtlm();
    t.verdict = Transfer::Verdict::Failed;
    // launch cleared done through resetResponse before it failed; without setting it again, pump
    // would go on polling a handle that is not attached.
    t.done = true;
  }
}

// Does nothing unless the lock is held, so any path may call it. headRequest and
// downloadRemainingData call it after pumping, so the lock is not kept between two calls.
void HttpCommunicator::releaseNtlm() {
  if (!transfer_ || !transfer_->ntlmHeld) return;
  EngineLog(kTrace, kTag, "Inside checkAuthFailAndRetry: Releasing NTLM critical section");
  transfer_->ntlmHeld = false;
  ntlmLock().Unlock();
}

// ---- HEAD ----

namespace {

// Marks a call that uses the transfer, so that close waits for it to leave.
class ReadingScope {
 public:
  // This is a flag and not a count: scopes must not be nested, because the end of the inner one
  // would clear it while the outer one still uses the transfer.
  explicit ReadingScope(std::atomic<bool>& reading) : reading_(reading) { reading_ = true; }
  ~ReadingScope() { reading_ = false; }
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;

 private:
  std::atomic<bool>& reading_;
};

}  // namespace

// Sends a HEAD and waits until it is over. The result is true only for an accepted answer, but
// status and fields of a refused one are stored as well.
bool HttpCommunicator::headRequest(const std::string& url) {
  // Marked before cancelled_ is read: close sets cancelled_ before it looks at reading_.
  ReadingScope scope(reading_);
  if (cancelled_ || !transfer_ || settings_ == nullptr) return false;
  Request request;
  request.url = url;
  request.head = true;
  const bool started = startRequest(request);
  // No bound on the number of waits: the time limit that launch sets from headLimitMs is what ends
  // a silent HEAD.
  if (started) pump(-1, [] { return false; });
  releaseNtlm();
  if (!started || cancelled_) return false;
  // startRequest took the handle from any GET under way, so the next startGet has to send a new
  // one.
  requestInFlight_ = false;
  return transfer_->done && transfer_->verdict == Transfer::Verdict::Accepted;
}

// The result tells whether the HEAD succeeded. size is 0 when Content-Length is missing or
// unreadable, which a caller cannot tell from an empty file, and it stays untouched on failure.
bool HttpCommunicator::getRemoteFileSize(uint64_t& size) {
  if (!initialised_) {
    setLastError(kNotInitialised, 0, std::string());
    return false;
  }
  std::string url = buildUrl(std::string(), std::string(), true);
  if (!settings_->headPath.empty()) {
    url = buildUrl(std::string(), settings_->headPath, true);
    EngineLog(kInfo, kTag, "setting head call url as %s", quenta::RedactURLForLog(url).c_str());
  }
  if (!headRequest(url)) return false;
  const std::string length = trim(headerValue("content-length"));
  uint64_t value = 0;
  if (!length.empty() && !parseDecimalDigits(length.data(), length.size(), value)) value = 0;
  size = value;
  return true;
}

// The result of the HEAD itself is dropped on purpose: the fields of a refused answer count as
// well.
bool HttpCommunicator::createAndSendRequest(const std::string& path) {
  if (settings_ == nullptr) return false;
  headRequest(buildUrl(std::string(), path, true));
  return haveResponseHeaders_;
}

// ---- GET ----

void HttpCommunicator::setExpectedEntity(uint64_t totalSize, const std::string& etag) {
  // Compared by checkRangeAnswer with each segment's answer. A size of 0 or an empty ETag switches
  // the check concerned off.
  expectedTotal_ = totalSize;
  expectedEtag_ = etag;
}

bool HttpCommunicator::startGet(const Request& request) {
  ReadingScope scope(reading_);
  if (!initialised_) {
    setLastError(kNotInitialised, 0, std::string());
    return false;
  }
  // Reports success without sending anything, so the earlier GET must be finished or given up
  // before other bytes are asked for.
  if (requestInFlight_) return true;
  if (cancelled_ || !transfer_) return false;
  if (startRequest(request)) requestInFlight_ = true;
  return requestInFlight_;
}

bool HttpCommunicator::initHttpDownload(uint64_t start, uint64_t end) {
  Request request;
  // buildUrl reads settings_, so it is skipped before init; startGet then records the error.
  request.url = initialised_ ? buildUrl(std::string(), std::string(), true) : std::string();
  request.ranged = true;
  request.checkRange = true;
  request.start = start;
  request.end = end;
  return startGet(request);
}

bool HttpCommunicator::initHttpDownloadWholeFile() {
  // Without a Range header there is no check of the bytes either, and reading goes on until the
  // server's body ends.
  Request request;
  request.url = initialised_ ? buildUrl(std::string(), std::string(), true) : std::string();
  const bool sent = startGet(request);
  if (sent) EngineLog(kTrace, kTag, "Stream status %d", 2);
  return sent;
}

int32_t HttpCommunicator::downloadRemainingData(char* buffer, uint64_t& bytesRead,
                                                uint64_t maxBytes) {
  ReadingScope scope(reading_);
  if (cancelled_ || !transfer_ || !transfer_->added) return HTTP_READ_ERROR;
  if (!initialised_) {
    setLastError(kNotInitialised, 0, std::string());
    return HTTP_NOT_INITIALIZED;
  }
  // From here on bytesRead must be looked at with either good result: HTTP_MORE_DATA_AVAILABLE may
  // come with 0 bytes when the waits ran out, and HTTP_DOWNLOAD_COMPLETED may come together with
  // the last bytes.
  Transfer& t = *transfer_;
  bytesRead = 0;
  if (t.verdict == Transfer::Verdict::Failed) return HTTP_READ_ERROR;

  // Bytes of an earlier chunk that did not fit go first.
  if (!t.stashEmpty()) {
    // With 150 bytes stashed and room for 100, this read gives 100 and the next one the remaining
    // 50. Neither touches the network.
    const size_t now = static_cast<size_t>(std::min<uint64_t>(maxBytes, t.stash.size() - t.stashAt));
    std::memcpy(buffer, t.stash.data() + t.stashAt, now);
    t.stashAt += now;
    bytesRead = now;
    if (t.stashEmpty()) {
      t.stash.clear();
      t.stashAt = 0;
    }
    // libcurl may be finished while bytes still wait in the stash, so done alone does not mean the
    // end.
    return t.done && t.stashEmpty() ? HTTP_DOWNLOAD_COMPLETED : HTTP_MORE_DATA_AVAILABLE;
  }
  if (t.done) return HTTP_DOWNLOAD_COMPLETED;

  // Set before the transfer is resumed, because onBody may already write here from within
  // curl_easy_pause.
  t.dest = buffer;
  t.destCapacity = maxBytes;
  t.destLength = 0;
  if (t.paused) {
    // Cleared before the call, since onBody may run inside it and pause again.
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may hand the held bytes on at once
  }
  // The first bytes end the wait; a read does not try to fill the buffer.
  auto arrived = [&t] {
    return t.destLength > 0 || t.verdict == Transfer::Verdict::Failed;
  };
  pump(kReadWaits, arrived);
  // A proxy handshake holds the process-wide lock until its final answer: finish it here.
  while (t.ntlmHeld && !t.done && !cancelled_ && !arrived()) pump(kReadWaits, arrived);
  // Needed for a read that leaves through cancelled_ in the middle of a handshake.
  releaseNtlm();
  t.dest = nullptr;

  if (cancelled_ || t.verdict == Transfer::Verdict::Failed) return HTTP_READ_ERROR;
  bytesRead = t.destLength;
  // If bytes are left in the stash, the reader is told of more data and fetches them with its next
  // read.
  if (t.done && t.stashEmpty()) {
    requestInFlight_ = false;
    return HTTP_DOWNLOAD_COMPLETED;
  }
  return HTTP_MORE_DATA_AVAILABLE;
}

// ---- the range probe ----

bool HttpCommunicator::checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead) {
  // These sizes must not reach the request below, where fileSize - 2 would wrap around to a huge
  // offset.
  if (fileSize == 0 || fileSize == 1) {
    EngineLog(kTrace, kTag,
              "Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range "
              "is supported");
    return true;
  }
  // The HEAD only refreshes the stored fields; the decision rests on the two-byte GET.
  if (forceHead || !haveResponseHeaders_) {
    EngineLog(kTrace, kTag, "Inside checkByteRangeAcceptanceByServer. Again making HEAD call");
    const std::string& path = settings_->headPath.empty() ? settings_->path : settings_->headPath;
    if (!createAndSendRequest(path)) {
      EngineLog(kError, kTag,
                "Inside checkByteRangeAcceptanceByServer. Unable to send HEAD request again.");
      return false;
    }
  }
  std::string acceptRanges;
  getResponseHeaderValue("Accept-Ranges", acceptRanges);
  EngineLog(kTrace, kTag,
            "Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the "
            "Firewall/Proxy is there in network",
            acceptRanges.c_str());

  using Clock = std::chrono::steady_clock;
  const char kFallBack[] =
      "Inside checkByteRangeAcceptanceByServer. Two byte call failed to succeed. Falling back to "
      "single stream.";
  const Clock::time_point began = Clock::now();
  DownloadErrorHandler handler;
  uint64_t retries = 0;
  for (;;) {
    // The server's own answer decides here, not the checks of a segment's request.
    Request request;
    request.url = buildUrl(std::string(), std::string(), true);
    request.ranged = true;
    // For a file of 500 bytes this asks for 498-499.
    request.start = fileSize - 2;
    request.end = fileSize - 1;
    const bool sent = startGet(request);
    EngineLog(kTrace, kTag, "Inside checkByteRangeAcceptanceByServer. initHttpDownload API return status: %d",
              sent ? 1 : 0);
    char byte = 0;
    uint64_t count = 0;
    // One byte is enough: onBody copies nothing until the answer has been accepted, so a byte here
    // means that status and fields are in.
    int32_t result = downloadRemainingData(&byte, count, 1);
    EngineLog(kTrace, kTag,
              "Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData %d",
              result);
    // Taken after the first read has returned, so the time that read waited is not part of
    // kProbeSilence.
    const Clock::time_point firstRead = Clock::now();
    while (result == HTTP_MORE_DATA_AVAILABLE && count == 0) {
      if (Clock::now() - firstRead >= kProbeSilence) {
        EngineLog(kError, kTag,
                  "Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking "
                  "from the loop.");
        EngineLog(kTrace, kTag, "%s", kFallBack);
        return false;
      }
      EngineLog(kTrace, kTag,
                "Inside checkByteRangeAcceptanceByServer. Getting HTTP_MORE_DATA_AVAILABLE from "
                "http read stream. Waiting for data");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      result = downloadRemainingData(&byte, count, 1);
      EngineLog(kTrace, kTag,
                "Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData "
                "%d",
                result);
    }
    if (result == HTTP_READ_ERROR || result == HTTP_NOT_INITIALIZED) {
      EngineLog(kTrace, kTag, "Inside checkByteRangeAcceptanceByServer. Error: %d", result);
      // lastError_ holds what the status check or libcurl recorded; anything but kRetry from the
      // handler settles the probe as unsupported.
      if (handler.handleError(lastError_) != ErrorAction::kRetry) {
        EngineLog(kInfo, kTag, "Unknown error occurred in 2byte call. Breaking from loop");
        EngineLog(kTrace, kTag,
                  "TInside checkByteRangeAcceptanceByServer. Error in two-byte call. Falling back "
                  "to single stream.");
        return false;
      }
      EngineLog(kWarn, kTag,
                "Byte-Range Call: some intermittent error while fetching remote file size. "
                "Retrying now. Error code is %d and error type is %d",
                static_cast<int>(lastError_.extendedCode), lastError_.kind);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
      if (retries > kProbeMaxRetries || Clock::now() - began > kProbeRetryWindow) {
        EngineLog(kWarn, kTag,
                  "Byte-Range Call: Retry Count: %d reached for byte and total time taken in "
                  "seconds is %d",
                  static_cast<int>(retries + 1), static_cast<int>(seconds));
        EngineLog(kTrace, kTag,
                  "TInside checkByteRangeAcceptanceByServer. Error in two-byte call. Falling back "
                  "to single stream.");
        return false;
      }
      ++retries;
      abortTransfer();
      // Without this, startGet would take the failed request for one in flight and send nothing.
      requestInFlight_ = false;
      continue;
    }
    const std::string status = std::to_string(statusCode_);
    std::string length;
    // evaluateResponse has replaced the HEAD's fields with the GET's, so this is the length of the
    // range and not of the file.
    getResponseHeaderValue("Content-Length", length);
    // A server that ignores Range answers 200 with the whole file and fails the first test; both
    // must hold.
    if (status == "206" && length == "2") return true;
    EngineLog(kWarn, kTag,
              "Status Code: %s and Content-Length: %s does not match the criteria of byte range "
              "acceptance by server",
              status.c_str(), length.c_str());
    return false;
  }
}

// ---- closing ----

void HttpCommunicator::close() {
  // Keeps two calls of close apart. Reads do not take this lock; cancelled_ and reading_ hold them
  // off.
  EngineLock guard(lock_);
  if (cancelled_) return;
  initialised_ = false;
  requestInFlight_ = false;
  cancelled_ = true;
  // Ends a curl_multi_poll under way, which could otherwise sleep on for up to a second. libcurl
  // allows this call from another thread.
  if (transfer_ && transfer_->multi != nullptr) curl_multi_wakeup(transfer_->multi);
  // A read under way notices the flag within one wait and leaves; nothing it uses goes before.
  while (reading_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Must follow the loop, since a libcurl handle may not be freed while another thread is using
  // it.
  destroyTransfer();
  responseHeaderFields_.clear();
  haveResponseHeaders_ = false;
}

}  // namespace dle
