#include "PdmUrl.h"

#include "HTTPExchange.h"
#include "ServiceUrl.h"
#include "StringUtils.h"

namespace pdm {

namespace {

// The host a plain http URL on one of the maker's hosts moves to with https: the production
// CDN's secure twin (its first label followed by "s"), or the staging host itself. False for
// every other host (given in lower case).
bool SecureMakerHost(const std::string& host, std::string& secure) {
  if (host == quenta::ToLowerCopy(VELMORA_CDN_HOST)) {
    secure = VELMORA_CDN_HOST;
    const size_t dot = secure.find('.');
    secure.insert(dot == std::string::npos ? secure.size() : dot, "s");
    return true;
  }
  if (host == quenta::ToLowerCopy(VELMORA_STAGING_HOST)) {
    secure = VELMORA_STAGING_HOST;
    return true;
  }
  return false;
}

}  // namespace

bool IsAbsoluteHttpUrl(const std::string& url) {
  // The parser forgives missing and extra slashes ("http:///x" names the host "x"); the text
  // itself must spell the authority out.
  const size_t authority = url.find("://");
  if (authority == std::string::npos || authority + 3 >= url.size() || url[authority + 3] == '/')
    return false;
  quenta::HTTPURLParts parts;
  return quenta::ParseHTTPURL(url, &parts) && (parts.scheme == "http" || parts.scheme == "https") &&
         !parts.host.empty();
}

bool JoinUrl(const std::string& base, const std::string& relative, std::string& out) {
  const size_t baseEnd = base.find_last_not_of('/');
  const size_t relativeStart = relative.find_first_not_of('/');
  if (baseEnd == std::string::npos || relativeStart == std::string::npos) return false;
  out = base.substr(0, baseEnd + 1) + "/" + relative.substr(relativeStart);
  return true;
}

std::string RewriteMakerUrl(const std::string& url) {
  quenta::HTTPURLParts parts;
  if (!quenta::ParseHTTPURL(url, &parts) || parts.scheme != "http") return url;
  std::string secureHost;
  if (!SecureMakerHost(parts.host, secureHost)) return url;
  // The text itself is edited, so that nothing but the scheme and the host can change; the
  // parser's view and the text must agree on where the host is.
  const size_t authorityStart = url.find("://");
  if (authorityStart != 4) return url;
  const size_t authorityEnd = url.find_first_of("/?#", authorityStart + 3);
  const std::string authority = url.substr(
      authorityStart + 3,
      authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart - 3);
  const size_t at = authority.rfind('@');
  const size_t hostStart = at == std::string::npos ? 0 : at + 1;
  const size_t colon = authority.find(':', hostStart);
  const size_t hostLength = (colon == std::string::npos ? authority.size() : colon) - hostStart;
  if (quenta::ToLowerCopy(authority.substr(hostStart, hostLength)) != parts.host) return url;
  return "https://" + authority.substr(0, hostStart) + secureHost +
         authority.substr(hostStart + hostLength) +
         (authorityEnd == std::string::npos ? std::string() : url.substr(authorityEnd));
}

std::string LastPathElement(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    const size_t pathStart = path.find('/', scheme + 3);
    path = pathStart == std::string::npos ? std::string() : path.substr(pathStart);
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

bool IsAllowedDownloadUrl(const std::string& url, bool allowLoopbackHttp) {
  return quenta::IsAcceptableServiceUrl(url, allowLoopbackHttp);
}

}  // namespace pdm
