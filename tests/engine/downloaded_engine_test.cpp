// The install engine stand-in without an ESD folder: it installs the start record's application
// element, whose payloads it may only fetch from addresses the installer itself would accept.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrenkApi.h"
#include "NativeLibrary.h"
#include "TestHelpers.h"
#include "platform/Settings.h"

// This program is no installer bundle: the engine asks it for its settings here.
extern "C" __attribute__((visibility("default"))) const char* velmora_host_platform_settings() {
  // The returned pointer stays valid until the same thread asks again, when the text is
  // overwritten. With one string for each thread, a second thread's call cannot change the text
  // the first is reading.
  static thread_local std::string text;
  text = platform::SerializeSettings(platform::GetSettings());
  return text.c_str();
}

namespace {

std::vector<BrenkProgressRecord> g_events;

// Copies the record, so the tests can look at it after the run. It answers go on every time, so a
// failure in the events comes from the engine and not from a cancel given here.
int32_t Record(BrenkProgressRecord* record) {
  g_events.push_back(*record);
  return BRENK_ANSWER_GO_ON;
}

// An empty cdn leaves the whole cdn element out, so the manifest must then be a full address by
// itself. Both texts go into the XML unescaped and must hold no markup characters.
std::string Description(const std::string& cdn, const std::string& manifest) {
  return "<application><name>Velmora</name><version>6.1.0.12</version><platform>osx10</platform>"
         "<packageSets><packageSet><packages><package><name>VelmoraCore</name>"
         "<assetSize>10</assetSize><manifestUrl>" + manifest + "</manifestUrl>"
         "<folderKind>37</folderKind><installPath>ZVL</installPath></package></packages>"
         "</packageSet></packageSets>" +
         (cdn.empty() ? "" : "<cdn><secure>" + cdn + "</secure></cdn>") + "</application>";
}

class DownloadedEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = folder_.path() + "/ZorvoBRENK.dylib";
    ASSERT_TRUE(velmora_test::CopyFile(ENGINE_LIBRARY_PATH, engine_, 0755));
    ASSERT_TRUE(library_.Load(engine_));
    g_events.clear();
  }

  // Returns -1000 if the symbol is missing, a value none of the tests expects from the engine. The
  // record points into the description, which must therefore live until the call returns.
  int32_t Run(const std::string& description) {
    auto start = reinterpret_cast<BrenkStartWorkflowFn>(library_.GetSymbol("brenk_startWorkflow"));
    if (start == nullptr) return -1000;
    BrenkStartRecord record = {};
    record.callback = &Record;
    record.applicationXml = description.c_str();
    record.proxyUserName = "";
    record.proxyPassword = "";
    int64_t context = 0;
    return start(&record, &context);
  }

  std::string Status() {
    auto get = reinterpret_cast<BrenkGetInstallStatusFn>(library_.GetSymbol("brenk_getInstallStatus"));
    auto release = reinterpret_cast<BrenkFreeStringFn>(library_.GetSymbol("brenk_freeString"));
    char* text = nullptr;
    get(&text);
    std::string status = text != nullptr ? text : "";
    release(&text);
    return status;
  }

  velmora_test::TempDir folder_{"downloaded-engine"};
  std::string engine_;
  quenta::NativeLibrary library_;
};

TEST_F(DownloadedEngineTest, RefusedManifestAddressFailsTheDownloadBeforeAnyRequest) {
  // Each row breaks one thing: the scheme of the manifest address, the scheme of the base a
  // relative manifest is joined to, a blank behind a good https scheme, and a missing scheme.
  const struct {
    const char* name;
    const char* cdn;
    const char* manifest;
  } cases[] = {
      {"plain http", "", "http://cdn.example.test/VelmoraCore/manifest.xml"},
      {"below a plain http CDN base", "http://cdn.example.test", "/VelmoraCore/manifest.xml"},
      {"blank in the address", "", "https://cdn.example.test/a b/manifest.xml"},
      {"no scheme", "", "cdn.example.test/VelmoraCore/manifest.xml"},
  };
  const std::string utilities = velmora_test::TempRoot() + "/Applications/Utilities";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_events.clear();
    EXPECT_EQ(Run(Description(c.cdn, c.manifest)), 213);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].eventKind, BRENK_EVENT_DOWNLOAD_STARTED);
    EXPECT_EQ(g_events[1].eventKind, BRENK_EVENT_DOWNLOAD_FAILED);
    EXPECT_EQ(g_events[1].errorCode, 213);
    EXPECT_NE(Status().find("refused manifest address"), std::string::npos) << Status();
    EXPECT_FALSE(velmora_test::Exists(utilities + "/Zorvo Velmora/ZVL"));
  }
}

TEST_F(DownloadedEngineTest, NoDescriptionAndNoUsableRootInstallNothing) {
  EXPECT_EQ(Run(""), 2);
  // The address below is an acceptable https one, so result 3 can come only from the missing root.
  // Neither refusal may reach the first download event.
  velmora_test::ScopedSettings missingRoot(
      [this](platform::Settings& s) { s.root = folder_.path() + "/missing"; });
  EXPECT_EQ(Run(Description("", "https://cdn.example.test/m.xml")), 3);
  EXPECT_NE(Status().find("unusable install root"), std::string::npos) << Status();
  EXPECT_TRUE(g_events.empty());
}

}  // namespace
