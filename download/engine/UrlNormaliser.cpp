#include "UrlNormaliser.h"

namespace dle {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The engine's addresses never carry a fragment, so a '#' is part of the path or query.
bool mustEscape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '#':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string normaliseUrl(const std::string& url) {
  static const char kHex[] = "0123456789ABCDEF";
  // Only what follows the authority is touched: a host in brackets or with a port stays.
  size_t begin = 0;
  const size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string::npos) {
    begin = url.find('/', schemeEnd + 3);
    if (begin == std::string::npos) return url;
  }
  std::string out = url.substr(0, begin);
  out.reserve(url.size() + 16);
  for (size_t i = begin; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == '%' && i + 2 < url.size() &&
        hexValue(url[i + 1]) >= 0 && hexValue(url[i + 2]) >= 0) {
      const unsigned char decoded =
          static_cast<unsigned char>(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2]));
      if (isUnreserved(decoded)) {
        out += static_cast<char>(decoded);
      } else {
        out.append(url, i, 3);
      }
      i += 2;
    } else if (c == '%' || mustEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace dle
