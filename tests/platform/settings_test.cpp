#include <gtest/gtest.h>

#include <unistd.h>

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
    "architecture": "arm64", "machineSerial": "C02XK1", "caseSensitiveVolumes": true,
    "publisherCertificate": "/c.pem",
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
  EXPECT_EQ(settings.machineSerial, "C02XK1");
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

TEST(SettingsTest, AuthorizerIsAutoOrAnAuthoritySocket) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"auto", true},
      {"authority:/srv/authority/socket", true},
      {"pkexec", false},
      {"Auto", false},
      {"authority:", false},
      {"authority:/", false},
      {"authority:relative/socket", false},
      {"", false},
  };
  for (const Case& c : cases) {
    platform::Settings settings;
    std::string error;
    const std::string json = std::string(R"({"authorizer": ")") + c.value + "\"}";
    EXPECT_EQ(c.accepted, platform::ParseSettings(json, &settings, &error)) << c.value;
    if (c.accepted) {
      EXPECT_EQ(settings.authorizer, c.value);
    } else {
      EXPECT_NE(error.find("authorizer"), std::string::npos) << c.value;
    }
  }
  platform::Settings defaults;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings("{}", &defaults, &error));
  EXPECT_EQ(defaults.authorizer, "auto");
}

TEST(SettingsTest, InstallHelperTokenWordsAreTwoTexts) {
  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings("{}", &settings, &error));
  EXPECT_EQ(settings.installHelperTokenWords, (std::vector<std::string>{"ZORVO", "ZIH"}));
  ASSERT_TRUE(platform::ParseSettings(R"({"installHelperTokenWords": ["ALPHA", "BET"]})",
                                      &settings, &error))
      << error;
  EXPECT_EQ(settings.installHelperTokenWords, (std::vector<std::string>{"ALPHA", "BET"}));
  for (const char* words : {R"(["ONE"])", R"(["A", "B", "C"])", R"(["A", 2])", R"("AB")",
                            R"(["", "B"])", R"({"a": "b"})"}) {
    platform::Settings refused;
    const std::string json = std::string(R"({"installHelperTokenWords": )") + words + "}";
    EXPECT_FALSE(platform::ParseSettings(json, &refused, &error)) << words;
    EXPECT_NE(error.find("installHelperTokenWords"), std::string::npos) << words;
    EXPECT_EQ(refused.installHelperTokenWords, (std::vector<std::string>{"ZORVO", "ZIH"}));
  }
}

TEST(SettingsTest, HostileJsonIsAnErrorNotAnAbort) {
  // Nesting past the reader's own limit and values of the wrong type deep inside are thrown by
  // the parser and its accessors: they must come back as errors.
  std::string deepArray = R"({"root": )";
  for (int i = 0; i < 5000; ++i) deepArray += "[";
  std::string deepObject = R"({"services": )";
  for (int i = 0; i < 40; ++i) deepObject += R"({"a": )";
  deepObject += "1";
  for (int i = 0; i < 40; ++i) deepObject += "}";
  deepObject += "}";
  for (const std::string& json :
       {deepArray, deepObject, std::string(R"({"proxy": {"port": "3128"}})"),
        std::string(R"({"proxy": {"port": 1e300}})"), std::string(R"({"proxy": []})")}) {
    platform::Settings settings;
    std::string error;
    EXPECT_FALSE(platform::ParseSettings(json, &settings, &error)) << json.substr(0, 60);
    EXPECT_FALSE(error.empty());
  }
}

TEST(SettingsTest, SerializedSettingsReadBackTheSame) {
  platform::Settings settings;
  settings.root = "/srv/a \"quoted\" root";
  settings.consoleUser = "velmora-user";
  settings.architecture = "arm64";
  settings.caseSensitiveVolumes = true;
  settings.publisherIdentity = "Zorvo \\ Systems";
  settings.allowLoopbackHttp = true;
  settings.services["feature"] = "http://127.0.0.1:1/f";
  settings.tools["hdiutil"] = "/opt/hdiutil";
  settings.proxy = {"proxy.example", 3128, "http"};
  settings.authorizer = "authority:/srv/authority/socket";
  settings.installHelperTokenWords = {"WORDA", "WRB"};
  platform::Settings back;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings(platform::SerializeSettings(settings), &back, &error))
      << error;
  EXPECT_EQ(platform::SerializeSettings(back), platform::SerializeSettings(settings));
  EXPECT_EQ(back.root, settings.root);
  EXPECT_EQ(back.authorizer, settings.authorizer);
  EXPECT_EQ(back.installHelperTokenWords, settings.installHelperTokenWords);
  EXPECT_EQ(back.tools, settings.tools);
  EXPECT_EQ(back.services, settings.services);
  EXPECT_EQ(back.proxy.port, 3128);
  EXPECT_TRUE(back.caseSensitiveVolumes);
}

TEST(SettingsTest, ToolsGetTheSettingsInForce) {
  velmora_test::ScopedSettings scoped([](platform::Settings& s) { s.osVersion = "11.0.1"; });
  const int fd = platform::ToolSettingsDescriptor();
  ASSERT_GE(fd, 0);
  platform::Settings read;
  std::string error;
  ASSERT_TRUE(platform::LoadSettingsDescriptor(fd, &read, &error)) << error;
  EXPECT_EQ(read.root, velmora_test::TempRoot());
  EXPECT_EQ(read.osVersion, "11.0.1");
  // Sealed: nothing can change what the next tool reads.
  EXPECT_LT(write(fd, "x", 1), 0);

  scoped.Change([](platform::Settings& s) { s.osVersion = "12.0.0"; });
  ASSERT_TRUE(platform::LoadSettingsDescriptor(platform::ToolSettingsDescriptor(), &read, &error));
  EXPECT_EQ(read.osVersion, "12.0.0");
}

TEST(SettingsTest, FifoAtTheSettingsPathIsRefusedWithoutBlocking) {
  const std::string path = velmora_test::TempRoot() + "/fifo-platform.json";
  velmora_test::FifoTrap trap(path, 5000);
  ASSERT_TRUE(trap.made());
  platform::Settings settings;
  std::string error;
  EXPECT_FALSE(platform::LoadSettingsFile(path, &settings, &error));
  EXPECT_EQ(trap.Stop(), 0) << "the loader blocked on the FIFO";
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  std::remove(path.c_str());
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

TEST(SettingsTest, IdentityClientKeepsDefaultsForMissingKeys) {
  platform::Settings defaults;
  EXPECT_EQ(defaults.identityClient.clientId, "qgsx_xjqece7");
  EXPECT_EQ(defaults.identityClient.scope, "openid,ZorvoID");
  EXPECT_EQ(defaults.identityClient.clientSecret.size(), 36u);

  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings(
      R"({"identityClient": {"clientId": "id1", "clientSecret": "secret-value-9"}})", &settings,
      &error))
      << error;
  EXPECT_EQ(settings.identityClient.clientId, "id1");
  EXPECT_EQ(settings.identityClient.clientSecret, "secret-value-9");
  EXPECT_EQ(settings.identityClient.scope, "openid,ZorvoID");
  platform::Settings back;
  ASSERT_TRUE(platform::ParseSettings(platform::SerializeSettings(settings), &back, &error));
  EXPECT_EQ(back.identityClient.clientId, "id1");
  EXPECT_EQ(platform::SerializeSettings(settings).find("secret-value-9"), std::string::npos);
  EXPECT_EQ(back.identityClient.clientSecret, defaults.identityClient.clientSecret);

  for (const char* bad : {R"({"identityClient": "x"})", R"({"identityClient": {"scope": 1}})",
                          R"({"identityClient": {"secret": "s"}})"}) {
    error.clear();
    EXPECT_FALSE(platform::ParseSettings(bad, &settings, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(SettingsTest, InstallerClientSecretsReplaceTheDefaultsByEnvironmentAndStayOutOfCopies) {
  const platform::Settings defaults;
  EXPECT_EQ(defaults.installerClientSecrets.production.clientSecret.size(), 36u);
  EXPECT_EQ(defaults.installerClientSecrets.test.webClientSecret.size(), 36u);

  platform::Settings settings;
  std::string error;
  ASSERT_TRUE(platform::ParseSettings(
      R"({"installerClientSecrets": {"test": {"clientSecret": "fake-test-secret"},
          "production": {"webClientSecret": "fake-web-secret"}}})",
      &settings, &error))
      << error;
  EXPECT_EQ(settings.installerClientSecrets.test.clientSecret, "fake-test-secret");
  EXPECT_EQ(settings.installerClientSecrets.test.webClientSecret,
            defaults.installerClientSecrets.test.webClientSecret);
  EXPECT_EQ(settings.installerClientSecrets.production.webClientSecret, "fake-web-secret");
  EXPECT_EQ(settings.installerClientSecrets.stage.clientSecret,
            defaults.installerClientSecrets.stage.clientSecret);
  const std::string copy = platform::SerializeSettings(settings);
  EXPECT_EQ(copy.find("fake-"), std::string::npos) << copy;
  EXPECT_EQ(copy.find(defaults.installerClientSecrets.stage.clientSecret), std::string::npos);

  for (const char* bad :
       {R"({"installerClientSecrets": []})", R"({"installerClientSecrets": {"qe": {}}})",
        R"({"installerClientSecrets": {"stage": "s"}})",
        R"({"installerClientSecrets": {"stage": {"clientSecret": 5}}})",
        R"({"installerClientSecrets": {"test": {"secret": "s"}}})"}) {
    error.clear();
    EXPECT_FALSE(platform::ParseSettings(bad, &settings, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}
