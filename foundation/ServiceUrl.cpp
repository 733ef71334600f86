#include "ServiceUrl.h"

#include "HTTPConnector.h"
#include "StringUtils.h"

namespace quenta {

namespace {

bool IsPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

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

}  // namespace quenta
