#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "TestHelpers.h"
#include "platform/Settings.h"

namespace {

TEST(SettingsTest, DefaultsAreProduction) {
  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings("{}", &settings, &error)) << error;
  EXPECT_EQ(settings.root, "/");
  EXPECT_EQ(settings.osVersion, "10.15.7");
  EXPECT_FALSE(settings.caseSensitiveVolumes);
  EXPECT_FALSE(settings.allowLoopbackHttp);
  EXPECT_TRUE(settings.consoleUser.empty());
  EXPECT_TRUE(settings.services.empty());
  EXPECT_EQ(settings.proxy.port, 0);
}

TEST(SettingsTest, EveryKeyIsRead) {
  const char* json = R"({
    "root": "/srv/velmora/", "consoleUser": "velmora-user", "osVersion": "11.2.1",
    "architecture": "arm64", "caseSensitiveVolumes": true, "publisherCertificate": "/c.pem",
    "publisherIdentity": "Zorvo Systems, Inc.",
    "caFile": "/ca.pem", "allowLoopbackHttp": true,
    "services": {"feature": "http://127.0.0.1:8080/features"},
    "proxy": {"host": "127.0.0.1", "port": 3128, "kind": "http"},
    "tools": {"hdiutil": "/opt/tools/diskimage"}
  })";
  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings(json, &settings, &error)) << error;
  EXPECT_EQ(settings.root, "/srv/velmora");  // trailing slash dropped
  EXPECT_EQ(settings.consoleUser, "velmora-user");
  EXPECT_EQ(settings.osVersion, "11.2.1");
  EXPECT_EQ(settings.architecture, "arm64");
  EXPECT_TRUE(settings.caseSensitiveVolumes);
  EXPECT_EQ(settings.publisherCertificate, "/c.pem");
  EXPECT_EQ(settings.publisherIdentity, "Zorvo Systems, Inc.");
  EXPECT_EQ(settings.caFile, "/ca.pem");
  EXPECT_TRUE(settings.allowLoopbackHttp);
  EXPECT_EQ(settings.services.at("feature"), "http://127.0.0.1:8080/features");
  EXPECT_EQ(settings.proxy.host, "127.0.0.1");
  EXPECT_EQ(settings.proxy.port, 3128);
  EXPECT_EQ(settings.proxy.kind, "http");
  EXPECT_EQ(settings.tools.at("hdiutil"), "/opt/tools/diskimage");
}

TEST(SettingsTest, BadFilesAreRefusedWithAReason) {
  const char* bad[] = {
      "not json",
      "[]",
      R"({"root": "relative/path"})",
      R"({"root": 5})",
      R"({"caseSensitiveVolumes": "yes"})",
      R"({"services": {"a": 1}})",
      R"({"proxy": {"port": 70000}})",
      R"({"rooot": "/x"})",
      R"({"root": "/a", "root": "/b"})",
  };
  for (const char* json : bad) {
    platform::Settings settings;
    settings.osVersion = "unchanged";
    std::string error;
    EXPECT_FALSE(platform::ParseSettings(json, &settings, &error)) << json;
    EXPECT_FALSE(error.empty()) << json;
    EXPECT_EQ(settings.osVersion, "unchanged") << json;
  }
}

TEST(SettingsTest, MissingFileMeansDefaults) {
  platform::Settings settings;
  settings.root = "/elsewhere";
  std::string error;
  ASSERT_TRUE(platform::LoadSettingsFile(velmora_test::TempRoot() + "/no-such.json", &settings,
                                         &error));
  EXPECT_EQ(settings.root, "/");
}

TEST(SettingsTest, FileIsParsed) {
  std::string path = velmora_test::TempRoot() + "/platform.json";
  velmora_test::WriteFile(path, R"({"osVersion": "10.14.6"})");
  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::LoadSettingsFile(path, &settings, &error)) << error;
  EXPECT_EQ(settings.osVersion, "10.14.6");
  velmora_test::WriteFile(path, "{");
  EXPECT_FALSE(platform::LoadSettingsFile(path, &settings, &error));
  EXPECT_NE(error.find(path), std::string::npos);
  std::remove(path.c_str());
}

TEST(SettingsTest, TestBinariesRunUnderATemporaryRoot) {
  EXPECT_EQ(platform::GetSettings().root, velmora_test::TempRoot());
  EXPECT_NE(platform::GetSettings().root, "/");
}

}  // namespace
