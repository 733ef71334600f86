#include "ServiceUrl.h"

#include "HTTPConnector.h"
#include "StringUtils.h"
#include "platform/Settings.h"

namespace quenta {

namespace {

bool IsPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

bool SplitOrigin(const std::string& url, Origin* out) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  const std::string lower = ToLowerCopy(url);
  const size_t schemeEnd = lower.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return false;
  out->scheme = lower.substr(0, schemeEnd);
  for (char c : out->scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return false;
  }
  const size_t start = schemeEnd + 3;
  const size_t end = lower.find_first_of("/?#", start);
  const std::string authority =
      lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  size_t portStart = std::string::npos;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out->host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portStart = close + 2;
    }
  } else {
    const size_t colon = authority.find(':');
    out->host = authority.substr(0, colon);
    if (colon != std::string::npos) portStart = colon + 1;
  }
  if (out->host.empty()) return false;
  if (portStart != std::string::npos) {
    std::string port = authority.substr(portStart);
    if (!IsPort(port)) return false;
    // "0443" and "443" name one port.
    const size_t digit = port.find_first_not_of('0');
    out->port = digit == std::string::npos ? "0" : port.substr(digit);
  } else if (out->scheme == "https") {
    out->port = "443";
  } else if (out->scheme == "http") {
    out->port = "80";
  }
  return true;
}

}  // namespace

bool IsSameOrigin(const std::string& url, const std::string& origin) {
  Origin a;
  Origin b;
  if (!SplitOrigin(url, &a) || !SplitOrigin(origin, &b)) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool IsAcceptableServiceUrl(const std::string& url, bool allowLoopbackHttp) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  std::string lower = ToLowerCopy(url);
  bool https = lower.compare(0, 8, "https://") == 0;
  bool http = !https && lower.compare(0, 7, "http://") == 0;
  if (!https && !http) return false;
  size_t start = https ? 8 : 7;
  size_t end = lower.find_first_of("/?#", start);
  std::string authority =
      lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.empty()) return false;
  if (https) return true;
  if (!allowLoopbackHttp) return false;
  // A user part would let "http://127.0.0.1@elsewhere" pass for loopback.
  if (authority.find('@') != std::string::npos) return false;
  std::string host;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !IsPort(rest.substr(1)))) return false;
    return IsLoopbackHost(host);
  }
  size_t colon = authority.find(':');
  host = authority.substr(0, colon);
  if (colon != std::string::npos && !IsPort(authority.substr(colon + 1))) return false;
  return IsLoopbackHost(host);
}

std::string ConfiguredServiceHost(const std::string& key, const std::string& builtin,
                                  bool* refused) {
  const platform::Settings& settings = platform::GetSettings();
  std::string host = builtin;
  bool wasRefused = false;
  const auto found = settings.services.find(key);
  if (found != settings.services.end()) {
    if (IsAcceptableServiceUrl(found->second, settings.allowLoopbackHttp)) {
      host = found->second;
    } else {
      wasRefused = true;
    }
  }
  if (refused != nullptr) *refused = wasRefused;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

}  // namespace quenta
