// The exchange refuses names under the reserved domain "invalid" (the built-in addresses of
// services an installation has not configured) before libcurl looks anything up.
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <string>

#include "HTTPConnector.h"
#include "HTTPExchange.h"
#include "LogCapture.h"
#include "ResolverWatch.h"
#include "platform/HostNames.h"

namespace {

using quenta::HTTPReservedName;

platform::ProxySettings Proxy(const std::string& host, const std::string& kind = "http") {
  platform::ProxySettings proxy;
  proxy.host = host;
  proxy.port = host.empty() ? 0 : 3128;
  proxy.kind = host.empty() ? "" : kind;
  return proxy;
}

TEST(HTTPExchangeTest, ReservedNamesAreReadAsLibcurlReadsThem) {
  const struct {
    const char* url;
    const char* proxy;
    const char* proxyKind;
    HTTPReservedName found;
  } cases[] = {
      {"https://cdn.velmora-services.invalid/a.zip", "", "", HTTPReservedName::Host},
      {"https://CDN.Velmora-Services.INVALID./a.zip", "", "", HTTPReservedName::Host},
      {"http://user:secret@cdn.velmora-services.invalid:8080/a?b=c#d", "", "",
       HTTPReservedName::Host},
      // libcurl guesses the scheme of an address without one.
      {"cdn.velmora-services.invalid/a.zip", "", "", HTTPReservedName::Host},
      // Escapes are decoded, and full-width dots are dots in the name that is looked up.
      {"https://cdn.velmora-services%2Einvalid/a.zip", "", "", HTTPReservedName::Host},
      {"https://cdn.velmora-services\xEF\xBC\x8Einvalid/a.zip", "", "", HTTPReservedName::Host},
      {"https://cdn.velmora-services%EF%BC%8Einvalid/a.zip", "", "", HTTPReservedName::Host},
      {"https://invalid.example/a.zip", "", "", HTTPReservedName::None},
      {"https://xinvalid/a.zip", "", "", HTTPReservedName::None},
      {"https://cdn.example.test/invalid", "", "", HTTPReservedName::None},
      {"https://127.0.0.1:8443/a.zip", "", "", HTTPReservedName::None},
      {"https://[::1]/a.zip", "", "", HTTPReservedName::None},
      // The proxy's name is looked up too, whatever its kind.
      {"https://cdn.example.test/a.zip", "proxy.velmora-services.invalid", "http",
       HTTPReservedName::Proxy},
      {"https://cdn.example.test/a.zip", "PROXY.INVALID.", "socks5", HTTPReservedName::Proxy},
      {"https://cdn.example.test/a.zip", "127.0.0.1", "https", HTTPReservedName::None},
      {"https://cdn.example.test/a.zip", "::1", "http", HTTPReservedName::None},
      // Through a proxy the host is not looked up here, but the name still leaves the machine.
      {"https://cdn.velmora-services.invalid/a.zip", "127.0.0.1", "http", HTTPReservedName::Host},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quenta::FindReservedName(c.url, Proxy(c.proxy, c.proxyKind)), c.found)
        << c.url << " " << c.proxy;
  }
}

TEST(HTTPExchangeTest, RedirectTargetsAreReadAsLibcurlFollowsThem) {
  const struct {
    const char* base;
    const char* location;
    bool reserved;
  } cases[] = {
      {"https://cdn.example.test/a", "https://cdn.velmora-services.invalid/b", true},
      {"https://cdn.example.test/a", "//CDN.VELMORA-SERVICES.INVALID./b", true},
      {"https://cdn.velmora-services.invalid/a", "/b", true},
      {"https://cdn.velmora-services.invalid/a", "b?c=d", true},
      {"https://cdn.example.test/a", "/b", false},
      {"https://cdn.example.test/a", "https://invalid.example/b", false},
      {"https://cdn.example.test/a", "/invalid", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quenta::IsRedirectToReservedName(c.base, c.location), c.reserved)
        << c.base << " -> " << c.location;
  }
}

// Runs the exchange where every look-up is counted; "<curl code>|<error text>".
std::string Exchange(const std::string& url, const platform::ProxySettings& proxy) {
  quenta::HTTPExchangeRequest request;
  request.url = url;
  request.method = "GET";
  request.timeoutMs = 20000;
  quenta::HTTPTransport transport;
  transport.proxy = proxy;
  quenta::HTTPCancelToken token;
  quenta::HTTPExchangeResult result;
  quenta::RunHTTPExchange(request, transport, token, &result);
  return std::to_string(result.curlCode) + "|" + result.errorText;
}

// No name under "invalid" reaches a resolver: the exchange fails at once as one whose name does
// not resolve, and says only that the service is not configured. An ordinary name, looked up,
// shows that the watch sees look-ups.
TEST(HTTPExchangeTest, ReservedNamesAreNeverLookedUp) {
  const std::string notConfigured = platform::kServiceNotConfigured;
  const struct {
    const char* url;
    const char* proxy;
    int curlCode;
    bool refused;
  } cases[] = {
      {"https://cdn.velmora-services.invalid/a.zip", "", CURLE_COULDNT_RESOLVE_HOST, true},
      {"https://IDENTITY.VELMORA-SERVICES.INVALID./ims", "", CURLE_COULDNT_RESOLVE_HOST, true},
      {"https://127.0.0.1:1/a.zip", "proxy.velmora-services.invalid", CURLE_COULDNT_RESOLVE_PROXY,
       true},
      {"https://cdn.example.test/a.zip", "", CURLE_COULDNT_RESOLVE_HOST, false},
  };
  for (const auto& c : cases) {
    velmora_test::ResolverWatch watch;
    std::string why;
    const std::string url = c.url;
    const platform::ProxySettings proxy = Proxy(c.proxy);
    if (!velmora_test::WatchResolver([&] { return Exchange(url, proxy); }, &watch, &why)) {
      GTEST_SKIP() << why;
    }
    const std::string code = std::to_string(c.curlCode) + "|";
    EXPECT_EQ(watch.output.compare(0, code.size(), code), 0) << c.url << ": " << watch.output;
    if (c.refused) {
      EXPECT_EQ(watch.output, code + notConfigured) << c.url;
      EXPECT_EQ(watch.queries, 0) << c.url;
    } else {
      EXPECT_NE(watch.output, code + notConfigured) << c.url;
      EXPECT_GT(watch.queries, 0) << c.url;
    }
  }
}

// The connector's caller sees a name that does not resolve; the log line names no host.
TEST(HTTPExchangeTest, TheConnectorReportsAnUnconfiguredServiceAsUnresolved) {
  velmora_test::ResolverWatch watch;
  std::string why;
  const bool ran = velmora_test::WatchResolver(
      [] {
        velmora_test::LogCapture log;
        quenta::HTTPConnector connector;
        quenta::HTTPRequestInfo request;
        request.urlBase = "https://ingest.velmora-services.invalid";
        request.path = "/ingest";
        request.method = "POST";
        request.body = "{}";
        request.timeoutSeconds = 20;
        quenta::HTTPParameterMap headers;
        std::string body;
        const int32_t result = connector.SendHTTPRequest(request, &headers, &body);
        std::string errors;
        for (const std::string& message : log.messages(50)) errors += message + "\n";
        return std::to_string(result) + "\n" + errors;
      },
      &watch, &why);
  if (!ran) GTEST_SKIP() << why;
  EXPECT_EQ(watch.queries, 0);
  EXPECT_EQ(watch.output.substr(0, watch.output.find('\n')),
            std::to_string(quenta::kHTTPResultNameResolution));
  EXPECT_NE(watch.output.find(std::string("Stream error detail: ") +
                              platform::kServiceNotConfigured + "\n"),
            std::string::npos)
      << watch.output;
  const std::string errors = watch.output.substr(watch.output.find('\n') + 1);
  EXPECT_EQ(errors.find("velmora-services"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("resolve"), std::string::npos) << errors;
}

}  // namespace
