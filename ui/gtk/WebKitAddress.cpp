#include "WebKitAddress.h"

#include <glib.h>

#include <cctype>

#include "foundation/HTTPExchange.h"
#include "foundation/StringUtils.h"
#include "platform/HostNames.h"

namespace webkitaddress {

namespace {

struct Reading {
  std::string scheme;  // lower case; empty when the address has none
  std::string host;    // escapes decoded; empty unless the scheme is a web one
  std::string text;    // the address written plainly
};

bool IsWebScheme(const std::string& scheme) {
  for (const char* web : {"http", "https", "ws", "wss", "ftp"})
    if (scheme == web) return true;
  return false;
}

// The address as the URL standard WebKit follows reads it, without a base.
Reading AsWebKitReadsIt(const std::string& url) {
  Reading read;
  size_t begin = 0;
  size_t end = url.size();
  while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) --end;
  for (size_t i = begin; i < end; ++i)
    if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') read.text += url[i];
  const std::string& text = read.text;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return read;
  size_t colon = 1;
  while (colon < text.size() && (std::isalnum(static_cast<unsigned char>(text[colon])) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
    ++colon;
  if (colon == text.size() || text[colon] != ':') return read;
  for (size_t i = 0; i < colon; ++i)
    read.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  if (!IsWebScheme(read.scheme)) {
    read.text = read.scheme + text.substr(colon);
    return read;
  }
  // A web address's authority follows any run of slashes and backslashes, and ends at the
  // first of them, or at the query or fragment; the host follows its last "@".
  size_t start = colon + 1;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  size_t authorityEnd = text.find_first_of("/\\?#", start);
  if (authorityEnd == std::string::npos) authorityEnd = text.size();
  const std::string authority = text.substr(start, authorityEnd - start);
  const size_t at = authority.rfind('@');
  const std::string user = at == std::string::npos ? "" : authority.substr(0, at + 1);
  const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  size_t hostEnd = hostPort.compare(0, 1, "[") == 0 ? hostPort.find(']') : hostPort.find(':');
  if (hostEnd != std::string::npos && hostPort[hostEnd] == ']') ++hostEnd;
  if (hostEnd == std::string::npos) hostEnd = hostPort.size();
  // A host whose escapes do not decode to UTF-8 is one WebKit refuses without a look-up.
  read.host = hostPort.substr(0, hostEnd);
  std::string decoded = read.host;
  if (StringUtils::UnescapeURLString(decoded)) read.host = decoded;
  std::string rest = text.substr(authorityEnd);
  const size_t query = rest.find_first_of("?#");
  for (size_t i = 0; i < rest.size() && i < query; ++i)
    if (rest[i] == '\\') rest[i] = '/';
  read.text = read.scheme + "://" + user + read.host + hostPort.substr(hostEnd) + rest;
  return read;
}

bool GLibHostIsReserved(const std::string& url) {
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  const bool reserved = host != nullptr && platform::IsUnderInvalidDomain(host);
  g_uri_unref(parsed);
  return reserved;
}

}  // namespace

bool NeedsReservedName(const std::string& url, const platform::ProxySettings& proxy) {
  const Reading read = AsWebKitReadsIt(url);
  if (platform::IsUnderInvalidDomain(read.host)) return true;
  // Only web addresses go through the proxy; the installer's own page is a file. WebKit is
  // given the proxy as "kind://host:port".
  const bool web = read.scheme == "http" || read.scheme == "https";
  const platform::ProxySettings none;
  if (web && !proxy.host.empty() &&
      GLibHostIsReserved(proxy.kind + "://" + proxy.host + ":" + std::to_string(proxy.port)))
    return true;
  for (const std::string& text : {url, read.text}) {
    if (quenta::FindReservedName(text, web ? proxy : none) != quenta::HTTPReservedName::None ||
        GLibHostIsReserved(text))
      return true;
  }
  return false;
}

}  // namespace webkitaddress
