// The application description from the package service: its applications, sizes, manifest
// addresses and platform.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingContextTest.h"
#include "ServiceZvlApplication.h"
#include "TestHelpers.h"

namespace {

// One application element as Description writes it. Each entry of sizes becomes a package of its
// own, and the manifest address goes into the first of them.
struct App {
  std::string name;
  std::string manifestUrl;
  std::vector<std::string> sizes;  // "-": a package without a size
  std::string platform;
};

// An absent value leaves its whole element out instead of writing it empty. The size is copied as
// plain text, so a case can pass hexadecimal, negative or oversized numbers through to the parser.
std::string Package(const std::string& size, const std::string& manifestUrl) {
  std::string xml = "<package><version>2.0.1</version>";
  if (size != "-") xml += "<assetSize>" + size + "</assetSize>";
  if (!manifestUrl.empty()) xml += "<manifestUrl>" + manifestUrl + "</manifestUrl>";
  return xml + "</package>";
}

// The CDN address stands once, ahead of the applications. Applications carry version 5.1.0 and
// packages 2.0.1, so a mix-up of the two shows in the checks on version and appVersion.
std::string Description(const std::vector<App>& apps) {
  std::string xml = "<applications><cdn><secure>https://cdn.example.test</secure></cdn>";
  for (const App& app : apps) {
    xml += "<application><name>" + app.name + "</name><version>5.1.0</version><platform>" +
           app.platform + "</platform><packageSets><packageSet><packages>";
    for (size_t i = 0; i < app.sizes.size(); ++i)
      xml += Package(app.sizes[i], i == 0 ? app.manifestUrl : "");
    xml += "</packages></packageSet></packageSets></application>";
  }
  return xml + "</applications>";
}

// When result is not 0, manifestUrl and total are placeholders that the loop does not look at.
struct DescriptionCase {
  const char* what;
  std::vector<App> apps;
  int32_t result;
  const char* manifestUrl;  // expected on success
  int64_t total;            // expected on success
};

class ServiceZvlApplicationTest : public velmora_test::RecordingContextTest {};

TEST_F(ServiceZvlApplicationTest, ReadsTheSuiteOrRefusesTheDescription) {
  MakeContext();
  std::string platform;
  getPlatformName(platform);
  // Must differ from the platform the test runs on: on osx10 it becomes macarm64, on anything else
  // osx10.
  const std::string other = platform == "osx10" ? "macarm64" : "osx10";
  const App velmora{"Velmora", "", {"100"}, platform};
  // The first size is hexadecimal: 0x10 is 16, so with the second package and Velmora's own 100
  // the total is 16 + 6 + 100 = 122.
  const App vlbtx{"VLBTX", "/vlbtx/manifest.xml", {"0x10", "6"}, platform};
  // Two or three applications are accepted, one or four give 2, and faults inside an application
  // give 1. Extra raises 122 to 1122. In the overflow case both sizes fit a signed 64-bit number
  // alone, but 0x7FFFFFFFFFFFFFF0 is 15 below the maximum and 0x20 adds 32.
  const DescriptionCase cases[] = {
      {"two applications, CDN-relative manifest", {vlbtx, velmora}, 0,
       "https://cdn.example.test/vlbtx/manifest.xml", 122},
      {"full manifest address unchanged",
       {{"VLBTX", "https://files.example.test/m.xml", {"1"}, ""}, velmora}, 0,
       "https://files.example.test/m.xml", 101},
      {"another application counts for sizes only",
       {vlbtx, velmora, {"Extra", "", {"1000"}, ""}}, 0,
       "https://cdn.example.test/vlbtx/manifest.xml", 1122},
      {"one application", {velmora}, 2, "", 0},
      {"four applications", {vlbtx, velmora, velmora, velmora}, 2, "", 0},
      {"platform of another machine", {vlbtx, {"Velmora", "", {"1"}, other}}, 1, "", 0},
      {"package without a size", {{"VLBTX", "/m.xml", {"1", "-"}, ""}, velmora}, 1, "", 0},
      {"negative size", {{"VLBTX", "/m.xml", {"-5"}, ""}, velmora}, 1, "", 0},
      {"sizes overflowing together",
       {{"VLBTX", "/m.xml", {"0x7FFFFFFFFFFFFFF0"}, ""}, {"Velmora", "", {"0x20"}, platform}}, 1,
       "", 0},
      {"size beyond 64 bits", {{"VLBTX", "/m.xml", {"99999999999999999999"}, ""}, velmora}, 1,
       "", 0},
      {"no engine package", {velmora, {"Extra", "", {"1"}, ""}}, 1, "", 0},
  };
  velmora_test::TempDir dir("zvl-service");
  for (const DescriptionCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "/applications.xml";
    ASSERT_TRUE(velmora_test::WriteFile(path, Description(c.apps)));
    ServiceZvlApplication application;
    EXPECT_EQ(application.parseApplicationInfoXML(path), c.result);
    // Goes on to the next case, since a refused description has no fields to compare.
    if (c.result != 0) continue;
    EXPECT_EQ(application.manifestUrl, c.manifestUrl);
    EXPECT_EQ(application.version, "2.0.1");
    EXPECT_EQ(application.totalAssetSize, c.total);
    EXPECT_EQ(application.appVersion, "5.1.0");
    // Holds for the second case too, where VLBTX's own platform element is empty.
    EXPECT_EQ(application.platform, platform);
    // The app's element carries the CDN and the configured manifest address along.
    XMLParser xml;
    ASSERT_TRUE(xml.initWithXMLString(application.applicationXml));
    std::string secure;
    EXPECT_TRUE(xml.stringValueForXQuery("/application/cdn/secure", secure));
    EXPECT_EQ(secure, "https://cdn.example.test");
    EXPECT_TRUE(xml.nodeExistsXQuery("/application/manifestUrl"));
  }
}

TEST_F(ServiceZvlApplicationTest, LogCollectionToolManifestGoesToTheOtherProcess) {
  MakeContext();
  std::string platform;
  getPlatformName(platform);
  const App velmora{"Velmora", "", {"1"}, platform};
  const App vlbtx{"VLBTX", "/vlbtx.xml", {"1"}, platform};
  velmora_test::TempDir dir("zvl-service");
  const std::string path = dir.path() + "/applications.xml";
  struct {
    const char* what;
    App hrv;
    // Drives all three expectations below: the number of messages, the address sent and the final
    // state of the feature.
    const char* sent;  // null: nothing sent and the feature switched off
  } cases[] = {{"manifest present", {"VLHRV", "/hrv.xml", {"1"}, ""}, "https://cdn.example.test/hrv.xml"},
               {"manifest absent", {"VLHRV", "", {"1"}, ""}, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the message from the first case would still be counted in the second, which
    // expects none.
    factory_->messageGateway->recorder.clear();
    // Switched on before each parse, so that finding it off afterwards is the parse's doing.
    context_->featuresData->hrvEnabled = true;
    ASSERT_TRUE(velmora_test::WriteFile(path, Description({vlbtx, velmora, c.hrv})));
    ServiceZvlApplication application;
    // A missing manifest for this application costs the feature but not the description: the
    // result is 0 in both cases.
    EXPECT_EQ(application.parseApplicationInfoXML(path), 0);
    EXPECT_EQ(factory_->messageGateway->recorder.count("sendFeaturesData"), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(factory_->messageGateway->recorder.calls().back().args.at(0), c.sent);
    }
    EXPECT_EQ(context_->featuresData->hrvEnabled.load(), c.sent != nullptr);
  }
}

}  // namespace
