#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "DownloadError.h"
#include "DownloadSettings.h"
#include "EngineMutex.h"
#include "ProxyManager.h"

namespace dle {

// Results of HttpCommunicator::downloadRemainingData.
enum HttpReadResult : int32_t {
  HTTP_READ_ERROR = 0,           // an error (in getLastError) or the conversation was closed
  HTTP_MORE_DATA_AVAILABLE = 1,  // more may follow; possibly nothing arrived yet
  HTTP_DOWNLOAD_COMPLETED = 2,   // the response ended; the last bytes may come with it
  HTTP_NOT_INITIALIZED = 3,
};

// The engine's HTTP client: one conversation with the server at a time (a HEAD for size and
// headers, the two-byte range probe, a ranged GET for one segment, or a GET of the whole file),
// on one libcurl easy handle. Every failure becomes a DownloadError whose kind drives the
// download's retry rules. Driven by one thread; close may come from another.
class HttpCommunicator {
 public:
  HttpCommunicator();
  ~HttpCommunicator();
  HttpCommunicator(const HttpCommunicator&) = delete;
  HttpCommunicator& operator=(const HttpCommunicator&) = delete;

  // proxyManager is the download's proxy-manager slot, read at every request (the download
  // replaces the manager on resume); it may be null or hold none. Neither is owned. True (false
  // without settings or when libcurl cannot make a handle); an initialised communicator is left
  // as it is.
  bool init(const std::unique_ptr<ProxyManager>* proxyManager, DownloadSettings* settings);

  // HEAD of the download (or of headPath): the Content-Length, 0 when absent.
  bool getRemoteFileSize(uint64_t& size);
  // HEAD of path on the download's server; true whenever response headers are held.
  bool createAndSendRequest(const std::string& path);
  // Whether the server serves byte ranges: a request for the last two bytes must bring a 206
  // with Content-Length 2. Sizes 0 and 1 pass without a request.
  bool checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead);

  // The entity a ranged GET must come from: a 206 whose Content-Range names another total, or
  // an answer with another strong ETag, means the file changed on the server. Zero size and
  // empty ETag check nothing.
  void setExpectedEntity(uint64_t totalSize, const std::string& etag);
  // GET of bytes start..end (both inclusive). Only a 206 with a Content-Range of exactly these
  // bytes is accepted. True and nothing sent when a GET is already in flight.
  bool initHttpDownload(uint64_t start, uint64_t end);
  // GET of the whole file, without a Range header.
  bool initHttpDownloadWholeFile();
  // Copies the body bytes that have arrived (at most maxBytes) into buffer; waits up to about
  // ten seconds for the first of them. An HttpReadResult.
  int32_t downloadRemainingData(char* buffer, uint64_t& bytesRead, uint64_t maxBytes);

  // The named header of the last response (any case); "" when absent. Always true.
  bool getResponseHeaderValue(const std::string& name, std::string& value);
  DownloadError getLastError() const;
  int32_t statusCode() const { return statusCode_; }

  // Ends the conversation; from any thread. A read under way is woken and waited for, so
  // nothing it uses goes away under it. A second close before the next init does nothing.
  void close();

  // scheme://host[:port]/path from the settings (an empty host or path stands for theirs); the
  // port is left out when it is the scheme's default. Escapes of unreserved characters are
  // decoded, every other escape kept, and characters that cannot stand in a URL escaped,
  // unless the preference says the URL is already escaped.
  std::string buildUrl(const std::string& host, const std::string& path, bool withPort) const;

  // The process-wide lock of NTLM handshakes: one at a time in the whole process.
  static const char* const kNtlmLockName;

 private:
  struct Transfer;

  // The request the transfer sends; kept so that it can be sent again with proxy credentials.
  struct Request {
    std::string url;
    bool head = false;
    bool ranged = false;
    bool checkRange = false;  // only a 206 for exactly start..end is accepted
    uint64_t start = 0;
    uint64_t end = 0;
  };

  bool headRequest(const std::string& url);
  bool startGet(const Request& request);
  bool startRequest(const Request& request);
  bool launch();
  void abortTransfer();
  void destroyTransfer();
  // Drives libcurl until stop() holds, the transfer ends or the conversation is closed;
  // maxWaits waits of one second at most (negative: no limit).
  template <typename Stop>
  void pump(int maxWaits, Stop stop);
  // Our ACKs go out at once instead of up to 40 ms later: a server that paces its reply in
  // small writes under Nagle's algorithm holds each one until the last is acknowledged, which
  // cost every ranged request about 40 ms at 40 MB/s.
  void acknowledgeAtOnce();
  void onFinished(int curlCode);
  void evaluateResponse();
  bool checkRangeAnswer();
  bool canAnswerProxy() const;
  void answerProxy();
  void releaseNtlm();
  bool mapHttpStatusCode(int32_t status);
  void setLastError(int32_t kind, int64_t code, const std::string& message);
  // A name under "invalid" is an unconfigured service: the error of a name that does not
  // resolve, recorded before anything is looked up.
  void refuseUnconfiguredService(int curlCode);
  void handleTransferError(int curlCode);
  std::string headerValue(const std::string& name) const;

  static size_t onHeader(char* data, size_t size, size_t count, void* context);
  static size_t onBody(char* data, size_t size, size_t count, void* context);

  EngineMutex lock_;
  const std::unique_ptr<ProxyManager>* proxyManager_ = nullptr;
  // Also cleared by close from another thread while a read runs.
  std::atomic<bool> initialised_{false};
  DownloadSettings* settings_ = nullptr;
  std::atomic<bool> requestInFlight_{false};
  DownloadError lastError_;
  // Lower-case names.
  std::map<std::string, std::string> responseHeaderFields_;
  bool haveResponseHeaders_ = false;
  int32_t statusCode_ = 0;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> reading_{false};
  uint64_t expectedTotal_ = 0;
  std::string expectedEtag_;
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace dle
