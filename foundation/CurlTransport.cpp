#include "CurlTransport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace quenta {

namespace {

// Largest CA file read, the system bundle included.
constexpr size_t kMaxCAFileSize = 8u * 1024u * 1024u;

bool ReadWholeFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<size_t>(info.st_size) <= kMaxCAFileSize;
  std::string content;
  char buffer[16384];
  while (ok) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      content.append(buffer, static_cast<size_t>(n));
      ok = content.size() <= kMaxCAFileSize;
    }
  }
  close(fd);
  if (ok) *out = content;
  return ok;
}

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl's TLS layer writes every session secret to the file this variable names, and the
    // environment must not be able to steer a root process: drop it before libcurl reads it.
    unsetenv("SSLKEYLOGFILE");
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::string CurlTrustBundle(CURL* easy, const std::string& caFile, std::string* problem) {
  if (caFile.empty()) return std::string();
  std::string extra;
  if (!ReadWholeFile(caFile, &extra)) {
    *problem = "cannot read the CA file " + caFile;
    return std::string();
  }
  // libcurl's CA directory stays in force as well.
  std::string bundle;
  char* systemBundle = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &systemBundle) == CURLE_OK &&
      systemBundle != nullptr) {
    if (!ReadWholeFile(systemBundle, &bundle)) {
      *problem = std::string("cannot read the system CA bundle ") + systemBundle;
      return std::string();
    }
  }
  bundle += "\n";
  bundle += extra;
  return bundle;
}

std::string CurlProxyURL(const platform::ProxySettings& proxy) {
  std::string scheme = "http";
  if (proxy.kind == "https") scheme = "https";
  // The proxy resolves the host names: nothing is looked up locally for a SOCKS request.
  if (proxy.kind == "socks5") scheme = "socks5h";
  std::string host = proxy.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string url = scheme + "://" + host;
  if (proxy.port > 0) url += ":" + std::to_string(proxy.port);
  return url;
}

bool ConfigureCurlTransport(CURL* easy, const HTTPTransport& transport, const std::string& trust) {
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };

  // TLS: peer and host always verified; the extra CA adds to the system store.
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  if (!trust.empty()) {
    curl_blob blob;
    blob.data = const_cast<char*>(trust.data());
    blob.len = trust.size();
    blob.flags = CURL_BLOB_COPY;
    set(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob));
    set(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob));
  }

  // Proxies from the platform settings only. An empty CURLOPT_PROXY disables proxies, and an
  // explicit (empty) no-proxy list, so libcurl never reads http_proxy, https_proxy, ALL_PROXY
  // or no_proxy from the environment.
  set(curl_easy_setopt(easy, CURLOPT_NOPROXY, ""));
  if (transport.proxy.host.empty()) {
    set(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
  } else {
    const std::string proxyURL = CurlProxyURL(transport.proxy);
    set(curl_easy_setopt(easy, CURLOPT_PROXY, proxyURL.c_str()));
  }
  return ok;
}

}  // namespace quenta
