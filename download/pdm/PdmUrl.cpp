#include "PdmUrl.h"

#include <strings.h>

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

bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number from min to max without a leading zero; at moves past it.
bool PlainNumber(const std::string& text, size_t& at, unsigned long min, unsigned long max) {
  const size_t start = at;
  unsigned long value = 0;
  while (at < text.size() && IsDigit(text[at]) && at - start < 6)
    value = value * 10 + static_cast<unsigned long>(text[at++] - '0');
  const size_t digits = at - start;
  return digits > 0 && (digits == 1 || text[start] != '0') && value >= min && value <= max &&
         (at == text.size() || !IsDigit(text[at]));
}

// A URL of the plainest form: "http" or "https", "://", a host name that starts with a
// lower-case letter and holds only lower-case letters, digits, "." and "-" (or a dotted IPv4
// address), an optional port from 1 to 65535, and a path of unreserved characters only. The URL
// parser takes every such text as an http(s) URL with that host, so it need not be asked.
bool IsPlainHttpUrl(const std::string& url) {
  if (url.size() > 4096) return false;
  size_t at;
  if (url.compare(0, 7, "http://") == 0) {
    at = 7;
  } else if (url.compare(0, 8, "https://") == 0) {
    at = 8;
  } else {
    return false;
  }
  if (at < url.size() && IsLowerAlpha(url[at])) {
    while (at < url.size() && (IsLowerAlpha(url[at]) || IsDigit(url[at]) || url[at] == '.' ||
                               url[at] == '-'))
      ++at;
  } else {
    for (int part = 0; part < 4; ++part) {
      if (part > 0 && (at >= url.size() || url[at++] != '.')) return false;
      if (!PlainNumber(url, at, 0, 255)) return false;
    }
  }
  if (at < url.size() && url[at] == ':') {
    ++at;
    if (!PlainNumber(url, at, 1, 65535)) return false;
  }
  if (at == url.size()) return true;
  if (url[at] != '/') return false;
  for (; at < url.size(); ++at) {
    const char c = url[at];
    if (!IsLowerAlpha(c) && !(c >= 'A' && c <= 'Z') && !IsDigit(c) && c != '.' && c != '_' &&
        c != '~' && c != '/' && c != '-')
      return false;
  }
  return true;
}

}  // namespace

bool IsAbsoluteHttpUrl(const std::string& url) {
  if (IsPlainHttpUrl(url)) return true;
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
  // Only a text that starts with "http://" and holds a maker host (in any case) can change: no
  // need to parse another.
  static const std::string kCdnHost = quenta::ToLowerCopy(VELMORA_CDN_HOST);
  static const std::string kStagingHost = quenta::ToLowerCopy(VELMORA_STAGING_HOST);
  if (url.size() < 7 || strncasecmp(url.c_str(), "http://", 7) != 0) return url;
  const std::string lower = quenta::ToLowerCopy(url);
  if (lower.find(kCdnHost) == std::string::npos && lower.find(kStagingHost) == std::string::npos)
    return url;
  quenta::HTTPURLParts parts;
  if (!quenta::ParseHTTPURL(url, &parts) || parts.scheme != "http") return url;
  std::string secureHost;
  if (!SecureMakerHost(parts.host, secureHost)) return url;
  // The text itself is edited, so that nothing but the scheme and the host can change; the
  // parser's view and the text must agree on where the host is.
  const size_t authorityStart = 4;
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
