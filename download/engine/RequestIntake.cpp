/*
 * Turns a client's request into the engine's settings in two phases. TakeRequest first parses the
 * download URL and the optional head-call URL and settles the target file name, all in local
 * variables, and returns false with a reason at the first problem. Only then does it call
 * ApplyPreference, which corrects or ignores out-of-range values instead of refusing them, and
 * copy the parsed parts over. libcurl judges whether a URL is well formed, but path and file name
 * are cut from the client's own text.
 */
#include "RequestIntake.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "EngineLog.h"
#include "HTTPLogRedaction.h"

namespace dle {

namespace {

constexpr const char* kTag = "RequestIntake";
constexpr uint64_t kMinSegmentSize = 65536;
constexpr uint64_t kMaxSegmentSize = 4194304;
constexpr const char* kTempSuffix = ".zamdownload";

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The part, or nothing when the URL has none.
bool GetPart(CURLU* url, CURLUPart part, std::string& value) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
  // libcurl allocated the text, so it goes to an owner that calls curl_free even if the copy into
  // value throws.
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  value = raw;
  return true;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Fills a local result and assigns parsed only at the end, so a refused URL leaves parsed as it
// was.
bool ParseDownloadURL(const std::string& url, DownloadURL& parsed, std::string& reason) {
  const size_t separator = url.find("://");
  if (separator == std::string::npos) {
    reason = "the URL has no scheme";
    return false;
  }
  const std::string scheme = Lower(url.substr(0, separator));
  if (scheme != "http" && scheme != "https") {
    reason = "the URL's scheme is neither http nor https";
    return false;
  }

  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) {
    reason = "no memory to parse the URL";
    return false;
  }
  // The path stays as the client wrote it: whether it is escaped again is the client's choice.
  const CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                                     CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
  if (set == CURLUE_BAD_PORT_NUMBER) {
    reason = "the URL's port is not a number from 1 to 65535";
    return false;
  }
  if (set != CURLUE_OK) {
    reason = std::string("the URL cannot be parsed (") + curl_url_strerror(set) + ")";
    return false;
  }

  std::string part;
  if (GetPart(handle.get(), CURLUPART_USER, part) ||
      GetPart(handle.get(), CURLUPART_PASSWORD, part) ||
      GetPart(handle.get(), CURLUPART_OPTIONS, part)) {
    // Credentials travel in the preference, never inside an address that gets logged.
    reason = "the URL carries user information";
    return false;
  }

  DownloadURL result;
  if (!GetPart(handle.get(), CURLUPART_HOST, result.host) || result.host.empty()) {
    reason = "the URL has no host";
    return false;
  }
  std::string zone;
  // For the host "[X]" and the zone "eth0" the result is "[X%25eth0]"; %25 is the escaped percent
  // sign that introduces a zone in a URL.
  if (GetPart(handle.get(), CURLUPART_ZONEID, zone) && !zone.empty() &&
      result.host.back() == ']') {
    // A link-local address names its interface; the zone stays inside the brackets.
    result.host.insert(result.host.size() - 1, "%25" + zone);
  }
  result.isHttps = scheme == "https" ? 1 : 0;
  // The scheme's default port, replaced below when the URL names one.
  result.port = result.isHttps ? 443 : 80;
  if (GetPart(handle.get(), CURLUPART_PORT, part)) {
    uint64_t port = 0;
    // The limit of five digits keeps stoull from throwing; 99999 passes this test and is then
    // refused by the range check.
    bool digits = !part.empty() && part.size() <= 5;
    for (char c : part) digits = digits && c >= '0' && c <= '9';
    if (digits) port = std::stoull(part);
    if (!digits || port < 1 || port > 65535) {
      reason = "the URL's port is not a number from 1 to 65535";
      return false;
    }
    result.port = port;
  }

  // The path is taken from the text itself, so that it reaches the server exactly as given.
  const size_t authorityEnd = url.find_first_of("/?#", separator + 3);
  std::string path = authorityEnd == std::string::npos ? "" : url.substr(authorityEnd);
  path = path.substr(0, path.find('#'));
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  result.path = path;
  // The query is cut off before the last slash is looked for; otherwise "a/b.zip?p=c/d" would
  // yield "d" instead of "b.zip".
  const std::string plainPath = path.substr(0, path.find('?'));
  const size_t slash = plainPath.rfind('/');
  result.fileName = slash == std::string::npos ? plainPath : plainPath.substr(slash + 1);

  parsed = result;
  return true;
}

bool IsPlainFileName(const std::string& name, std::string& reason) {
  if (name.empty() || name == "." || name == "..") {
    reason = "the file name \"" + name + "\" is not a file name";
    return false;
  }
  for (char c : name) {
    // Compared as unsigned, since with a signed char the bytes of UTF-8 text from 0x80 up would be
    // negative and count as control characters.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) {
      reason = "the file name contains \"/\" or a control character";
      return false;
    }
  }
  return true;
}

// Most fields are overwritten, but some keep what the settings already held when the preference
// gives nothing usable: the credentials, headers that are merged rather than replaced, and the
// thread count outside the new adaptive algorithm.
void ApplyPreference(DownloadSettings& settings, const DownloadPreference& preference) {
  DownloadPreference& mine = settings.preference;

  // Both bounds are inclusive: 0 or 1000 becomes 65536, and 8388608 becomes 4194304. The log lines
  // print the value as the client gave it.
  mine.segmentSize = preference.segmentSize;
  if (mine.segmentSize < kMinSegmentSize) {
    EngineLog(10, kTag,
              "preference segment size (%llu) is less than the minimum value and hence setting "
              "the minimum value (%llu) now",
              static_cast<unsigned long long>(preference.segmentSize),
              static_cast<unsigned long long>(kMinSegmentSize));
    mine.segmentSize = kMinSegmentSize;
  } else if (mine.segmentSize > kMaxSegmentSize) {
    EngineLog(10, kTag,
              "preference segment size (%llu) is more than the maximum value and hence setting "
              "the maximum value (%llu) now",
              static_cast<unsigned long long>(preference.segmentSize),
              static_cast<unsigned long long>(kMaxSegmentSize));
    mine.segmentSize = kMaxSegmentSize;
  }

  mine.useNewAdaptiveAlgorithm = preference.useNewAdaptiveAlgorithm;
  mine.CobaltoDownload = preference.CobaltoDownload;
  mine.downloadTailFirst = preference.downloadTailFirst;
  mine.urlAlreadyEscaped = preference.urlAlreadyEscaped;
  mine.cobaltoBlockSize = preference.cobaltoBlockSize;

  // With the new algorithm 1 to 50 is taken and anything else becomes 40, so both 0 and 51 give
  // 40. Without it 1 to 15 is taken, and a 20 leaves the previous count in place.
  const uint64_t threads = preference.threadCount;
  if (preference.useNewAdaptiveAlgorithm) {
    EngineLog(30, kTag, "%s", "Using New Adaptive Algorithm");
    mine.threadCount = threads >= 1 && threads <= 50 ? threads : 40;
  } else if (threads >= 1 && threads <= 15) {
    mine.threadCount = threads;
  }

  // Empty means not given, so a preference cannot erase a credential set earlier.
  if (!preference.proxyUserName.empty()) mine.proxyUserName = preference.proxyUserName;
  if (!preference.proxyPassword.empty()) mine.proxyPassword = preference.proxyPassword;
  if (!preference.serverUserName.empty()) mine.serverUserName = preference.serverUserName;
  if (!preference.serverPassword.empty()) mine.serverPassword = preference.serverPassword;

  mine.startAddress = preference.startAddress;
  mine.bytesToDownload = preference.bytesToDownload;
  mine.isSingleStreamFileDownload = preference.isSingleStreamFileDownload;
  mine.addCompressionHeader = preference.addCompressionHeader;
  mine.noRetryOnHttpErrors = preference.noRetryOnHttpErrors;
  mine.maxRetryAfterSeconds = preference.maxRetryAfterSeconds;

  bool headersChanged = false;
  // Replacing with an empty map removes all custom headers and still counts as a change. Merging
  // overwrites entries of the same name and keeps the rest.
  if (preference.replaceCustomHeaders) {
    mine.customHeaders = preference.customHeaders;
    headersChanged = true;
  } else {
    for (const auto& entry : preference.customHeaders) {
      mine.customHeaders[entry.first] = entry.second;
      headersChanged = true;
    }
  }
  // headerObjects is derived from the map and has to be rebuilt whenever the map is touched, or
  // the two would disagree.
  if (headersChanged) buildCustomHeaderArray(mine.customHeaders, settings.headerObjects);
}

bool TakeRequest(DownloadSettings& settings, const DownloadRequest& request, std::string& reason) {
  // Everything that can refuse the request is checked before anything is changed, so a refused
  // request leaves the settings as they were; the preference intake itself never fails.
  if (request.serverfullpath.empty()) {
    EngineLog(50, kTag, "%s", "ERROR: serverfullpath is empty in input structure of DLE");
    reason = "serverfullpath is empty";
    return false;
  }
  DownloadURL url;
  if (!ParseDownloadURL(request.serverfullpath, url, reason)) {
    // The URL goes through RedactURLForLog because a refused one may be the very one that carries
    // user information.
    EngineLog(40, kTag, "serverfullpath %s is refused: %s",
              quenta::RedactURLForLog(request.serverfullpath).c_str(), reason.c_str());
    return false;
  }

  std::string headPath;
  if (request.serverfullpathForHeadCall.empty()) {
    EngineLog(30, kTag, "%s", "INFO: serverfullpathForHeadCall is empty in input structure of DLE");
  } else {
    EngineLog(30, kTag, "%s", "INFO: serverfullpathForHeadCall is set in input structure of DLE");
    DownloadURL head;
    // Of the parsed parts only the path is used, yet the URL has to pass the whole parse; a bad
    // one refuses the request even when the main URL is good.
    if (!ParseDownloadURL(request.serverfullpathForHeadCall, head, reason)) {
      reason = "serverfullpathForHeadCall: " + reason;
      EngineLog(40, kTag, "serverfullpathForHeadCall %s is refused: %s",
                quenta::RedactURLForLog(request.serverfullpathForHeadCall).c_str(),
                reason.c_str());
      return false;
    }
    headPath = head.path;
  }

  // The client's name wins and the URL's last path element is the fallback. That element is not
  // percent-decoded, so "a%20b.zip" stays as written. Either name must pass IsPlainFileName, which
  // also stops a URL ending in "/..".
  std::string fileName = request.targetFileName;
  if (fileName.empty()) {
    if (url.fileName.empty()) {
      EngineLog(10, kTag,
                "target file name is not specified and no file name is detected in the url "
                "passed to Varro - %s",
                quenta::RedactURLForLog(request.serverfullpath).c_str());
      reason = "no target file name and none in the URL";
      return false;
    }
    fileName = url.fileName;
  }
  if (!IsPlainFileName(fileName, reason)) {
    EngineLog(40, kTag, "target file name refused: %s", reason.c_str());
    return false;
  }

  ApplyPreference(settings, request.preference);
  settings.host = url.host;
  settings.path = url.path;
  settings.port = url.port;
  settings.isHttps = url.isHttps;
  settings.headPath = headPath;
  settings.serverFullPath = request.serverfullpath;
  settings.headServerFullPath = request.serverfullpathForHeadCall;
  // The slash lets a file name be appended directly: "/data" becomes "/data/". An empty folder
  // stays empty, since a lone "/" would mean the root directory.
  settings.targetFolder = request.targetFolder.empty() ? "" : request.targetFolder + "/";
  settings.fileName = fileName;
  settings.tempFileName = fileName + kTempSuffix;
  settings.resumable = request.resumable;
  settings.adaptiveConnectionCount = request.adaptiveConnectionCount;
  settings.userAgent = request.userAgent.empty() ? "Velmora" : request.userAgent;
  settings.referer = request.referer.empty() ? "Zorvo.referer" : request.referer;
  return true;
}

}  // namespace dle
