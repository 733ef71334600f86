// The product catalogue fetched over loopback from the services stand-in: the request, the
// versions and the builds that apply to the machine, the custom entries, and every way a fetch
// fails. One script serves a catalogue per product code and platform list.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "OSInfo.h"
#include "RecordingContextFactory.h"
#include "ServiceProcess.h"
#include "ServiceProductsData.h"
#include "StringUtils.h"
#include "TestHelpers.h"
#include "WaitUntil.h"
#include "WorkflowManager.h"

namespace {

using velmora_test::CapturingTarget;
using velmora_test::Journal;
using velmora_test::ReadRecords;
using velmora_test::RecordingContextFactory;
using velmora_test::ScopedSettings;

const char kServicePath[] = "/core/v5/products/all";
const char kArmPlatforms[] = "macarm64,macuniversal,osx10-64,osx10";
const char kX64Platforms[] = "macuniversal,osx10-64,osx10";
const char kHostileVersion[] = "1.0' or '1'='1";
// Above the 16 MiB a catalogue may have, and XML all the same.
const size_t kHugeBytes = 17u * 1024u * 1024u;

std::string Fixture(const std::string& name) {
  return std::string(CATALOGUE_FIXTURES_DIR) + "/" + name;
}

// A one-version catalogue whose version tells which route answered.
std::string Marker(const std::string& version) {
  return "<channels><channel><products><product version=\"" + version +
         "\"><platforms><platform id=\"OSX10\"/></platforms></product></products></channel>"
         "</channels>";
}

// The script's routes: first match answers, so the catch-all comes last.
struct CatalogueRoute {
  const char* sapCode;   // null: any
  const char* platform;  // null: any
  std::string bodyFile;  // empty: body
  std::string body;
  int status;
  int delayMs = 0;  // before the answer
};

Json::Value RouteJson(const CatalogueRoute& route) {
  Json::Value json;
  json["path"] = kServicePath;
  json["method"] = "GET";
  if (route.sapCode != nullptr) json["query"]["sapCode"] = route.sapCode;
  if (route.platform != nullptr) json["query"]["platform"] = route.platform;
  if (!route.bodyFile.empty()) {
    json["bodyFile"] = route.bodyFile;
  } else {
    json["body"] = route.body;
  }
  json["status"] = route.status;
  json["contentType"] = "application/xml";
  if (route.delayMs > 0) json["delayMs"] = route.delayMs;
  return json;
}

class CatalogueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteDir_ = new velmora_test::TempDir("catalogue-suite");
    // Small comments: a parser takes them where one huge text node would be refused anyway.
    const std::string head = Marker("1.0").substr(0, Marker("1.0").size() - 11);
    const std::string comment = "<!--" + std::string(1016, 'x') + "-->\n";
    std::string huge = head;
    while (huge.size() + comment.size() + 11 <= kHugeBytes) huge += comment;
    huge.append(kHugeBytes - huge.size() - 11, ' ');
    huge += "</channels>";
    ASSERT_TRUE(velmora_test::WriteFile(HugePath(), huge));
  }
  static void TearDownTestSuite() {
    delete suiteDir_;
    suiteDir_ = nullptr;
  }
  static std::string HugePath() { return suiteDir_->path() + "/huge.xml"; }

  void SetUp() override {
    settings_.Change([](platform::Settings& settings) {
      settings.allowLoopbackHttp = true;
      settings.architecture = "x86_64";
    });
    quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture_);
    work_ = std::make_unique<velmora_test::TempDir>("catalogue-" + velmora_test::CurrentTestName());
  }

  void TearDown() override {
    data_.reset();
    service_.Stop();
    ApplicationContext::destroyInstance();
    quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_);
  }

  std::vector<CatalogueRoute> Routes() const {
    return {
        {"REQ", kArmPlatforms, "", Marker("1.0"), 200},
        {"REQ", kX64Platforms, "", Marker("2.0"), 200},
        {"REQ", "osx10", "", Marker("3.0"), 200},
        {"SORT", nullptr, Fixture("versions.xml"), "", 200},
        {"PLAT", nullptr, Fixture("platforms.xml"), "", 200},
        {"FREN", nullptr, Fixture("french.xml"), "", 200},
        {"DSBL", nullptr, Fixture("disabled.xml"), "", 200},
        {"TRNS", nullptr, Fixture("translation.xml"), "", 200},
        {"NONE", nullptr, Fixture("unsupported.xml"), "", 200},
        {"EMPT", nullptr, Fixture("no-versions.xml"), "", 200},
        {"E500", nullptr, Fixture("error-page.xml"), "", 500},
        {"E404", nullptr, Fixture("error-page.xml"), "", 404},
        {"JUNK", nullptr, "", "catalogue unavailable", 200},
        {"BLNK", nullptr, "", "", 200},
        // Takes the request and never answers within any test.
        {"HANG", nullptr, "", Marker("1.0"), 200, 3600000},
        {"HUGE", nullptr, HugePath(), "", 200},
        {nullptr, nullptr, "", Marker("7.0"), 200},
    };
  }

  // The stand-in with the routes (and the proxy, when given).
  // The oversized catalogue only where a test asks for it: the stand-in reads every body at
  // start, which for 17 MiB takes long under the sanitizers.
  void Serve(const Json::Value& proxy = Json::Value(), bool withHuge = false) {
    // A failed fetch can be repeated: the second answer is the catalogue.
    Json::Value retry;
    retry["path"] = kServicePath;
    retry["query"]["sapCode"] = "RTRY";
    retry["replies"].append(RouteJson({nullptr, nullptr, Fixture("error-page.xml"), "", 500}));
    retry["replies"].append(RouteJson({nullptr, nullptr, Fixture("versions.xml"), "", 200}));
    for (const char* key : {"path", "method", "query"}) {
      for (auto& reply : retry["replies"]) reply.removeMember(key);
    }
    Json::Value script;
    for (const auto& route : Routes()) {
      if (!withHuge && route.sapCode != nullptr && std::string(route.sapCode) == "HUGE") continue;
      if (route.sapCode == nullptr) script["routes"].append(retry);  // before the catch-all
      script["routes"].append(RouteJson(route));
    }
    if (!proxy.isNull()) script["proxy"] = proxy;
    const std::string path = work_->path() + "/script.json";
    ASSERT_TRUE(velmora_test::WriteFile(path, Json::writeString(Json::StreamWriterBuilder(), script)));
    std::string error;
    ASSERT_TRUE(service_.Start(SERVICES_PATH,
                               {"--script", path, "--record", RecordPath(), "--exit-on-stdin-eof"},
                               &error, withHuge ? 60000 : 5000))
        << error;
  }

  // A context for the architecture and locale, pointed at the stand-in (or the port given).
  ApplicationContext* Make(const std::string& architecture = "x86_64",
                           const std::string& locale = "en_US", int port = 0) {
    data_.reset();
    ApplicationContext::destroyInstance();
    settings_.Change([&architecture](platform::Settings& settings) {
      settings.architecture = architecture;
    });
    ApplicationContext::Setup setup;
    setup.factory = std::make_unique<RecordingContextFactory>(journal_);
    setup.isAdmin = true;
    ApplicationContext::configure(std::move(setup));
    context_ = ApplicationContext::getInstance();
    context_->locale = locale;
    EXPECT_TRUE(context_->configXml.initWithXmlString(
        "<config><productServiceUrl>" + ServiceUrl(port) + "</productServiceUrl></config>"));
    data_ = std::make_unique<ServiceProductsData>();
    return context_;
  }

  std::string ServiceUrl(int port = 0) const {
    return "http://127.0.0.1:" + std::to_string(port != 0 ? port : service_.port()) +
           kServicePath + "?channel=vlm";
  }

  // A loaded catalogue for the product, fetched on this thread.
  ServiceProductsData& Loaded(const std::string& sapCode, const std::string& architecture = "x86_64",
                              const std::string& locale = "en_US") {
    Make(architecture, locale);
    EXPECT_TRUE(data_->getProductsData(sapCode, false)) << sapCode;
    EXPECT_EQ(data_->fetchState.load(), 0) << sapCode;
    Mark();
    return *data_;
  }

  void Mark() { mark_ = capture_.Lines().size(); }
  bool Logged(uint64_t level, const std::string& message) const {
    const auto lines = capture_.Lines();
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, lines.size())),
                       lines.end(), [&](const velmora_test::LogLine& line) {
                         return line.level == level && line.message == message;
                       });
  }
  bool AnyMessageStartsWith(uint64_t level, const std::string& prefix) const {
    const auto lines = capture_.Lines();
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, lines.size())),
                       lines.end(), [&](const velmora_test::LogLine& line) {
                         return line.level == level && line.message.compare(0, prefix.size(), prefix) == 0;
                       });
  }

  std::string RecordPath() const { return work_->path() + "/requests.jsonl"; }
  std::vector<Json::Value> Records() const { return ReadRecords(RecordPath()); }

  static velmora_test::TempDir* suiteDir_;
  ScopedSettings settings_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  ApplicationContext* context_ = nullptr;
  std::unique_ptr<ServiceProductsData> data_;
  CapturingTarget capture_{"YRTB_Logs"};
  size_t mark_ = 0;
  std::unique_ptr<velmora_test::TempDir> work_;
  velmora_test::ServiceProcess service_;
};

velmora_test::TempDir* CatalogueTest::suiteDir_ = nullptr;

// A request header as the service received it; names are case-insensitive.
std::string Header(const Json::Value& record, const std::string& name) {
  const Json::Value& headers = record["headers"];
  for (const auto& key : headers.getMemberNames())
    if (quenta::ToLowerCopy(key) == quenta::ToLowerCopy(name)) return headers[key].asString();
  return "<absent>";
}

TEST_F(CatalogueTest, RequestNamesThePlatformsOfTheMachineAndTheProduct) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const struct {
    const char* architecture;
    bool unknownArchitecture;  // the context knows neither arm64 nor x86_64
    const char* sapCode;
    const char* query;
    const char* servedVersion;  // tells which route answered
  } cases[] = {
      {"arm64", false, "REQ",
       "channel=vlm&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps=true"
       "&_type=xml&productType=Desktop&payload=true&sapCode=REQ",
       "1.0"},
      {"x86_64", false, "REQ",
       "channel=vlm&platform=macuniversal,osx10-64,osx10&_type=xml&productType=Desktop"
       "&payload=true&sapCode=REQ",
       "2.0"},
      {"x86_64", true, "REQ",
       "channel=vlm&platform=osx10&_type=xml&productType=Desktop&payload=true&sapCode=REQ", "3.0"},
      {"x86_64", false, "",
       "channel=vlm&platform=macuniversal,osx10-64,osx10&_type=xml&productType=Desktop"
       "&payload=true",
       "7.0"},
  };
  for (const auto& c : cases) {
    const std::string why = std::string(c.architecture) + " " + c.sapCode + " " + c.query;
    Make(c.architecture);
    if (c.unknownArchitecture) context_->osArchitecture = quenta::kOSArchX86;
    const size_t before = Records().size();
    EXPECT_TRUE(data_->getProductsData(c.sapCode, false)) << why;
    EXPECT_EQ(data_->getProductsDataURL(), ServiceUrl().substr(0, ServiceUrl().find('?') + 1) + c.query)
        << why;
    const auto records = Records();
    ASSERT_EQ(records.size(), before + 1) << why;
    const Json::Value& sent = records.back();
    EXPECT_EQ(sent["method"].asString(), "GET") << why;
    EXPECT_EQ(sent["path"].asString(), kServicePath) << why;
    EXPECT_EQ(sent["query"].asString(), c.query) << why;
    EXPECT_EQ(Header(sent, "x-zorvo-app-id"), "VelmoraInstaller") << why;
    EXPECT_EQ(Header(sent, "Accept"), "application/xml") << why;
    EXPECT_EQ(data_->getProductVersions(), std::vector<std::string>{c.servedVersion}) << why;
  }
}

TEST_F(CatalogueTest, ProxyCredentialsOfTheContextAnswerTheProxy) {
  Json::Value proxy;
  proxy["user"] = "proxy-user";
  proxy["password"] = "proxy-pass";
  ASSERT_NO_FATAL_FAILURE(Serve(proxy));
  const int port = service_.port();
  settings_.Change([port](platform::Settings& settings) {
    settings.proxy.host = "127.0.0.1";
    settings.proxy.port = port;
    settings.proxy.kind = "http";
  });
  Make();
  context_->proxyUser = "proxy-user";
  context_->proxyPassword = "proxy-pass";
  EXPECT_TRUE(data_->getProductsData("SORT", false));
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);  // challenged, then answered
  EXPECT_TRUE(records[1]["proxyForm"].asBool());
  EXPECT_EQ(Header(records[1], "Proxy-Authorization"), "Basic cHJveHktdXNlcjpwcm94eS1wYXNz");
}

TEST_F(CatalogueTest, VersionsComeHighestFirstAndOnlyAsDottedNumbers) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  Make();
  ASSERT_TRUE(data_->getProductsData("SORT", false));
  EXPECT_EQ(data_->getProductVersions(), (std::vector<std::string>{"10.0", "9.1.2", "9.1"}));
  EXPECT_TRUE(Logged(40, "Leaving out catalogue version \"1.0' or '1'='1\": not a dotted version"));
  EXPECT_TRUE(Logged(20, "Product Versions Count is: 3"));
  EXPECT_EQ(data_->getLatestVersion(), "10.0");
  EXPECT_TRUE(Logged(20, "Latest version for the product is 10.0"));
}

TEST_F(CatalogueTest, DottedVersionsAreTheOnlyVersions) {
  const struct {
    std::string text;
    bool dotted;
  } cases[] = {
      {"10", true},          {"10.0", true},         {"1.2.3.4.5", true},
      {"1.2.3.4.5.6", false}, {"", false},           {"10.", false},
      {".10", false},        {"1..2", false},        {"10.0 ", false},
      {"-1", false},         {"1.0a", false},        {kHostileVersion, false},
      {"10.0]", false},      {std::string(64, '1'), true}, {std::string(65, '1'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ServiceProductsData::isDottedVersion(c.text), c.dotted) << c.text;
}

TEST_F(CatalogueTest, EntriesOfAVersionAndItsBuild) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ServiceProductsData& data = Loaded("SORT");
  const struct {
    const char* version;
    const char* script;
    const char* range;  // empty: none
  } cases[] = {
      {"10.0", "checkTen();", "10.15-"},
      {"9.1.2", "", "10.14-"},
      {"9.1", "", "10.13-"},
      {"", "checkTen();", "10.15-"},  // the latest
      {"8.0", "", ""},                // not in the catalogue
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data.getCompatibilityCheckScript(c.version), c.script) << c.version;
    std::vector<std::string> ranges = {"kept"};
    EXPECT_EQ(data.getOSCompatibilityRange(c.version, ranges), *c.range != '\0') << c.version;
    std::vector<std::string> expected = {"kept"};
    if (*c.range != '\0') expected.push_back(c.range);
    EXPECT_EQ(ranges, expected) << c.version;
  }
  EXPECT_EQ(data.getSystemRequirementURL(), "https://help.zorvo.example/lumen/10/requirements");
  std::string bundleId;
  EXPECT_TRUE(data.getBundleIdForVersion(bundleId));
  EXPECT_EQ(bundleId, "com.zorvo.lumen.10");  // the first build in document order
  // Keys are the known ones only.
  EXPECT_EQ(data.getCustomEntryValue("systemRequirementURL", "9.1.2", false),
            "https://help.zorvo.example/lumen/9/requirements");
  for (bool platformLevel : {false, true}) {
    Mark();
    EXPECT_EQ(data.getCustomEntryValue("releaseNotes", "10.0", platformLevel), "");
    EXPECT_TRUE(Logged(40, "Refusing a query for the unknown custom entry releaseNotes"));
  }
}

TEST_F(CatalogueTest, VersionsOfAnotherFormAreNeverQueried) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ServiceProductsData& data = Loaded("SORT");
  // Run as a query, the quoted version would match every product.
  for (const std::string& version : {std::string(kHostileVersion), std::string("10.0]"),
                                    std::string("1.0\" or \"1\"=\"1"), std::string(65, '1')}) {
    Mark();
    EXPECT_FALSE(data.checkVersionApplicable(version)) << version;
    EXPECT_EQ(data.getCompatibilityCheckScript(version), "") << version;
    std::vector<std::string> ranges;
    EXPECT_FALSE(data.getOSCompatibilityRange(version, ranges)) << version;
    XMLNodeList nodes = nullptr;
    EXPECT_EQ(data.isPlatformsKeyNodeListType("/platform", nodes, version), 0) << version;
    EXPECT_FALSE(data.hasFrenchBuild(version)) << version;
    EXPECT_TRUE(AnyMessageStartsWith(40, "Refusing a catalogue query for version")) << version;
  }
  // Only element names below the platforms element.
  XMLNodeList nodes = nullptr;
  EXPECT_EQ(data.isPlatformsKeyNodeListType("/platform", nodes, "10.0"), 2);
  EXPECT_EQ(data.isPlatformsKeyNodeListType("/platform[@id='osx10' or 1=1]", nodes, "10.0"), 0);
  EXPECT_EQ(data.isPlatformsKeyNodeListType("/../../product", nodes, "10.0"), 0);
}

TEST_F(CatalogueTest, PlatformPriorityListDecidesTheBuild) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const struct {
    const char* architecture;
    const char* version;
    const char* platformId;  // empty: not applicable
    const char* range;
  } cases[] = {
      // MACUNIVERSAL comes first in the list, though MACARM64 comes first in the document.
      {"arm64", "3.0", "MACUNIVERSAL", "10.15-"},
      {"arm64", "2.0", "macarm64", "12.0-"},  // any letter case
      {"arm64", "1.0", "", ""},
      {"x86_64", "3.0", "MACUNIVERSAL", "10.15-"},
      {"x86_64", "2.0", "", ""},
      {"x86_64", "1.0", "", ""},
  };
  for (const auto& c : cases) {
    const std::string why = std::string(c.architecture) + " " + c.version;
    ServiceProductsData& data = Loaded("PLAT", c.architecture);
    XMLNode node = nullptr;
    const bool applicable = *c.platformId != '\0';
    EXPECT_EQ(data.getApplicablePlatformNode(c.version, node), applicable) << why;
    EXPECT_EQ(data.checkVersionApplicable(c.version), applicable) << why;
    std::vector<std::string> ranges;
    data.getOSCompatibilityRange(c.version, ranges);
    if (applicable) {
      ASSERT_NE(node, nullptr) << why;
      EXPECT_EQ(data.catalogue.getAttributeMapFromNode(node)["id"], c.platformId) << why;
      EXPECT_EQ(ranges, std::vector<std::string>{c.range}) << why;
    } else {
      EXPECT_TRUE(ranges.empty()) << why;
      EXPECT_TRUE(Logged(40, std::string("Inside getApplicablePlatformNode, no Supported "
                                         "platformID present for version ") +
                                 c.version))
          << why;
    }
  }
}

TEST_F(CatalogueTest, FrenchUsersNeedAFrenchOrMultiLanguageBuild) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const struct {
    const char* locale;
    const char* latest;
  } cases[] = {{"fr_FR", "2.0"}, {"en_US", "3.0"}, {"fr_CA", "3.0"}, {"fr", "3.0"}, {"fr_fr", "3.0"}};
  for (const auto& c : cases) {
    ServiceProductsData& data = Loaded("FREN", "x86_64", c.locale);
    EXPECT_EQ(data.getLatestVersion(), c.latest) << c.locale;
    EXPECT_TRUE(data.checkVersionApplicable("2.0")) << c.locale;  // "mul"
    EXPECT_TRUE(data.checkVersionApplicable("1.0")) << c.locale;  // "fr_FR"
    const bool french = std::string(c.locale) == "fr_FR";
    EXPECT_EQ(data.checkVersionApplicable("3.0"), !french) << c.locale;  // "en_US" only
    EXPECT_EQ(Logged(20, "French build unavailable for product Version 3.0 : . So skipping this "
                         "version"),
              french)
        << c.locale;
  }
}

TEST_F(CatalogueTest, DisabledVersionsAreSkipped) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ServiceProductsData& data = Loaded("DSBL");
  EXPECT_EQ(data.getLatestVersion(), "2.0");
  const struct {
    const char* version;
    bool disabled;
    bool logged;
  } cases[] = {
      {"4.0", true, false},  // "TRUE" for the whole version: skipped silently
      {"3.0", true, true},   // for its build only
      {"2.0", false, false},
  };
  for (const auto& c : cases) {
    Mark();
    EXPECT_EQ(data.isVersionDisabled(c.version), c.disabled) << c.version;
    EXPECT_EQ(data.checkVersionApplicable(c.version), !c.disabled) << c.version;
    EXPECT_EQ(Logged(20, std::string("Product Version ") + c.version +
                             " Disabled. So skipping this version."),
              c.logged)
        << c.version;
  }
}

TEST_F(CatalogueTest, TranslationModeOnlyOnArm64) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const struct {
    const char* architecture;
    bool enabled;
  } cases[] = {{"arm64", true}, {"x86_64", false}};
  for (const auto& c : cases) {
    ServiceProductsData& data = Loaded("TRNS", c.architecture);
    EXPECT_EQ(data.isTranslationModeEnabled(), c.enabled) << c.architecture;
  }
}

TEST_F(CatalogueTest, NoApplicableVersionLeavesTheLatestAtZero) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ServiceProductsData& data = Loaded("NONE");
  for (int call = 0; call < 2; ++call) {  // the search is repeated
    Mark();
    EXPECT_EQ(data.getLatestVersion(), "0.0");
    EXPECT_TRUE(Logged(20, "Latest version for the product is 0.0"));
  }
  EXPECT_TRUE(data.waitForProductsData());  // versions are listed
  std::string bundleId = "kept";
  EXPECT_FALSE(data.getBundleIdForVersion(bundleId));
  EXPECT_EQ(bundleId, "kept");
  EXPECT_EQ(data.getSystemRequirementURL(), "");
}

TEST_F(CatalogueTest, FetchOutcomes) {
  ASSERT_NO_FATAL_FAILURE(Serve(Json::Value(), true));
  const struct {
    const char* sapCode;
    bool loaded;
    bool goOn;  // waitForProductsData
    const char* logPrefix;  // at level 40; null: none
  } cases[] = {
      {"SORT", true, true, nullptr},
      {"EMPT", true, false, nullptr},  // loaded, but no version: the product does not fit
      // An error page is a failed fetch, XML or not: the install goes on.
      {"E500", false, true, "Products data request answered with HTTP status 500"},
      {"E404", false, true, "Products data request answered with HTTP status 404"},
      {"JUNK", false, true, "failed in to init products data with XML Parser"},
      {"BLNK", false, true, "Could not get ProductSpecific data since it is empty"},
      {"HUGE", false, true, "Products data of 17825792 bytes is larger than"},
  };
  for (const auto& c : cases) {
    Make();
    Mark();
    EXPECT_EQ(data_->getProductsData(c.sapCode, false), c.loaded) << c.sapCode;
    EXPECT_EQ(data_->fetchState.load(), c.loaded ? 0 : 1) << c.sapCode;
    EXPECT_EQ(data_->waitForProductsData(), c.goOn) << c.sapCode;
    EXPECT_TRUE(Logged(30, "Getting Products Data")) << c.sapCode;
    if (c.logPrefix != nullptr) {
      EXPECT_TRUE(AnyMessageStartsWith(40, c.logPrefix)) << c.sapCode;
    }
    if (!c.loaded) {
      EXPECT_TRUE(data_->getProductVersions().empty()) << c.sapCode;
    }
  }
}

TEST_F(CatalogueTest, UnreachableServiceIsAFailedFetch) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const int port = service_.port();
  service_.Stop();
  Make("x86_64", "en_US", port);  // nobody listens there now
  EXPECT_FALSE(data_->getProductsData("SORT", false));
  EXPECT_EQ(data_->fetchState.load(), 1);
  EXPECT_TRUE(Logged(40, "Could not get ProductSpecific data since it is empty"));
  EXPECT_TRUE(data_->waitForProductsData());
}

TEST_F(CatalogueTest, FailedFetchCanBeRepeatedAndALoadedOneIsKept) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  Make();
  EXPECT_FALSE(data_->getProductsData("RTRY", false));
  EXPECT_EQ(data_->fetchState.load(), 1);
  EXPECT_TRUE(data_->getProductsData("RTRY", false));
  EXPECT_EQ(data_->fetchState.load(), 0);
  EXPECT_TRUE(data_->getProductsData("RTRY", true));  // loaded: nothing more is asked
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_EQ(data_->getLatestVersion(), "10.0");
}

TEST_F(CatalogueTest, FetchOnAThreadOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  Make();
  ASSERT_TRUE(data_->getProductsData("SORT", true));
  EXPECT_TRUE(data_->waitForProductsData());
  EXPECT_EQ(data_->getProductVersions().size(), 3u);

  // Readers wait for a running fetch by themselves.
  Make();
  ASSERT_TRUE(data_->getProductsData("SORT", true));
  EXPECT_EQ(data_->getCompatibilityCheckScript("10.0"), "checkTen();");

  // A repeated fetch after a failed one is waited for as well.
  Make();
  ASSERT_FALSE(data_->getProductsData("E500", false));
  ASSERT_TRUE(data_->getProductsData("SORT", true));
  EXPECT_TRUE(data_->waitForProductsData());
  EXPECT_EQ(data_->fetchState.load(), 0);

  // A second start waits for the first fetch, then asks again; going away ends and joins the
  // last one (a fetch still running is cancelled, see below).
  Make();
  ASSERT_TRUE(data_->getProductsData("E500", true));
  ASSERT_TRUE(data_->getProductsData("SORT", true));
  EXPECT_TRUE(velmora_test::WaitUntil([this] { return Records().size() >= 6; }, 20000));
  data_.reset();
  EXPECT_EQ(Records().size(), 6u);
}

// A service that takes the request and never answers: going away, or a cancel while the
// workflow waits, ends the fetch at once instead of at its limit; the waiter goes on as after a
// failed fetch, and nothing more is asked.
TEST_F(CatalogueTest, ShutDownCancelsAFetchThatNeverAnswers) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  constexpr auto kBound = std::chrono::seconds(20);  // the fetch's own limit is 60 s
  const auto asked = [this](size_t count) {
    return velmora_test::WaitUntil([&] { return Records().size() >= count; }, 20000);
  };

  Make();
  ASSERT_TRUE(data_->getProductsData("HANG", true));
  ASSERT_TRUE(asked(1));
  auto began = std::chrono::steady_clock::now();
  data_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, kBound);

  Make();
  ASSERT_TRUE(data_->getProductsData("HANG", true));
  ASSERT_TRUE(asked(2));
  auto waiting = std::async(std::launch::async, [this] { return data_->waitForProductsData(); });
  began = std::chrono::steady_clock::now();
  data_->cancel();
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kBound);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(data_->fetchState.load(), 1);
  EXPECT_FALSE(data_->getProductsData("SORT", false));
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(CatalogueTest, NothingLoadedAnswersEmpty) {
  Make("x86_64", "en_US", 1);
  Mark();
  EXPECT_TRUE(data_->getProductVersions().empty());
  EXPECT_EQ(data_->getLatestVersion(), "0.0");
  XMLNodeList nodes = nullptr;
  EXPECT_EQ(data_->isPlatformsKeyNodeListType("/platform", nodes, "1.0"), 0);
  EXPECT_TRUE(Logged(50, "Inside isPlatformsKeyNodeListType, productDataXMLParser init failed "));
  EXPECT_EQ(data_->getCustomEntryValue("systemRequirementURL", "1.0", false), "");
  EXPECT_FALSE(data_->isTranslationModeEnabled());
  EXPECT_TRUE(data_->waitForProductsData());  // no fetch ran: the install goes on
}

// The workflow's platform check with the real catalogue in the context.
class RealCatalogueFactory : public RecordingContextFactory {
 public:
  using RecordingContextFactory::RecordingContextFactory;
  std::unique_ptr<ProductsData> createProductsData() override {
    return std::make_unique<ServiceProductsData>();
  }
};

TEST_F(CatalogueTest, PlatformCheckOfTheWorkflowGoesOnUnlessNoVersionIsListed) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  namespace WS = WorkflowState;
  const struct {
    const char* sapCode;
    const char* architecture;
    int32_t next;
    bool error405;
  } cases[] = {
      {"SORT", "x86_64", WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS, false},
      {"E500", "x86_64", WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS, false},  // a failed fetch
      {"EMPT", "x86_64", WS::SHOW_WELCOME_SCREEN, true},
      // The translated build is confirmed first: the state waits for the answer.
      {"TRNS", "arm64", WS::CHECK_FOR_PLATFORM_COMPATIBILITY, false},
  };
  for (const auto& c : cases) {
    data_.reset();
    ApplicationContext::destroyInstance();
    settings_.Change([&c](platform::Settings& settings) { settings.architecture = c.architecture; });
    auto factory = std::make_unique<RealCatalogueFactory>(journal_);
    RealCatalogueFactory* recording = factory.get();
    ApplicationContext::Setup setup;
    setup.factory = std::move(factory);
    setup.isAdmin = true;
    ApplicationContext::configure(std::move(setup));
    context_ = ApplicationContext::getInstance();
    ASSERT_TRUE(context_->initialize(0, nullptr)) << c.sapCode;
    context_->configXml.setValue("sapCode", c.sapCode);
    context_->configXml.setValue("productServiceUrl", ServiceUrl());
    WorkflowManager& workflow = *context_->workflowManager;
    workflow.setCurrentState(WS::CHECK_FOR_PLATFORM_COMPATIBILITY);
    ::testing::internal::CaptureStdout();
    workflow.workflowStep();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(workflow.currentState(), c.next) << c.sapCode;
    ASSERT_NE(recording->productInstallManager, nullptr);
    bool reported405 = false;
    for (const auto& call : recording->productInstallManager->recorder.calls())
      reported405 = reported405 || call == seams::RecordedCall{"getProductErrorKey", {"405", ""}};
    EXPECT_EQ(reported405, c.error405) << c.sapCode;
    EXPECT_NE(Records().back()["query"].asString().find("&sapCode=" + std::string(c.sapCode)),
              std::string::npos)
        << c.sapCode;
  }
}

// The installer's shut-down while its workflow waits for a catalogue that never comes: the
// context cancels the fetch before it waits for the workflow's thread.
TEST_F(CatalogueTest, ContextShutDownWhileTheWorkflowWaitsForTheCatalogue) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  data_.reset();
  ApplicationContext::destroyInstance();
  ApplicationContext::Setup setup;
  setup.factory = std::make_unique<RealCatalogueFactory>(journal_);
  setup.isAdmin = true;
  ApplicationContext::configure(std::move(setup));
  context_ = ApplicationContext::getInstance();
  ASSERT_TRUE(context_->initialize(0, nullptr));
  context_->configXml.setValue("sapCode", "HANG");
  context_->configXml.setValue("productServiceUrl", ServiceUrl());
  WorkflowManager& workflow = *context_->workflowManager;
  // The run goes straight from its first state to the platform check.
  workflow.setHandler(WorkflowState::ACQUIRE_LOCKS, [&workflow] {
    workflow.setCurrentState(WorkflowState::CHECK_FOR_PLATFORM_COMPATIBILITY);
  });
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(workflow.StartWorkflow());
  const bool asked =
      velmora_test::WaitUntil([this] { return Records().size() >= 1; }, 20000);
  const auto began = std::chrono::steady_clock::now();
  ApplicationContext::destroyInstance();
  const auto took = std::chrono::steady_clock::now() - began;
  ::testing::internal::GetCapturedStdout();
  context_ = nullptr;
  ASSERT_TRUE(asked);
  EXPECT_LT(took, std::chrono::seconds(20))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(Records().size(), 1u);
}

}  // namespace
