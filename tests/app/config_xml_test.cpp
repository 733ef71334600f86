/*
 * Exercises how ConfigXml merges values from an XML text, an embedded JSON description, single
 * properties and an environment option into one set of keys, and how its getters turn those keys
 * into addresses, flags, sizes and identifiers. Tests in the fixture feed sources in that order,
 * then compare getter results and captured log lines. Log output goes through Record into the
 * global g_lines, which SetUp empties, so a test that loops over cases clears it again where an
 * older line could satisfy a check. Platform settings are swapped through ScopedSettings objects,
 * which must stay in scope while a getter that depends on them is called. The URL acceptance and
 * same-origin helpers are also driven directly from tables.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ConfigXml.h"
#include "TestHelpers.h"
#include "foundation/ServiceUrl.h"
#include "foundation/StringUtils.h"

namespace {

// Holds one log call after its format string has been expanded, so tests compare finished text.
// The two unnamed pointer arguments of Record are not kept.
struct Line {
  uint64_t level;
  std::string module;
  std::string tag;
  std::string message;
};

// Global because Record receives no context argument and has no other place to leave its results.
// Lines pile up across every ConfigXml object that uses Record, so counts and emptiness checks
// depend on when it was last cleared.
std::vector<Line> g_lines;

// The attribute lets the compiler check callers' arguments against the format: parameter 6 is the
// format string and 7 the first variadic one. It sits on a separate declaration because GCC
// rejects an attribute in this position on a definition.
int64_t Record(uint64_t level, const char* module, const char* tag, const char*, const char*,
               const char* format, ...) __attribute__((format(printf, 6, 7)));
int64_t Record(uint64_t level, const char* module, const char* tag, const char*, const char*,
               const char* format, ...) {
  // vsnprintf cuts the message at 4095 characters plus the terminator. A longer message would be
  // stored shortened, and an exact comparison in Logged would then fail.
  char buffer[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  // Storing copies the text into std::string members, so the entry stays valid after buffer goes
  // out of scope. Building a std::string from a null pointer is undefined, so module and tag must
  // be non-null.
  g_lines.push_back({level, module, tag, buffer});
  return 0;
}

// GoogleTest builds a new fixture object for each test, so config starts empty every time. Only
// the global g_lines outlives a test, which is why SetUp clears it.
class ConfigXmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    config.setLogCallback(Record);
    // Pins the machine type to x64 so that results such as the platform priority do not depend on
    // the host running the tests. The silent and stub facts keep their defaults here; tests that
    // need them assign them and call setRunFacts again.
    facts.isArm64 = [] { return false; };
    facts.isX64 = [] { return true; };
    config.setRunFacts(facts);
  }

  // Requires the whole message to be equal, so use it only where the full text is known.
  // LoggedContaining is the looser form.
  bool Logged(uint64_t level, const std::string& message) const {
    for (const Line& line : g_lines) {
      if (line.level == level && line.message == message) return true;
    }
    return false;
  }
  // Accepts the text anywhere in the message, for lines whose remaining wording the test does not
  // want to fix. The level must still match exactly.
  bool LoggedContaining(uint64_t level, const std::string& text) const {
    for (const Line& line : g_lines) {
      if (line.level == level && line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ConfigXml config;
  ConfigXml::RunFacts facts;
};

// Puts the body in unescaped, so callers must pass well-formed markup. The root name itself
// carries no meaning, as FirstOfTwoEqualElementsWins shows with another root.
std::string Xml(const std::string& body) { return "<config>" + body + "</config>"; }

// Appended to the release base, whereas the package and product paths below are appended to the
// CDN base. Mixing up the bases would make the address tests fail in each environment.
const char kFeaturePath[] = "/zorvo-kwz-external/core/v3/features";
const char kPackagePath[] = "/core/v1/applications";
const char kProductPath[] =
    "/core/v5/products/all?channel=vlm&channel=sti&channel=services&channel=mobileApps";

// ---- Environments and built-in addresses ----

struct EnvironmentCase {
  // Null means setEnvironment is not called at all, which is a different case from calling it with
  // an empty string, though both must select the production addresses.
  const char* value;
  bool stage;
  bool qe;
  // Expected from getServiceBaseUrl(true); releaseBase is what the same call gives for false.
  const char* cdnBase;
  const char* releaseBase;
};

// The value is matched as a whole and without regard to case: "Stg" selects the stage hosts, while
// "stage " with its trailing blank and "staging" fall through to production. An unknown value is
// therefore no error, it just behaves like no environment.
TEST_F(ConfigXmlTest, EveryEnvironmentValueSelectsItsAddresses) {
  const char* stageCdn = "https://cdn-stage.velmora-services.invalid";
  const char* stageRel = "https://prerelease-stage.velmora-services.invalid";
  const char* qeCdn = "https://cdn-qe.velmora-services.invalid";
  const char* qeRel = "https://prerelease-qe.velmora-services.invalid";
  const char* prodCdn = "https://cdn.velmora-services.invalid";
  const char* prodRel = "https://release.velmora-services.invalid";
  const EnvironmentCase cases[] = {
      {nullptr, false, false, prodCdn, prodRel},  {"", false, false, prodCdn, prodRel},
      {"STG", true, false, stageCdn, stageRel},   {"stg", true, false, stageCdn, stageRel},
      {"Stg", true, false, stageCdn, stageRel},   {"STAGE", true, false, stageCdn, stageRel},
      {"stage", true, false, stageCdn, stageRel}, {"TEST", true, false, stageCdn, stageRel},
      {"test", true, false, stageCdn, stageRel},  {"QE", false, true, qeCdn, qeRel},
      {"qe", false, true, qeCdn, qeRel},          {"Qe", false, true, qeCdn, qeRel},
      {"dev", false, false, prodCdn, prodRel},    {"PROD", false, false, prodCdn, prodRel},
      {"stage ", false, false, prodCdn, prodRel}, {"staging", false, false, prodCdn, prodRel},
      {"qa", false, false, prodCdn, prodRel},
  };
  for (const EnvironmentCase& c : cases) {
    // A new object per row keeps an earlier environment from leaking into the null row, which
    // needs an object where none was ever set.
    ConfigXml local;
    local.setLogCallback(Record);
    if (c.value != nullptr) local.setEnvironment(c.value);
    SCOPED_TRACE(c.value == nullptr ? "(none)" : c.value);
    EXPECT_EQ(local.isStageEnvironment(), c.stage);
    EXPECT_EQ(local.isQEEnvironment(), c.qe);
    // The text is upper-cased even when it selects nothing: "dev" reads back as "DEV" although the
    // addresses are the production ones.
    EXPECT_EQ(local.getEnvironment(), quenta::ToUpperCopy(c.value == nullptr ? "" : c.value));
    EXPECT_EQ(local.getServiceBaseUrl(true), c.cdnBase);
    EXPECT_EQ(local.getServiceBaseUrl(false), c.releaseBase);
    EXPECT_EQ(local.getPackageServiceUrl(), std::string(c.cdnBase) + kPackagePath);
    EXPECT_EQ(local.getProductServiceUrl(), std::string(c.cdnBase) + kProductPath);
    EXPECT_EQ(local.getFeatureServiceUrl(), std::string(c.releaseBase) + kFeaturePath);
  }
}

// Describes one empty address and the sources around it. The row names the source holding the
// empty text, and expected is what the next usable source supplies.
struct EmptyAddressCase {
  const char* name;
  const char* configBody;  // inside <config>
  const char* embedded;    // the embedded description; null: none
  const char* propertyKey; // a "VantConfig.xml" property; null: none
  const char* propertyValue;
  std::map<std::string, std::string> services;
  // A pointer to member lets one loop call a different getter for each row.
  std::string (ConfigXml::*getter)() const;
  std::string expected;
  // Null only means that the log is not checked for that row; it does not claim that nothing is
  // logged.
  const char* refusedKey;  // the empty address that is logged as ignored
};

TEST_F(ConfigXmlTest, EmptyAddressCountsAsAbsentInEverySource) {
  const std::string cdn = "https://cdn.velmora-services.invalid";
  const std::string release = "https://release.velmora-services.invalid";
  const EmptyAddressCase cases[] = {
      {"config.xml, built-in address", "<productServiceUrl></productServiceUrl>", nullptr,
       nullptr, nullptr, {}, &ConfigXml::getProductServiceUrl, cdn + kProductPath,
       "productServiceUrl"},
      {"config.xml, services setting", "<featureServiceUrl></featureServiceUrl>", nullptr,
       nullptr, nullptr, {{"feature", "https://feature.example.test/f"}},
       &ConfigXml::getFeatureServiceUrl, "https://feature.example.test/f", "featureServiceUrl"},
      {"config.xml, services base", "<packageServiceUrl/>", nullptr, nullptr, nullptr,
       {{"cdnBase", "https://cdn.example.test"}}, &ConfigXml::getPackageServiceUrl,
       std::string("https://cdn.example.test") + kPackagePath, "packageServiceUrl"},
      {"embedded member over config.xml",
       "<packageServiceUrl>https://good.example.test/a</packageServiceUrl>",
       R"({"packageServiceUrl":""})", nullptr, nullptr, {}, &ConfigXml::getPackageServiceUrl,
       "https://good.example.test/a", nullptr},
      {"embedded context parameter over config.xml",
       "<productServiceUrl>https://good.example.test/p</productServiceUrl>",
       R"({"contextParams":{"productServiceUrl":""}})", nullptr, nullptr, {},
       &ConfigXml::getProductServiceUrl, "https://good.example.test/p", nullptr},
      {"embedded feature over config.xml",
       "<manifestUrl>https://good.example.test/m</manifestUrl>",
       R"({"features":[{"feature":"com.zorvo.vli.fg.static.manifestUrl","data":""}]})",
       nullptr, nullptr, {}, &ConfigXml::getManifestUrl, "https://good.example.test/m", nullptr},
      {"embedded member, built-in address", "", R"({"packageServiceUrl":""})", nullptr, nullptr,
       {}, &ConfigXml::getPackageServiceUrl, cdn + kPackagePath, nullptr},
      {"property over the embedded description", "",
       R"({"contextParams":{"featureServiceUrl":"https://fine.example.test/f"}})",
       "featureServiceUrl", "", {}, &ConfigXml::getFeatureServiceUrl,
       "https://fine.example.test/f", "featureServiceUrl"},
      {"property over config.xml",
       "<productServiceUrl>https://good.example.test/p</productServiceUrl>", nullptr,
       "productServiceUrl", "", {}, &ConfigXml::getProductServiceUrl,
       "https://good.example.test/p", "productServiceUrl"},
      {"property, built-in address", "", nullptr, "featureServiceUrl", "", {},
       &ConfigXml::getFeatureServiceUrl, release + kFeaturePath, "featureServiceUrl"},
      {"property, services setting", "", nullptr, "productServiceUrl", "",
       {{"product", "https://product.example.test/all"}}, &ConfigXml::getProductServiceUrl,
       "https://product.example.test/all", "productServiceUrl"},
      {"white space only", "<packageServiceUrl> </packageServiceUrl>", nullptr, nullptr, nullptr,
       {}, &ConfigXml::getPackageServiceUrl, cdn + kPackagePath, nullptr},
  };
  for (const EmptyAddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the "Ignoring empty service address" line of an earlier row with the same key
    // could satisfy the check of a later row.
    g_lines.clear();
    // Lives until the end of the loop body, so the row's services entries are in force both while
    // the sources load and when the getter runs.
    velmora_test::ScopedSettings settings([&](platform::Settings& s) { s.services = c.services; });
    ConfigXml local;
    local.setLogCallback(Record);
    local.setRunFacts(facts);
    // The XML has to come first because loading it replaces what the object held; the embedded
    // description and the property are then laid over it.
    local.initWithXmlString(Xml(c.configBody));
    if (c.embedded != nullptr) {
      ASSERT_TRUE(local.mergeEmbeddedJson(c.embedded));
    }
    if (c.propertyKey != nullptr) local.setValue(c.propertyKey, c.propertyValue);
    // The inner parentheses are required, since a function call binds tighter than the .*
    // operator.
    EXPECT_EQ((local.*c.getter)(), c.expected);
    if (c.refusedKey != nullptr) {
      EXPECT_TRUE(LoggedContaining(40, std::string("Ignoring empty service address ") +
                                           c.refusedKey));
    }
  }
}

// One config object is used throughout, so the changed results show that the services setting is
// looked up when a getter is called and not stored at construction.
TEST_F(ConfigXmlTest, ServicesSettingReplacesBuiltInAddresses) {
  velmora_test::ScopedSettings settings([](platform::Settings& s) {
    s.services["feature"] = "http://127.0.0.1:9/features";
    s.services["cdnBase"] = "https://cdn.example.test";
  });
  // "feature" holds a complete address and is returned as it is, while "cdnBase" is only a base to
  // which the package path is added.
  EXPECT_EQ(config.getFeatureServiceUrl(), "http://127.0.0.1:9/features");
  EXPECT_EQ(config.getPackageServiceUrl(), std::string("https://cdn.example.test") + kPackagePath);
  // Overriding cdnBase leaves the release base alone; each base falls back to its built-in host
  // separately.
  EXPECT_EQ(config.getServiceBaseUrl(false), "https://release.velmora-services.invalid");

  settings.Change([](platform::Settings& s) {
    s.services["package"] = "https://package.example.test/apps";
    s.services["product"] = "https://product.example.test/all";
    s.services["releaseBase"] = "https://release.example.test";
  });
  EXPECT_EQ(config.getPackageServiceUrl(), "https://package.example.test/apps");
  EXPECT_EQ(config.getProductServiceUrl(), "https://product.example.test/all");
  EXPECT_EQ(config.getServiceBaseUrl(false), "https://release.example.test");

  // The configuration still comes first.
  config.setValue("featureServiceUrl", "https://configured.example.test/f");
  // A configured key beats the "feature" entry that served the same getter at the start of the
  // test.
  EXPECT_EQ(config.getFeatureServiceUrl(), "https://configured.example.test/f");
}

// ---- Sources and precedence ----

TEST_F(ConfigXmlTest, LaterSourcesOverwriteEarlierOnesKeyByKey) {
  // First and weakest source. The product code and the environment are read back in upper case, so
  // "abc" gives "ABC" and "qe" gives "QE".
  config.initWithXmlString(
      Xml("<sapCode>abc</sapCode><version>1</version>"
          "<environment>qe</environment><productName>Name</productName>"
          "<locale>fr_FR</locale>"));
  EXPECT_EQ(config.getSapCode(), "ABC");
  EXPECT_EQ(config.getEnvironment(), "QE");

  // Merging works per key: sapcode and version are replaced, productName is not mentioned and
  // survives, and locale is taken from inside contextParams over the XML value.
  ASSERT_TRUE(config.mergeEmbeddedJson(
      R"({"sapcode":"xyz","version":"2","environment":"","contextParams":{"locale":"de_DE"}})"));
  EXPECT_EQ(config.getSapCode(), "XYZ");
  EXPECT_EQ(config.getVersion(), "2");
  EXPECT_EQ(config.getEnvironment(), "QE");  // an empty member clears nothing
  EXPECT_EQ(config.getLocale(), "de_DE");
  EXPECT_EQ(config.getProductName(), "Name");

  config.setValue("version", "3");  // a "VantConfig.xml" property
  config.setValue("locale", "it_IT");
  EXPECT_EQ(config.getVersion(), "3");
  EXPECT_EQ(config.getLocale(), "it_IT");

  // Applied last, so it replaces the "qe" from the XML, and the stage check follows the new value
  // at once.
  config.setEnvironment("stage");  // the option environment
  EXPECT_EQ(config.getEnvironment(), "STAGE");
  EXPECT_TRUE(config.isStageEnvironment());
}

// The XML element is spelled sapCode but the JSON member must be sapcode. The camel-case member is
// accepted without an error and has no effect, so respelling either name would silently drop the
// product code.
TEST_F(ConfigXmlTest, OnlyLowerCaseSapcodeMemberChangesTheProductCode) {
  config.initWithXmlString(Xml("<sapCode>ABC</sapCode>"));
  ASSERT_TRUE(config.mergeEmbeddedJson(R"({"sapCode":"OTHER"})"));
  EXPECT_EQ(config.getSapCode(), "ABC");
  ASSERT_TRUE(config.mergeEmbeddedJson(R"({"sapcode":"new"})"));
  EXPECT_EQ(config.getSapCode(), "NEW");
}

// Top-level members are converted to text: 12 becomes "12" and true becomes "true". A null or an
// array stores no key at all, hence the hasKey checks instead of a comparison with an empty
// string. Inside contextParams the rule is stricter, and a boolean is dropped there.
TEST_F(ConfigXmlTest, CopiedMembersUseTheirTextForm) {
  ASSERT_TRUE(config.mergeEmbeddedJson(
      R"({"sapcode":12,"version":true,"environment":null,"packageServiceUrl":["x"]})"));
  EXPECT_EQ(config.getSapCode(), "12");
  EXPECT_EQ(config.getVersion(), "true");
  EXPECT_FALSE(config.hasKey("environment"));
  EXPECT_FALSE(config.hasKey("packageServiceUrl"));
}

// Inside one document the first of two equal elements counts, the opposite of the rule between
// sources, where the later one wins. Text of nested elements is joined, so x followed by <i>y</i>
// gives "xy".
TEST_F(ConfigXmlTest, FirstOfTwoEqualElementsWins) {
  config.initWithXmlString("<anyRoot><a>1</a><b>x<i>y</i></b><a>2</a></anyRoot>");
  EXPECT_EQ(config.getValue("a"), "1");
  EXPECT_EQ(config.getValue("b"), "xy");
}

// No source has been loaded at this point. Getters fall back to an empty string, zero, false or an
// empty map, except the wait time, whose default is the text "300".
TEST_F(ConfigXmlTest, AbsentKeysReadAsDefaults) {
  EXPECT_EQ(config.getSapCode(), "");
  EXPECT_EQ(config.getSecondarySapCode(), "");
  EXPECT_EQ(config.getVersion(), "");
  EXPECT_EQ(config.getProductName(), "");
  EXPECT_EQ(config.getEnvironment(), "");
  EXPECT_EQ(config.getManifestUrl(), "");
  EXPECT_EQ(config.getProductSize(), 0);
  EXPECT_EQ(config.getLocale(), "");
  EXPECT_EQ(config.getActionList(), "");
  EXPECT_EQ(config.getContextID(), "");
  EXPECT_EQ(config.getComponent(), "");
  EXPECT_EQ(config.getVisitorGuid(), "");
  EXPECT_EQ(config.getCampaignId(), "");
  EXPECT_EQ(config.getVariationId(), "");
  EXPECT_EQ(config.getContextParams(), "");
  EXPECT_EQ(config.getContextParamsEncoded(), "");
  EXPECT_EQ(config.getUserGuid(), "");
  EXPECT_EQ(config.getBrowser(), "");
  EXPECT_EQ(config.getContextComName(), "");
  EXPECT_EQ(config.getContextSvcName(), "");
  EXPECT_EQ(config.getContextOrigin(), "");
  EXPECT_EQ(config.getInstallerWaitTime(), "300");
  EXPECT_EQ(config.getValue("nothing"), "");
  EXPECT_FALSE(config.isInAppInstaller());
  EXPECT_FALSE(config.isIgnoreProductInstall());
  EXPECT_FALSE(config.isUpdateVldForced());
  EXPECT_FALSE(config.isLegacyVintoAvailable());
  EXPECT_FALSE(config.isSuiteAppSapCode());
  EXPECT_TRUE(config.getDeepLinkParams().empty());
  EXPECT_TRUE(config.getContextParamMap().empty());

  // An element that is present but empty must also give the default, so the getter cannot rely on
  // the key's presence alone.
  config.initWithXmlString(Xml("<installerWaitTime></installerWaitTime>"));
  EXPECT_EQ(config.getInstallerWaitTime(), "300");
}

TEST_F(ConfigXmlTest, PlainKeysReadBack) {
  // The size is written in hexadecimal on purpose: 0x10 must read as 16, which shows that the
  // number's prefix is honoured.
  config.initWithXmlString(Xml(
      "<secondarySapCode>kvlc2</secondarySapCode><productSize>0x10</productSize>"
      "<actionList>install</actionList><contextID>cid</contextID><component>comp</component>"
      "<visitor_guid>vg</visitor_guid><campaign_id>c1</campaign_id><variation_id>v1</variation_id>"
      "<context_params>cp</context_params><userGuid>ug</userGuid><browser>br</browser>"
      "<contextSvcName>svc</contextSvcName><contextOrigin>orig</contextOrigin>"
      "<installerWaitTime>42</installerWaitTime><manifestUrl>https://m.example.test/m.xml</"
      "manifestUrl>"));
  EXPECT_EQ(config.getSecondarySapCode(), "kvlc2");
  EXPECT_EQ(config.getProductSize(), 16);
  EXPECT_EQ(config.getActionList(), "install");
  EXPECT_EQ(config.getContextID(), "cid");
  EXPECT_EQ(config.getComponent(), "comp");
  EXPECT_EQ(config.getVisitorGuid(), "vg");
  EXPECT_EQ(config.getCampaignId(), "c1");
  EXPECT_EQ(config.getVariationId(), "v1");
  // Reads the context_params key from the configuration. getContextParams is a different value,
  // built from the contextParams object of the embedded description.
  EXPECT_EQ(config.getContextParamsEncoded(), "cp");
  EXPECT_EQ(config.getUserGuid(), "ug");
  EXPECT_EQ(config.getBrowser(), "br");
  EXPECT_EQ(config.getContextSvcName(), "svc");
  EXPECT_EQ(config.getContextOrigin(), "orig");
  EXPECT_EQ(config.getInstallerWaitTime(), "42");
  EXPECT_EQ(config.getManifestUrl(), "https://m.example.test/m.xml");
  // -5000000000 lies below the 32-bit minimum of -2147483648, so the size has to be parsed and
  // returned in 64 bits with its sign.
  config.setValue("productSize", "-5000000000");
  EXPECT_EQ(config.getProductSize(), -5000000000LL);
}

// No trimming and no case folding: "true " and "TRUE" both read as false, and so does "1". This is
// stricter than the environment value, which ignores case.
TEST_F(ConfigXmlTest, BooleansAreTrueOnlyForExactlyTrue) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{"true", true},   {"TRUE", false},  {"True", false}, {"1", false},    {"yes", false},
               {"true ", false}, {" true", false}, {"", false},     {"false", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string v = c.value;
    config.initWithXmlString(Xml("<updateVLD>" + v + "</updateVLD><legacyVintoAvailable>" + v +
                                 "</legacyVintoAvailable><isInAppInstaller>" + v +
                                 "</isInAppInstaller>"));
    EXPECT_EQ(config.isUpdateVldForced(), c.expected);
    EXPECT_EQ(config.isLegacyVintoAvailable(), c.expected);
    EXPECT_EQ(config.isInAppInstaller(), c.expected);
    // Loaded as a document of its own because ignoreProductInstall forces isInAppInstaller to
    // false, which would spoil the checks above.
    config.initWithXmlString(Xml("<ignoreProductInstall>" + v + "</ignoreProductInstall>"));
    EXPECT_EQ(config.isIgnoreProductInstall(), c.expected);
    // With no product code in this document, ignoreProductInstall alone makes the suite check
    // true.
    EXPECT_EQ(config.isSuiteAppSapCode(), c.expected);
  }
}

// The in-app flag counts only while product installation is not ignored and the run is neither
// silent nor a stub. Each of these conditions is switched on by itself to show that one is enough
// to suppress it.
TEST_F(ConfigXmlTest, InAppInstallerRules) {
  config.initWithXmlString(Xml("<isInAppInstaller>true</isInAppInstaller>"));
  EXPECT_TRUE(config.isInAppInstaller());
  config.setIgnoreProductInstall();
  EXPECT_TRUE(config.isIgnoreProductInstall());
  EXPECT_FALSE(config.isInAppInstaller());

  // Loading again also drops the effect of setIgnoreProductInstall; otherwise the final
  // expectation of true could not hold.
  config.initWithXmlString(Xml("<isInAppInstaller>true</isInAppInstaller>"));
  bool silent = true;
  bool stub = false;
  // Captured by reference, so flipping silent or stub changes the next answer without another
  // setRunFacts call. This works only because the getter asks the facts on each call, and the two
  // variables must outlive those calls.
  facts.isSilentMode = [&] { return silent; };
  facts.isStubMode = [&] { return stub; };
  config.setRunFacts(facts);
  EXPECT_FALSE(config.isInAppInstaller());
  silent = false;
  stub = true;
  EXPECT_FALSE(config.isInAppInstaller());
  stub = false;
  EXPECT_TRUE(config.isInAppInstaller());
}

// The code is compared whole and without regard to case: "kvlc" matches, while the prefix "KVL"
// does not.
TEST_F(ConfigXmlTest, SuiteAppCodes) {
  const struct {
    const char* code;
    bool suite;
  } cases[] = {{"KVLC", true}, {"kvlc", true},  {"KUPQ", true}, {"kupq", true},
               {"KVL", false}, {"TEST", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    config.initWithXmlString(Xml(std::string("<sapCode>") + c.code + "</sapCode>"));
    EXPECT_EQ(config.isSuiteAppSapCode(), c.suite);
  }
}

TEST_F(ConfigXmlTest, CommunicationName) {
  // The suffix is added to a non-empty name only. An empty name stays empty and does not turn into
  // ":VLI".
  config.initWithXmlString(Xml("<contextComName>ABC</contextComName>"));
  EXPECT_EQ(config.getContextComName(), "ABC:VLI");
  config.initWithXmlString(Xml("<contextComName></contextComName>"));
  EXPECT_EQ(config.getContextComName(), "");
  // In stub mode a fixed name is returned even though contextComName is still empty from the load
  // above.
  facts.isStubMode = [] { return true; };
  config.setRunFacts(facts);
  EXPECT_EQ(config.getContextComName(), "AppStore-Mac:VLD");
}

// ---- Service-address rule ----

TEST_F(ConfigXmlTest, AddressRuleTable) {
  const struct {
    const char* url;
    bool withLoopback;
    bool withoutLoopback;
  } cases[] = {
      {"https://services.example.test/x", true, true},
      {"HTTPS://services.example.test", true, true},
      {"https://127.0.0.1:8443/x", true, true},
      {"http://127.0.0.1/x", true, false},
      {"http://127.0.0.1:8080/core?x=1", true, false},
      {"http://127.1.2.3", false, false},
      {"HTTP://LOCALHOST:80/", true, false},
      {"http://localhost", true, false},
      {"http://[::1]:9000/x", true, false},
      {"http://[::1]", true, false},
      {"http://services.example.test/x", false, false},
      {"http://128.0.0.1/", false, false},
      {"http://127.0.0.1.example.test/", false, false},
      {"http://localhost.example.test/", false, false},
      {"http://127.0.0.1@evil.example.test/", false, false},
      {"http://127.0.0.1:80@evil.example.test/", false, false},
      {"http://127.0.0.256/", false, false},
      {"http://127.0.0/", false, false},
      {"http://[::2]/", false, false},
      {"http://[::1]x/", false, false},
      {"http://127.0.0.1:abc/", false, false},
      {"http://127.0.0.1\\@evil.example.test/", false, false},
      {"http://127.0.0.1 /", false, false},
      {"ftp://127.0.0.1/", false, false},
      {"file:///etc/passwd", false, false},
      {"https://", false, false},
      {"http:///x", false, false},
      {"127.0.0.1/x", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(quenta::IsAcceptableServiceUrl(c.url, true), c.withLoopback);
    EXPECT_EQ(quenta::IsAcceptableServiceUrl(c.url, false), c.withoutLoopback);
  }
}

TEST_F(ConfigXmlTest, LoopbackHttpFromConfigFollowsTheSetting) {
  // The same XML is loaded under both settings, so any difference in the results comes from
  // allowLoopbackHttp alone. The inner blocks end one ScopedSettings before the next begins.
  const std::string local = "http://127.0.0.1:8080/core/v1/applications";
  const std::string body = Xml("<packageServiceUrl>" + local +
                               "</packageServiceUrl>"
                               "<featureServiceUrl>http://127.0.0.1:8080/f</featureServiceUrl>");
  {
    velmora_test::ScopedSettings settings(
        [](platform::Settings& s) { s.allowLoopbackHttp = true; });
    config.initWithXmlString(body);
    EXPECT_EQ(config.getPackageServiceUrl(), local);
    EXPECT_EQ(config.getFeatureServiceUrl(), "http://127.0.0.1:8080/f");
    // Accepted addresses log nothing. This also proves that the refusal lines checked in the
    // second block were written there.
    EXPECT_TRUE(g_lines.empty());
  }
  {
    velmora_test::ScopedSettings settings(
        [](platform::Settings& s) { s.allowLoopbackHttp = false; });
    config.initWithXmlString(body);
    // A refused address is treated like an absent one, and the getter falls through to the
    // built-in address.
    EXPECT_EQ(config.getPackageServiceUrl(),
              std::string("https://cdn.velmora-services.invalid") + kPackagePath);
    EXPECT_EQ(config.getFeatureServiceUrl(),
              std::string("https://release.velmora-services.invalid") + kFeaturePath);
    EXPECT_TRUE(LoggedContaining(40, "Ignoring service address packageServiceUrl from config.xml"));
    EXPECT_TRUE(LoggedContaining(40, "Ignoring service address featureServiceUrl from config.xml"));
    // No line from another module or tag may have been captured, so refusals are reported under a
    // single origin.
    for (const Line& line : g_lines) {
      EXPECT_EQ(line.module, "YRTB");
      EXPECT_EQ(line.tag, "ConfigXml");
    }
  }
}

TEST_F(ConfigXmlTest, RefusedAddressLeavesEarlierSourceInPlace) {
  // Loopback http is allowed here to show that the setting does not open plain http to other hosts
  // such as 10.0.0.1.
  velmora_test::ScopedSettings settings([](platform::Settings& s) { s.allowLoopbackHttp = true; });
  config.initWithXmlString(
      Xml("<packageServiceUrl>https://good.example.test/a</packageServiceUrl>"));
  // Addresses arrive by three routes, a top-level member, a context parameter and a feature entry,
  // and each route applies the same check. One refusal does not stop the rest: featureServiceUrl
  // sits beside a refused member and is still taken.
  ASSERT_TRUE(config.mergeEmbeddedJson(
      R"({"packageServiceUrl":"http://evil.example.test/a",)"
      R"("contextParams":{"productServiceUrl":"http://evil.example.test/p",)"
      R"("featureServiceUrl":"https://fine.example.test/f"},)"
      R"("features":[{"feature":"com.zorvo.vli.fg.static.manifestUrl","data":"http://10.0.0.1/m"}]})"));
  EXPECT_EQ(config.getPackageServiceUrl(), "https://good.example.test/a");
  EXPECT_EQ(config.getProductServiceUrl(),
            std::string("https://cdn.velmora-services.invalid") + kProductPath);
  EXPECT_EQ(config.getFeatureServiceUrl(), "https://fine.example.test/f");
  // The manifest address has no built-in fallback, so refusing its only source leaves an empty
  // string.
  EXPECT_EQ(config.getManifestUrl(), "");
  // A refused context parameter is also kept out of the map, so code that reads the map cannot
  // pick it up.
  EXPECT_EQ(config.getContextParamMap().count("productServiceUrl"), 0u);
  EXPECT_TRUE(
      LoggedContaining(40, "Ignoring service address packageServiceUrl from embedded json"));
  EXPECT_TRUE(LoggedContaining(40, "Ignoring service address productServiceUrl"));
  EXPECT_TRUE(LoggedContaining(40, "Ignoring service address manifestUrl"));

  // setValue applies the check too. The http address of an ordinary host is dropped and the
  // embedded one stays; the localhost address that follows is accepted because the setting allows
  // it.
  config.setValue("featureServiceUrl", "http://feature.example.test/");  // "VantConfig.xml"
  EXPECT_EQ(config.getFeatureServiceUrl(), "https://fine.example.test/f");
  config.setValue("featureServiceUrl", "http://localhost:1234/f");
  EXPECT_EQ(config.getFeatureServiceUrl(), "http://localhost:1234/f");
}

// ---- Embedded description ----

TEST_F(ConfigXmlTest, ContextParamsMembers) {
  // Only non-empty strings and whole numbers become keys. The boolean, 1.5, the list, the null and
  // the empty string leave no key, and deepLinkParams goes to a map of its own.
  ASSERT_TRUE(config.mergeEmbeddedJson(
      R"({"contextParams":{"contextID":"abc","deepLinkParams":{"a":"1"},"n":5,"flag":true,)"
      R"("f":1.5,"list":[1],"nothing":null,"empty":""}})"));
  EXPECT_EQ(config.getContextID(), "abc");
  EXPECT_EQ(config.getValue("n"), "5");
  EXPECT_FALSE(config.hasKey("flag"));
  EXPECT_FALSE(config.hasKey("f"));
  EXPECT_FALSE(config.hasKey("list"));
  EXPECT_FALSE(config.hasKey("nothing"));
  EXPECT_FALSE(config.hasKey("empty"));
  // Comparing the whole map shows that the dropped members and deepLinkParams are absent from it
  // too.
  const std::map<std::string, std::string> expectedMap = {{"contextID", "abc"}, {"n", "5"}};
  EXPECT_EQ(config.getContextParamMap(), expectedMap);
  const std::map<std::string, std::string> expectedLinks = {{"a", "1"}};
  EXPECT_EQ(config.getDeepLinkParams(), expectedLinks);
}

TEST_F(ConfigXmlTest, ContextParamsTextIsStyledDecodedAndOnOneLine) {
  ASSERT_TRUE(config.mergeEmbeddedJson(R"({"contextParams":{"a":"x%20y","b":2}})"));
  // The object is written in indented form, its line breaks are removed and the three-space
  // indents stay, which explains the runs of blanks. Percent sequences are decoded in this text
  // only.
  EXPECT_EQ(config.getContextParams(), "{   \"a\" : \"x y\",   \"b\" : 2}");
  EXPECT_EQ(config.getValue("a"), "x%20y");  // members stay as they are

  // A second object is needed because config already holds context parameters. A description
  // without them yields the text "null", whereas an object that never merged one returns an empty
  // string.
  ConfigXml other;
  other.setLogCallback(Record);
  ASSERT_TRUE(other.mergeEmbeddedJson(R"({"sapcode":"abc"})"));
  EXPECT_EQ(other.getContextParams(), "null");
}

TEST_F(ConfigXmlTest, PercentDecodeTable) {
  // A percent sign is decoded only when two hex digits follow; otherwise it is copied and scanning
  // goes on with the next character. In "%%41" the first sign is followed by "%4", so it stays,
  // and "%41" then gives "A", for "%A" in total. A plus sign is not turned into a blank.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"%41", "A"},       {"%4a%4A", "JJ"}, {"%4", "%4"},    {"%", "%"},
               {"%zz", "%zz"},     {"a+b", "a+b"},   {"%2b", "+"},    {"%%41", "%A"},
               {"%0A%0d", "\n\r"}, {"", ""},         {"100%", "100%"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ConfigXml::PercentDecode(c.in), c.out);
  }
}

TEST_F(ConfigXmlTest, IntegralContextParamsKeepAll64Bits) {
  // The values sit at the edges where a narrower type would break: 2147483648 is one above the
  // signed 32-bit maximum, and 18446744073709551615 is the largest unsigned 64-bit number. 7.0
  // counts as whole and becomes "7"; 1e30 has no fraction but does not fit in 64 bits, so it is
  // dropped.
  ASSERT_TRUE(config.mergeEmbeddedJson(
      R"({"contextParams":{"big":5000000000,"neg":-5000000000,"edge":2147483648,)"
      R"("max":9223372036854775807,"umax":18446744073709551615,"whole":7.0,"huge":1e30}})"));
  EXPECT_EQ(config.getValue("big"), "5000000000");
  EXPECT_EQ(config.getValue("neg"), "-5000000000");
  EXPECT_EQ(config.getValue("edge"), "2147483648");
  EXPECT_EQ(config.getValue("max"), "9223372036854775807");
  EXPECT_EQ(config.getValue("umax"), "18446744073709551615");
  EXPECT_EQ(config.getValue("whole"), "7");
  EXPECT_FALSE(config.hasKey("huge"));
  EXPECT_EQ(config.getContextParamMap().at("big"), "5000000000");
}

TEST_F(ConfigXmlTest, DeepLinkKeysThatCouldPoseAsOptionsAreDropped) {
  // A key that starts with a dash or contains an equals sign is dropped, since it could be read as
  // an option or split in the wrong place. The value may hold an equals sign, as in "v=w". The
  // empty key and the numeric value are left out as well, and the object named other contributes
  // nothing to the links.
  ASSERT_TRUE(config.mergeEmbeddedJson(
      R"({"contextParams":{"deepLinkParams":{"a":"1","-x":"2","--inputXmlPath":"/tmp/x",)"
      R"("b=c":"3","ok_key":"v=w","":"e","num":5},"other":{"-y":"kept"}}})"));
  const std::map<std::string, std::string> expected = {{"a", "1"}, {"ok_key", "v=w"}};
  EXPECT_EQ(config.getDeepLinkParams(), expected);
  EXPECT_TRUE(Logged(40, "Dropping deep link parameter with unusable key: -x"));
  EXPECT_TRUE(Logged(40, "Dropping deep link parameter with unusable key: --inputXmlPath"));
  EXPECT_TRUE(Logged(40, "Dropping deep link parameter with unusable key: b=c"));
}

TEST_F(ConfigXmlTest, StaticFeatureEntries) {
  // The part of the feature name after the static prefix becomes the key, so the first entry sets
  // installerWaitTime, and the number 120 is stored as text. The unusable entries in the middle
  // must not end the loop, which is why the userGuid entry comes after them.
  ASSERT_TRUE(config.mergeEmbeddedJson(
      R"({"features":[{"feature":"com.zorvo.vli.fg.static.installerWaitTime","data":120},)"
      R"({"feature":"com.zorvo.vli.fg.static.browser","data":""},)"
      R"({"feature":"com.zorvo.vli.other.x","data":"1"},)"
      R"({"data":"1"}, 7, "text",)"
      R"({"feature":"com.zorvo.vli.fg.static.userGuid","data":"UG"}]})"));
  EXPECT_EQ(config.getInstallerWaitTime(), "120");
  EXPECT_EQ(config.getUserGuid(), "UG");
  EXPECT_FALSE(config.hasKey("browser"));
  EXPECT_TRUE(
      Logged(30, "Inside readValuesFromFGFeaturesList. Adding param:: installerWaitTime : 120"));
  EXPECT_TRUE(
      Logged(40, "Inside readValuesFromFGFeaturesList. featureValue is empty for key browser"));
  EXPECT_TRUE(Logged(40,
                     "Inside readValuesFromFGFeaturesList. featureKeyPrefix mismatch for "
                     "key:com.zorvo.vli.other.x"));
  EXPECT_TRUE(Logged(40, "Inside readValuesFromFGFeaturesList. featureKey is empty"));

  // A fresh object shows that an empty data value leaves the default of "300" in force and does
  // not store an empty string.
  ConfigXml empty;
  empty.setLogCallback(Record);
  g_lines.clear();
  ASSERT_TRUE(empty.mergeEmbeddedJson(
      R"({"features":[{"feature":"com.zorvo.vli.fg.static.installerWaitTime","data":""}]})"));
  EXPECT_EQ(empty.getInstallerWaitTime(), "300");
  // An absent list, an empty one and an object in its place are handled alike: the merge still
  // succeeds and the same line is logged. Clearing for each text keeps one case from passing on
  // another's line.
  for (const char* json : {R"({})", R"({"features":[]})", R"({"features":{"a":1}})"}) {
    g_lines.clear();
    ASSERT_TRUE(empty.mergeEmbeddedJson(json));
    EXPECT_TRUE(Logged(40, "Inside readValuesFromFGFeaturesList. featureList is empty")) << json;
  }
}

TEST_F(ConfigXmlTest, ProductSizeFollowsThePlatformPriority) {
  // osx10-64 is written first but macuniversal has the higher priority, so the result is 100. The
  // member names are lower case while the priority list is upper case, so the lookup cannot depend
  // on case.
  const char* json =
      R"({"architectures":{"osx10-64":{"productSize":"200"},"macuniversal":{"productSize":"100"},)"
      R"("macarm64":{"productSize":"300"}}})";
  ASSERT_TRUE(config.mergeEmbeddedJson(json));
  EXPECT_EQ(config.getProductSize(), 100);

  ConfigXml arm;
  arm.setLogCallback(Record);
  ConfigXml::RunFacts armFacts;
  armFacts.isArm64 = [] { return true; };
  armFacts.isX64 = [] { return false; };
  arm.setRunFacts(armFacts);
  // With no macuniversal entry, an arm64 machine takes macarm64 ahead of osx10-64 and reports 300.
  ASSERT_TRUE(arm.mergeEmbeddedJson(
      R"({"architectures":{"osx10-64":{"productSize":"200"},"macarm64":{"productSize":"300"}}})"));
  EXPECT_EQ(arm.getProductSize(), 300);

  // The first present entry decides, even with a size of zero.
  ConfigXml zero;
  zero.setLogCallback(Record);
  zero.setRunFacts(facts);
  // The earlier size of 55 makes the outcome visible: macuniversal decides with zero, osx10-64
  // with its 9 is not consulted, and a zero does not overwrite what was already set.
  zero.setValue("productSize", "55");
  ASSERT_TRUE(zero.mergeEmbeddedJson(
      R"({"architectures":{"macuniversal":{"productSize":"0"},"osx10-64":{"productSize":"9"}}})"));
  EXPECT_EQ(zero.getProductSize(), 55);

  // Entries of the wrong shape are passed over; an empty entry too.
  ConfigXml odd;
  odd.setLogCallback(Record);
  odd.setRunFacts(facts);
  // The malformed entries must neither fail the merge nor store a size. No key results even though
  // osx, last in the priority list, carries the number 7.
  ASSERT_TRUE(odd.mergeEmbeddedJson(
      R"({"architectures":{"macuniversal":"big","osx10-64":{},"osx10":{"productSize":{"a":1}},)"
      R"("osx":{"productSize":7}}})"));
  EXPECT_FALSE(odd.hasKey("productSize"));
  // An array in place of the architectures object is tolerated in the same way, and the merge
  // still reports success.
  ASSERT_TRUE(odd.mergeEmbeddedJson(R"({"architectures":[1,2]})"));
  EXPECT_FALSE(odd.hasKey("productSize"));
}

TEST_F(ConfigXmlTest, PlatformPriorityLists) {
  // MACUNIVERSAL leads each list. An arm64 machine also accepts OSX10-64, after MACARM64, even
  // though isX64 is false there; when neither fact is true, both machine-specific names are left
  // out.
  const struct {
    bool arm64;
    bool x64;
    std::vector<std::string> list;
  } cases[] = {
      {true, false, {"MACUNIVERSAL", "MACARM64", "OSX10-64", "OSX10", "OSX"}},
      {false, true, {"MACUNIVERSAL", "OSX10-64", "OSX10", "OSX"}},
      {false, false, {"MACUNIVERSAL", "OSX10", "OSX"}},
  };
  for (const auto& c : cases) {
    ConfigXml local;
    local.setLogCallback(Record);
    ConfigXml::RunFacts f;
    // Copies are needed because c is const, and the test has to flip the value that the lambda
    // reads by reference.
    bool arm64 = c.arm64;
    bool x64 = c.x64;
    f.isArm64 = [&] { return arm64; };
    f.isX64 = [&] { return x64; };
    local.setRunFacts(f);
    // Cleared after the setup, so the count below covers the two calls of initPlatformPriorityList
    // and nothing else.
    g_lines.clear();
    EXPECT_EQ(local.initPlatformPriorityList(), c.list);
    arm64 = !arm64;  // the list is kept once built
    EXPECT_EQ(local.initPlatformPriorityList(), c.list);
    EXPECT_EQ(g_lines.size(), 2u);
    EXPECT_TRUE(Logged(30, "Inside initPlatformPriorityList "));
  }
}

TEST_F(ConfigXmlTest, MalformedInputIsHandled) {
  // Loaded first so that a failed merge can be seen to leave existing values untouched.
  config.initWithXmlString(Xml("<sapCode>ABC</sapCode>"));
  EXPECT_FALSE(config.mergeEmbeddedJson("{bad json"));
  EXPECT_FALSE(config.mergeEmbeddedJson(""));
  EXPECT_EQ(config.getSapCode(), "ABC");
  EXPECT_FALSE(config.hasKey("contextParams"));

  // The text is well-formed JSON with balanced brackets, so its nesting of 5000 levels is the
  // reason for the refusal. The merge has to return false instead of recursing without a limit.
  std::string deep = "{\"contextParams\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_FALSE(config.mergeEmbeddedJson(deep));
  EXPECT_FALSE(config.hasKey("contextParams"));

  // These are valid JSON values but not objects. The merge returns true and changes nothing, so a
  // true result does not mean that anything was taken over.
  for (const char* json : {"[1,2]", "\"text\"", "5", "null"}) {
    EXPECT_TRUE(config.mergeEmbeddedJson(json)) << json;
    EXPECT_EQ(config.getSapCode(), "ABC");
    EXPECT_FALSE(config.hasKey("contextParams"));
  }

  // Text that is no XML document empties the configuration.
  for (const char* text : {"not xml", "", "<config><a>1</b></config>", "<!DOCTYPE x><x/>"}) {
    // Reloaded for each text, so the empty product code afterwards proves that this very call
    // cleared it. The return value is true even for unreadable text, so callers cannot use it to
    // detect a bad document; mismatched tags and a DOCTYPE both end up here.
    config.initWithXmlString(Xml("<sapCode>ABC</sapCode>"));
    EXPECT_TRUE(config.initWithXmlString(text)) << text;
    EXPECT_EQ(config.getSapCode(), "") << text;
  }
  EXPECT_TRUE(config.initWithXmlString("<config/>"));
  EXPECT_EQ(config.getSapCode(), "");
}

// ---- Context GUID ----

TEST_F(ConfigXmlTest, ContextGuidIsCreatedOnce) {
  // The argument is filled with "true" when the object made the GUID itself. The second call
  // reports "true" again, so the flag is remembered together with the GUID and does not say
  // whether this particular call created it.
  std::string first;
  std::string second;
  std::string guid = config.getOrCreateContextGuid(first);
  EXPECT_EQ(config.getOrCreateContextGuid(second), guid);
  EXPECT_EQ(config.getContextGuid(), guid);
  EXPECT_EQ(first, "true");
  EXPECT_EQ(second, "true");
  // 32 hex digits and four hyphens make 36 characters, in groups of 8, 4, 4, 4 and 12, which puts
  // the hyphens at indexes 8, 13, 18 and 23. It is an ASSERT so that the loop does not run over a
  // string of another length.
  ASSERT_EQ(guid.size(), 36u);
  for (size_t i = 0; i < guid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(guid[i], '-');
    } else {
      // The cast matters because isdigit is undefined for negative values, which a plain char may
      // hold. Only upper-case letters are accepted.
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(guid[i])) ||
                  (guid[i] >= 'A' && guid[i] <= 'F'));
    }
  }
}

TEST_F(ConfigXmlTest, ContextGuidFromConfigOrParent) {
  // A GUID found in the configuration is returned unchanged, without a format check, and the flag
  // is "false" on this and later calls.
  config.initWithXmlString(Xml("<context_guid>GIVEN</context_guid>"));
  std::string init;
  EXPECT_EQ(config.getOrCreateContextGuid(init), "GIVEN");
  EXPECT_EQ(init, "false");
  EXPECT_EQ(config.getOrCreateContextGuid(init), "GIVEN");
  EXPECT_EQ(init, "false");

  ConfigXml child;
  child.setContextGuid("FROM-PARENT", "true");
  EXPECT_EQ(child.getOrCreateContextGuid(init), "FROM-PARENT");
  EXPECT_EQ(init, "true");
  ConfigXml child2;
  // The handed-over flag is compared exactly, so "TRUE" is reported as "false" while the GUID
  // itself is still used.
  child2.setContextGuid("FROM-PARENT", "TRUE");
  EXPECT_EQ(child2.getOrCreateContextGuid(init), "FROM-PARENT");
  EXPECT_EQ(init, "false");
}

// ---- The demo's configuration ----

TEST_F(ConfigXmlTest, DemoConfigParses) {
  // The file is a template whose @...@ markers are replaced here before parsing. The assertion on
  // its content stops the test early when the file could not be read.
  std::string text = velmora_test::ReadFile(DEMO_CONFIG_XML_IN);
  ASSERT_FALSE(text.empty());
  quenta::ReplaceAll(text, "@VELMORA_DEMO_SERVICES@", "http://127.0.0.1:18080");
  quenta::ReplaceAll(text, "@VELMORA_DEMO_APP_VERSION@", "1.2.3");
  velmora_test::ScopedSettings settings([](platform::Settings& s) { s.allowLoopbackHttp = true; });
  EXPECT_TRUE(config.initWithXmlString(text));
  EXPECT_EQ(config.getSapCode(), "KVLC");
  EXPECT_TRUE(config.isSuiteAppSapCode());
  EXPECT_EQ(config.getVersion(), "1.2.3");
  EXPECT_EQ(config.getProductName(), "Velmora");
  EXPECT_EQ(config.getLocale(), "en_US");
  EXPECT_EQ(config.getPackageServiceUrl(), "http://127.0.0.1:18080/core/v1/applications");
  EXPECT_EQ(config.getProductServiceUrl(), std::string("http://127.0.0.1:18080") + kProductPath);
  EXPECT_EQ(config.getFeatureServiceUrl(), std::string("http://127.0.0.1:18080") + kFeaturePath);
  EXPECT_EQ(config.getManifestUrl(), "http://127.0.0.1:18080/velmora/manifest.xml");
  EXPECT_EQ(config.getProductSize(), 0);
  EXPECT_EQ(config.getInstallerWaitTime(), "300");
  EXPECT_FALSE(config.isInAppInstaller());
  EXPECT_FALSE(config.isUpdateVldForced());
  EXPECT_FALSE(config.isLegacyVintoAvailable());
  EXPECT_FALSE(config.isStageEnvironment());
  // An empty log shows that no address in the template was refused or ignored as empty.
  EXPECT_TRUE(g_lines.empty());
}

}  // namespace

TEST(SameOriginTest, OnlySchemeHostAndPortAllEqualMatch) {
  const std::string origin = "https://signin-redirect.example.test";
  struct Case {
    const char* url;
    bool same;
  } cases[] = {
      {"https://signin-redirect.example.test/?device_token=t", true},
      {"HTTPS://Signin-Redirect.Example.Test/type3", true},
      {"https://signin-redirect.example.test:443/x", true},
      {"https://signin-redirect.example.test", true},
      {"https://signin-redirect.example.test?code=c", true},
      {"https://signin-redirect.example.test.evil.example/?device_token=t", false},
      {"https://signin-redirect.example.testx/", false},
      {"https://evil.example/signin-redirect.example.test/", false},
      {"https://signin-redirect.example.test:8443/", false},
      {"http://signin-redirect.example.test/", false},
      {"https://user@signin-redirect.example.test/", false},
      {"https://evil.example@signin-redirect.example.test/", false},
      {"https://signin-redirect.example.test\\@evil.example/", false},
      {"https://signin-redirect.example.test:abc/", false},
      {"javascript:https://signin-redirect.example.test/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(quenta::IsSameOrigin(c.url, origin), c.same);
  }
  // Explicit ports have to agree, so 8081 differs from 8080, while 80 is the http default and
  // matches an origin without a port, also for a bracketed IPv6 host.
  EXPECT_TRUE(quenta::IsSameOrigin("http://127.0.0.1:8080/x", "http://127.0.0.1:8080"));
  EXPECT_FALSE(quenta::IsSameOrigin("http://127.0.0.1:8081/x", "http://127.0.0.1:8080"));
  EXPECT_TRUE(quenta::IsSameOrigin("http://[::1]:80/", "http://[::1]"));
}

TEST_F(ConfigXmlTest, SignInInterceptOriginFromTheServicesSetting) {
  const std::string builtIn = "https://signin-redirect.velmora-services.invalid";
  // Hides the fixture's member of the same name. It has neither a log callback nor run facts, so
  // the getter has to work without them, and refusals do not reach g_lines.
  ConfigXml config;
  EXPECT_EQ(config.getSignInInterceptOrigin(), builtIn);
  // The loopback column becomes allowLoopbackHttp. The setting must be a bare origin: one trailing
  // slash is removed, while a path or a query makes the getter return the built-in origin. The
  // same fallback applies to an empty value and to http addresses that the loopback rule refuses.
  struct Case {
    const char* value;
    bool loopback;
    std::string expected;
  } cases[] = {
      {"https://redirect.example.test", false, "https://redirect.example.test"},
      {"https://redirect.example.test/", false, "https://redirect.example.test"},
      {"http://127.0.0.1:4321", true, "http://127.0.0.1:4321"},
      {"http://127.0.0.1:4321", false, builtIn},
      {"http://redirect.example.test", true, builtIn},
      {"https://redirect.example.test/path", false, builtIn},
      {"https://redirect.example.test?x=1", false, builtIn},
      {"file:///tmp", true, builtIn},
      {"", false, builtIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Settings change on each pass while config stays the same object, so the getter has to read
    // the setting on each call; a remembered result would fail from the first row on.
    velmora_test::ScopedSettings settings([&](platform::Settings& s) {
      s.services["signinIntercept"] = c.value;
      s.allowLoopbackHttp = c.loopback;
    });
    EXPECT_EQ(config.getSignInInterceptOrigin(), c.expected);
  }
}
