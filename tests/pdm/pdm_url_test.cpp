/*
 * Runs the downloader's address and file name helpers over tables of inputs and compares each
 * answer with the one written beside it. The exception is the plain address test, which has no
 * written answers and takes them from quenta::ParseHTTPURL plus a check of the spelling. The
 * helpers keep nothing between calls here, so rows and tests can be added or moved freely. Many
 * rows come in near pairs that differ in one detail, such as a port one too high or a host hidden
 * in the user part. A failing row prints its input, as the loops do not stop at the first failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "HTTPExchange.h"
#include "PdmUrl.h"

namespace {

TEST(PdmUrlTest, AbsoluteMeansAParsedHttpOrHttpsSchemeWithAHost) {
  const struct {
    const char* url;
    bool absolute;
  } cases[] = {
      {"http://files.example.test/p/a.zip", true},
      {"HTTPS://files.example.test", true},
      {"https://127.0.0.1:8443/a?x=1", true},
      {"httpx/a", false},
      {"httpx://files.example.test/a", false},
      {"http/files.example.test/a", false},
      {"ftp://files.example.test/a", false},
      {"file:///etc/passwd", false},
      {"/pkg.zip", false},
      {"pkg.zip", false},
      {"http:///x", false},
      {"http:/files.example.test/a", false},
      {"http:files.example.test/a", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.absolute, pdm::IsAbsoluteHttpUrl(c.url)) << c.url;
}

// Plain addresses are not handed to the URL parser; what it would say of them, and of their
// near misses, is what IsAbsoluteHttpUrl says.
TEST(PdmUrlTest, PlainAddressesAreJudgedAsTheUrlParserJudgesThem) {
  const char* const urls[] = {
      "http://files.example.test/p/a.zip", "https://cdn-1.example.test:8443/a/b_c~d.e-f",
      "http://127.0.0.1:40000/p000001.xml", "https://10.0.0.255", "http://h", "http://h/",
      "http://h:1/", "http://h:65535", "http://h:65536/", "http://h:0/", "http://h:08/",
      "http://h:/a", "http://256.1.1.1/", "http://1.2.3/", "http://01.2.3.4/", "http://1.2.3.4.5/",
      "http://0x7f.1/", "http://1234/", "http://h..x/", "http://-h/", "http://h_x/",
      "http://H.example.test/", "HTTP://h/", "http://h/a%20b", "http://h/a b", "http://h/a?q=1",
      "http://h/a#f", "http://u@h/", "http://h\\x/", "https:///a", "http://[::1]:8080/",
      "http://h/./../a", "http://h//a",
  };
  for (const char* url : urls) {
    quenta::HTTPURLParts parts;
    const bool parsed = quenta::ParseHTTPURL(url, &parts) &&
                        (parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty();
    const std::string text = url;
    const size_t authority = text.find("://");
    const bool spelled =
        authority != std::string::npos && authority + 3 < text.size() && text[authority + 3] != '/';
    // Equality works in both directions, so accepting too much fails as surely as accepting too
    // little.
    EXPECT_EQ(parsed && spelled, pdm::IsAbsoluteHttpUrl(url)) << url;
  }
}

TEST(PdmUrlTest, JoinPutsExactlyOneSlashBetween) {
  const struct {
    const char* base;
    const char* relative;
    const char* joined;  // null: refused
  } cases[] = {
      {"https://h.test/d", "pkg.zip", "https://h.test/d/pkg.zip"},
      {"https://h.test/d", "/pkg.zip", "https://h.test/d/pkg.zip"},
      {"https://h.test/d/", "/pkg.zip", "https://h.test/d/pkg.zip"},
      {"https://h.test/d//", "//pkg.zip", "https://h.test/d/pkg.zip"},
      {"https://h.test", "a/b.zip", "https://h.test/a/b.zip"},
      {"", "pkg.zip", nullptr},
      {"", "/pkg.zip", nullptr},
      {"https://h.test/d", "", nullptr},
      {"https://h.test/d", "/", nullptr},
  };
  for (const auto& c : cases) {
    // A refused join must leave the output argument as it was; this value would show a change.
    std::string out = "untouched";
    EXPECT_EQ(c.joined != nullptr, pdm::JoinUrl(c.base, c.relative, out))
        << c.base << " + " << c.relative;
    EXPECT_EQ(c.joined != nullptr ? c.joined : "untouched", out) << c.base << " + " << c.relative;
  }
}

TEST(PdmUrlTest, OnlyThePlainMakerHostsMoveToHttps) {
  const struct {
    const char* url;
    const char* rewritten;
  } cases[] = {
      {"http://cdn.velmora-services.invalid/pkg/a.zip",
       "https://cdns.velmora-services.invalid/pkg/a.zip"},
      {"HTTP://CDN.Velmora-Services.invalid:8080/a.zip?x=1#f",
       "https://cdns.velmora-services.invalid:8080/a.zip?x=1#f"},
      {"http://cdn.velmora-services.invalid",
       "https://cdns.velmora-services.invalid"},
      // Path and query keep their "http" and host names.
      {"http://cdn.velmora-services.invalid/http/cdn.velmora-services.invalid/a?u=http://x",
       "https://cdns.velmora-services.invalid/http/cdn.velmora-services.invalid/a?u=http://x"},
      {"http://files-stage.velmora-services.invalid/a.zip",
       "https://files-stage.velmora-services.invalid/a.zip"},
      // Anything but the exact host, or an address that is https already, stays as it is.
      {"https://cdn.velmora-services.invalid/a.zip", "https://cdn.velmora-services.invalid/a.zip"},
      {"http://cdn.velmora-services.invalid.evil.test/x",
       "http://cdn.velmora-services.invalid.evil.test/x"},
      {"http://evil.test/cdn.velmora-services.invalid/http",
       "http://evil.test/cdn.velmora-services.invalid/http"},
      {"http://mycdn.velmora-services.invalid/x", "http://mycdn.velmora-services.invalid/x"},
      {"http://cdn.velmora-services.invalid@evil.test/x",
       "http://cdn.velmora-services.invalid@evil.test/x"},
      {"ftp://cdn.velmora-services.invalid/x", "ftp://cdn.velmora-services.invalid/x"},
      {"cdn.velmora-services.invalid/x", "cdn.velmora-services.invalid/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rewritten, pdm::RewriteMakerUrl(c.url)) << c.url;
}

TEST(PdmUrlTest, LastPathElementIgnoresQueryAndFragment) {
  const struct {
    const char* url;
    const char* last;
  } cases[] = {
      {"https://h.test/a/b.zip", "b.zip"},
      {"https://h.test/a/b.zip?name=c/d.zip#e/f", "b.zip"},
      {"https://h.test/a/b.zip#frag/x", "b.zip"},
      {"https://h.test/a/b%2Fc", "b%2Fc"},
      {"https://h.test/a/", ""},
      {"https://h.test", ""},
      {"https://h.test?x=/y", ""},
      {"dir/file.bin", "file.bin"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.last, pdm::LastPathElement(c.url)) << c.url;
}

TEST(PdmUrlTest, PlainFileNames) {
  const struct {
    // A std::string and not a const char*, because one row has a NUL in the middle: "a\0b" with
    // length 3 would end after "a" as a C string and pass as plain.
    std::string name;
    bool plain;
  } cases[] = {
      {"pkg.zip", true},
      {".hidden", true},
      {"...", true},
      {"name with blanks", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x1f", false},
      {"a\x7f", false},
  };
  // A plain name stays inside the folder it is joined to. Hence both kinds of slash, "." and ".."
  // fail, as do control characters, while "..." is an ordinary name.
  for (const auto& c : cases) EXPECT_EQ(c.plain, pdm::IsPlainFileName(c.name)) << c.name;
}

TEST(PdmUrlTest, DownloadsNeedHttpsOrAllowedLoopbackHttp) {
  const struct {
    const char* url;
    bool withLoopback;
    bool withoutLoopback;
  } cases[] = {
      {"https://cdn.example.test/a.zip", true, true},
      {"http://cdn.example.test/a.zip", false, false},
      {"http://127.0.0.1:8080/a.zip", true, false},
      {"http://localhost/a.zip", true, false},
      {"http://127.0.0.1@evil.test/a.zip", false, false},
      {"ftp://127.0.0.1/a.zip", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.withLoopback, pdm::IsAllowedDownloadUrl(c.url, true)) << c.url;
    EXPECT_EQ(c.withoutLoopback, pdm::IsAllowedDownloadUrl(c.url, false)) << c.url;
  }
}

}  // namespace
