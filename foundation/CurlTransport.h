#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/Settings.h"

// What every libcurl transfer of the product shares: one global set-up, the trust store and the
// proxy, both only from the platform settings.
namespace quenta {

// Where and how connections go: only from the platform settings, never from the environment.
struct HTTPTransport {
  platform::ProxySettings proxy;  // empty host: direct
  std::string caFile;             // extra trusted CA certificates (PEM); empty: system store only
};

// libcurl's global set-up, once per process.
void CurlGlobalInit();

// The system bundle followed by the extra CA file: the extra CA adds to the system store and
// never replaces it. Empty when no extra file is set or it cannot be read (then only the system
// store applies, and *problem says why).
std::string CurlTrustBundle(CURL* easy, const std::string& caFile, std::string* problem);

// The proxy's address for CURLOPT_PROXY.
std::string CurlProxyURL(const platform::ProxySettings& proxy);

// TLS (peer and host verified, TLS 1.2 or later, trust from the bundle or the system store) and
// the proxy of the transport, with libcurl's proxy environment variables switched off. False
// when libcurl refuses an option.
bool ConfigureCurlTransport(CURL* easy, const HTTPTransport& transport, const std::string& trust);

}  // namespace quenta
