#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "FileDownloadManager.h"
#include "RequestIntake.h"

namespace {

using dle::DownloadErrorStatus;
using dle::DownloadPreference;
using dle::DownloadRequest;
using dle::DownloadSettings;
using dle::FileDownloadManager;

struct UrlCase {
  const char* name;
  const char* url;
  const char* targetFileName;
  bool accepted;
  const char* host;
  uint64_t port;
  int32_t isHttps;
  const char* path;
  const char* fileName;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class UrlIntakeTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlIntakeTest, TakesOrRefusesTheRequest) {
  const UrlCase& c = GetParam();
  FileDownloadManager manager;
  DownloadRequest request;
  request.serverfullpath = c.url;
  request.targetFileName = c.targetFileName;
  request.targetFolder = "/downloads";

  const int32_t result = manager.init(request);
  const DownloadSettings& settings = manager.globalData().settings();
  DownloadErrorStatus status;
  manager.getStatus(status);
  if (!c.accepted) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(status.code, -10);
    EXPECT_EQ(status.message.rfind("Input parameter structure contains invalid values", 0), 0u)
        << status.message;
    EXPECT_TRUE(settings.host.empty() && settings.fileName.empty());
    EXPECT_EQ(manager.globalData().proxyManager(), nullptr);
    return;
  }
  ASSERT_EQ(result, 0) << status.message;
  EXPECT_NE(manager.globalData().proxyManager(), nullptr);
  EXPECT_EQ(settings.host, c.host);
  EXPECT_EQ(settings.port, c.port);
  EXPECT_EQ(settings.isHttps, c.isHttps);
  EXPECT_EQ(settings.path, c.path);
  EXPECT_EQ(settings.fileName, c.fileName);
  EXPECT_EQ(settings.tempFileName, std::string(c.fileName) + ".zamdownload");
  EXPECT_EQ(settings.targetFolder, "/downloads/");
  EXPECT_EQ(settings.serverFullPath, c.url);
}

const UrlCase kUrlCases[] = {
    {"HttpsWithPort", "https://files.example.com:8443/dir/file.zip", "", true,
     "files.example.com", 8443, 1, "dir/file.zip", "file.zip"},
    {"SchemeInCapitals", "HTTPS://files.example.com/dir/file.zip", "", true, "files.example.com",
     443, 1, "dir/file.zip", "file.zip"},
    {"PlainHttp", "http://files.example.com/file.zip", "", true, "files.example.com", 80, 0,
     "file.zip", "file.zip"},
    {"NoScheme", "files.example.com/dir/file.zip", "", false, "", 0, 0, "", ""},
    {"OtherScheme", "ftp://files.example.com/dir/file.zip", "", false, "", 0, 0, "", ""},
    {"QueryKeptOutOfTheName", "https://files.example.com/dir/f.zip?sig=a/b", "", true,
     "files.example.com", 443, 1, "dir/f.zip?sig=a/b", "f.zip"},
    {"FragmentDropped", "https://files.example.com/dir/f.zip#part", "", true,
     "files.example.com", 443, 1, "dir/f.zip", "f.zip"},
    {"TrailingSlashWithoutName", "https://files.example.com/dir/", "", false, "", 0, 0, "", ""},
    {"TrailingSlashWithName", "https://files.example.com/dir/", "given.zip", true,
     "files.example.com", 443, 1, "dir/", "given.zip"},
    {"DotDotFromUrl", "https://files.example.com/dir/..", "", false, "", 0, 0, "", ""},
    {"DotDotAsTargetName", "https://files.example.com/dir/f.zip", "..", false, "", 0, 0, "", ""},
    {"PathAsTargetName", "https://files.example.com/dir/f.zip", "../x", false, "", 0, 0, "", ""},
    {"ControlCharacterInName", "https://files.example.com/dir/f.zip", "a\nb", false, "", 0, 0,
     "", ""},
    {"PortZero", "https://files.example.com:0/f.zip", "", false, "", 0, 0, "", ""},
    {"PortTooLarge", "https://files.example.com:65536/f.zip", "", false, "", 0, 0, "", ""},
    {"PortNotANumber", "https://files.example.com:abc/f.zip", "", false, "", 0, 0, "", ""},
    {"PortNegative", "https://files.example.com:-1/f.zip", "", false, "", 0, 0, "", ""},
    {"UserAndPassword", "https://user:secret@files.example.com/f.zip", "", false, "", 0, 0, "",
     ""},
    {"UserOnly", "https://user@files.example.com/f.zip", "", false, "", 0, 0, "", ""},
    {"Ipv6WithPort", "http://[::1]:8080/f.zip", "", true, "[::1]", 8080, 0, "f.zip", "f.zip"},
    {"Ipv6WithZone", "http://[fe80::1%25eth0]/f.zip", "", true, "[fe80::1%25eth0]", 80, 0,
     "f.zip", "f.zip"},
    {"Empty", "", "", false, "", 0, 0, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, UrlIntakeTest, ::testing::ValuesIn(kUrlCases),
                         [](const ::testing::TestParamInfo<UrlCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RequestIntakeTest, RefusedRequestLeavesTheEarlierSettings) {
  DownloadSettings settings;
  DownloadRequest good;
  good.serverfullpath = "https://files.example.com/a.zip";
  std::string reason;
  ASSERT_TRUE(dle::TakeRequest(settings, good, reason)) << reason;

  DownloadRequest bad;
  bad.serverfullpath = "https://files.example.com/b.zip";
  bad.targetFileName = "..";
  bad.preference.segmentSize = 65536;
  EXPECT_FALSE(dle::TakeRequest(settings, bad, reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(settings.fileName, "a.zip");
  EXPECT_EQ(settings.preference.segmentSize, 2097152u);
}

TEST(RequestIntakeTest, DefaultsAndHeadPath) {
  DownloadSettings settings;
  DownloadRequest request;
  request.serverfullpath = "https://files.example.com/a.zip";
  request.serverfullpathForHeadCall = "https://head.example.com/meta/a.zip?x=1";
  std::string reason;
  ASSERT_TRUE(dle::TakeRequest(settings, request, reason)) << reason;
  EXPECT_EQ(settings.headPath, "meta/a.zip?x=1");
  EXPECT_EQ(settings.userAgent, "Velmora");
  EXPECT_EQ(settings.referer, "Zorvo.referer");
  EXPECT_EQ(settings.targetFolder, "");

  request.serverfullpathForHeadCall = "head.example.com/a.zip";
  EXPECT_FALSE(dle::TakeRequest(settings, request, reason));
}

TEST(PreferenceIntakeTest, SegmentSizeIsClamped) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 65536},         {65535, 65536},     {65536, 65536},
      {4194304, 4194304}, {4194305, 4194304}, {2097152, 2097152},
  };
  for (const auto& c : cases) {
    DownloadSettings settings;
    DownloadPreference preference;
    preference.segmentSize = c.first;
    dle::ApplyPreference(settings, preference);
    EXPECT_EQ(settings.preference.segmentSize, c.second) << "given " << c.first;
  }
}

TEST(PreferenceIntakeTest, ThreadCountRules) {
  struct Case {
    bool newAlgorithm;
    uint64_t given;
    uint64_t expected;
  };
  const Case cases[] = {
      {true, 0, 40},  {true, 51, 40},  {true, 50, 50}, {true, 1, 1},
      {false, 0, 12}, {false, 16, 12}, {false, 15, 15}, {false, 1, 1},
  };
  for (const Case& c : cases) {
    DownloadSettings settings;
    DownloadPreference preference;
    preference.useNewAdaptiveAlgorithm = c.newAlgorithm;
    preference.threadCount = c.given;
    dle::ApplyPreference(settings, preference);
    EXPECT_EQ(settings.preference.threadCount, c.expected)
        << "new " << c.newAlgorithm << " given " << c.given;
  }

  // Without the new algorithm an out-of-range count keeps the one in force.
  DownloadSettings settings;
  DownloadPreference preference;
  preference.threadCount = 15;
  dle::ApplyPreference(settings, preference);
  preference.threadCount = 0;
  dle::ApplyPreference(settings, preference);
  EXPECT_EQ(settings.preference.threadCount, 15u);
}

std::vector<std::pair<std::string, std::string>> HeaderObjects(const DownloadSettings& settings) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!settings.headerObjects) return headers;
  for (const auto& header : *settings.headerObjects) {
    headers.emplace_back(header.headerName(), header.headerValue());
  }
  return headers;
}

TEST(PreferenceIntakeTest, CredentialsAndHeadersMergeOrReplace) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  DownloadSettings settings;

  DownloadPreference first;
  first.proxyUserName = "proxy-user";
  first.proxyPassword = "proxy-pass";
  first.serverUserName = "server-user";
  first.serverPassword = "server-pass";
  first.customHeaders = {{"X-B", "1"}, {"User-Agent", "agent"}};
  dle::ApplyPreference(settings, first);
  EXPECT_EQ(HeaderObjects(settings), (Headers{{"User-Agent", "agent"}, {"X-B", "1"}}));

  // Empty credentials keep the earlier ones; given headers are merged, a name replaced.
  DownloadPreference second;
  second.proxyPassword = "new-pass";
  second.customHeaders = {{"X-B", "2"}, {"X-A", "3"}};
  dle::ApplyPreference(settings, second);
  EXPECT_EQ(settings.preference.proxyUserName, "proxy-user");
  EXPECT_EQ(settings.preference.proxyPassword, "new-pass");
  EXPECT_EQ(settings.preference.serverUserName, "server-user");
  EXPECT_EQ(settings.preference.serverPassword, "server-pass");
  EXPECT_EQ(HeaderObjects(settings),
            (Headers{{"User-Agent", "agent"}, {"X-A", "3"}, {"X-B", "2"}}));

  // Without replacing, an empty map changes nothing.
  dle::ApplyPreference(settings, DownloadPreference());
  EXPECT_EQ(settings.preference.customHeaders.size(), 3u);
  EXPECT_EQ(HeaderObjects(settings).size(), 3u);

  // Replacing takes the given map whole.
  DownloadPreference replace;
  replace.replaceCustomHeaders = true;
  replace.customHeaders = {{"X-C", "4"}};
  dle::ApplyPreference(settings, replace);
  EXPECT_EQ(HeaderObjects(settings), (Headers{{"X-C", "4"}}));

  replace.customHeaders.clear();
  dle::ApplyPreference(settings, replace);
  EXPECT_TRUE(settings.preference.customHeaders.empty());
  EXPECT_EQ(settings.headerObjects, nullptr);
}

}  // namespace
