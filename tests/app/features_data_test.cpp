// Feature flags: reading the feature service's reply (self-update rules, reference products,
// HRV and VC-redistributable switches) and asking the service for it.

#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "FeaturesData.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "RecordingContextFactory.h"
#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "foundation/StringUtils.h"

namespace {

using velmora_test::CapturingTarget;
using velmora_test::Journal;
using velmora_test::RecordingContextFactory;
using velmora_test::ScopedSettings;

// Used as it stands and, in other tests, with an ending such as ".stable" or ".a": both forms are
// read as update features. The ids of the switches below have to match in full.
const char kUpdateId[] = "com.zorvo.vld.update";
const char kReferenceProductsId[] = "com.zorvo.vli.additional.reference.products";
const char kEnableHrvId[] = "com.zorvo.vli.fg.feature.enableHrv";
const char kHrvPrecheckDisableId[] = "com.zorvo.vli.fg.feature.hrvPrecheckDisable";
const char kVcRedistDisableId[] = "com.zorvo.vli.fg.feature.vcRedistHandlingDisable";

// The path of the service program is fixed by the build.
std::string ServicesPath() { return VELMORA_SERVICES_PATH; }

// One feature entry; the data goes in a CDATA section so it may hold XML.
std::string Entry(const std::string& id, const std::string& state, const std::string& data) {
  // The id and the state go into the attributes unescaped, so they must hold no quotes, "<" or
  // "&"; the data must not contain "]]>", which would end the section early.
  return "<feature-entry id=\"" + id + "\" state=\"" + state + "\"><data><![CDATA[" + data +
         "]]></data></feature-entry>";
}

// An empty vector gives a response element without entries. The entries keep their order, which
// matters for updates of equal version.
std::string Response(const std::vector<std::string>& entries) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feature-response>";
  for (const auto& entry : entries) text += entry;
  return text + "</feature-response>";
}

// An update feature admitting the version for the rules given as JSON object members.
std::string UpdateData(const std::string& version, const std::string& rules) {
  // The rules are raw JSON members, not a whole object. Version 6.0.0 with OsxRule("[10.15.0-]")
  // gives {"version": "6.0.0", "rules": {"osx10": "[10.15.0-]"}}. Nothing is escaped, so the
  // arguments must be valid inside JSON strings.
  return "{\"version\": \"" + version + "\", \"rules\": {" + rules + "}}";
}

std::string OsxRule(const std::string& rule) { return "\"osx10\": \"" + rule + "\""; }

class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The self-update rules depend on the architecture: pin it unless a test says otherwise.
    settings_.Change([](platform::Settings& settings) {
      // With x86_64 the rule named osx10 applies, and 10.15.7 is the version that rule intervals
      // are checked against unless a test changes it.
      settings.architecture = "x86_64";
      settings.osVersion = "10.15.7";
    });
    quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture_);
  }

  void TearDown() override {
    ApplicationContext::destroyInstance();
    // The registry holds only the address of capture_, so the target is removed while the fixture
    // still exists.
    quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_);
  }

  // The raw pointer is taken before the factory is moved into the setup, since the unique_ptr is
  // empty afterwards. factory_ stays valid only as long as the context that owns it, so a test
  // that destroys the instance must call this again before using it.
  ApplicationContext* Make() {
    auto factory = std::make_unique<RecordingContextFactory>(journal_);
    factory_ = factory.get();
    ApplicationContext::Setup setup;
    setup.factory = std::move(factory);
    setup.isAdmin = true;
    ApplicationContext::configure(std::move(setup));
    context_ = ApplicationContext::getInstance();
    return context_;
  }

  // Make() must have run first: context_ is null until then.
  FeaturesData& features() { return *context_->featuresData; }

  // Picks the versions out of all the calls the gateway recorded, in the order they were sent, so
  // a test sees both how often and what was sent.
  std::vector<std::string> ZvlVersionsSent() const {
    std::vector<std::string> versions;
    for (const auto& call : factory_->messageGateway->recorder.calls())
      if (call.name == "sendZvlVersion") versions.push_back(call.args.at(0));
    return versions;
  }

  // Later checks look only at the lines logged from here on.
  void Mark() { mark_ = capture_.Lines().size(); }

  // Returns the captured lines from mark_ onwards: with ten lines and a mark of seven, the last
  // three. Before the first Mark() that is every line of the test.
  std::vector<velmora_test::LogLine> LinesSinceMark() const {
    auto lines = capture_.Lines();
    // The min keeps the erase inside the vector should fewer lines be held than at the time of the
    // mark.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(mark_, lines.size())));
    return lines;
  }

  std::vector<std::string> MessagesSinceMark() const {
    std::vector<std::string> messages;
    for (const auto& line : LinesSinceMark()) messages.push_back(line.message);
    return messages;
  }

  // Needs the exact level and the complete message. AnyMessageHolds() below is the looser check,
  // for a piece of text at any level, which suits proving that something was not logged.
  bool Logged(uint64_t level, const std::string& message) const {
    for (const auto& line : LinesSinceMark())
      if (line.level == level && line.message == message) return true;
    return false;
  }

  bool AnyMessageHolds(const std::string& text) const {
    for (const auto& message : MessagesSinceMark())
      if (message.find(text) != std::string::npos) return true;
    return false;
  }

  // The state of a FeaturesData that no entry has changed. Mind that hrvPrecheckConsent starts out
  // true while the other flags start false. The why text names the row in a failure message.
  static void ExpectDefaults(const FeaturesData& data, const std::string& why) {
    EXPECT_TRUE(data.highestCompatibleSelfUpdateVersion.empty()) << why;
    EXPECT_TRUE(data.selfUpdateFeatureId.empty()) << why;
    EXPECT_TRUE(data.referenceProducts.empty()) << why;
    EXPECT_TRUE(data.hrvErrorCodeList.empty()) << why;
    EXPECT_TRUE(data.hrvManifestUrl.empty()) << why;
    EXPECT_FALSE(data.hrvEnabled) << why;
    EXPECT_TRUE(data.hrvPrecheckConsent) << why;
    EXPECT_FALSE(data.vcRedistHandlingDisabled) << why;
  }

  ScopedSettings settings_;
  // Shared with the factory made in Make(), so the journal outlives each context.
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  RecordingContextFactory* factory_ = nullptr;  // owned by the context
  ApplicationContext* context_ = nullptr;
  CapturingTarget capture_{"YRTB_Logs"};
  size_t mark_ = 0;
};

// ---- the reply document ----

TEST_F(FeaturesTest, DocumentsWithoutEntriesAreAcceptedAndChangeNothing) {
  // Needed although the documents go to a local object: ZvlVersionsSent() at the end reads through
  // factory_, which is null before Make().
  Make();
  // Success here means that the text is well-formed XML, not that it held features. The third
  // document enables HRV, but under another root element, and so has no effect.
  const char* const documents[] = {
      "<feature-response/>",
      "<?xml version=\"1.0\"?><feature-response>\n  </feature-response>",
      // Entries count only inside the response element.
      ("<other><feature-entry id=\"com.zorvo.vli.fg.feature.enableHrv\" state=\"ENABLED\"/>"
       "</other>"),
  };
  for (const char* document : documents) {
    FeaturesData data;
    EXPECT_TRUE(data.checkFeatureList(document)) << document;
    ExpectDefaults(data, document);
  }
  EXPECT_TRUE(ZvlVersionsSent().empty());
}

TEST_F(FeaturesTest, TextThatIsNotXmlIsRefused) {
  Make();
  // The last reply starts correctly and then breaks off with both elements open; the entry it
  // began must not count.
  const char* const replies[] = {"", "feature list", "{\"feature-response\": []}",
                                 "<feature-response><feature-entry id=\"x\">"};
  for (const char* reply : replies) {
    FeaturesData data;
    EXPECT_FALSE(data.checkFeatureList(reply)) << reply;
    ExpectDefaults(data, reply);
  }
}

TEST_F(FeaturesTest, SwitchesTakeEffectOnlyWhenExactlyEnabled) {
  Make();
  // The columns give the three flags after a single entry. The precheck switch works in reverse:
  // enabling "disable" turns the consent from true to false. Rows with another case, a trailing
  // space or an unknown id leave the defaults, yet the reply as a whole is still accepted.
  const struct {
    const char* id;
    const char* state;
    bool hrvEnabled;
    bool precheckConsent;
    bool vcRedistDisabled;
  } cases[] = {
      {kEnableHrvId, "ENABLED", true, true, false},
      {kEnableHrvId, "enabled", false, true, false},
      {kEnableHrvId, "DISABLED", false, true, false},
      {kEnableHrvId, "ENABLED ", false, true, false},
      {kEnableHrvId, "", false, true, false},
      {kHrvPrecheckDisableId, "ENABLED", false, false, false},
      {kHrvPrecheckDisableId, "Enabled", false, true, false},
      {kVcRedistDisableId, "ENABLED", false, true, true},
      {kVcRedistDisableId, "DISABLED", false, true, false},
      // Ids are compared whole and exactly.
      {"com.zorvo.vli.fg.feature.enablehrv", "ENABLED", false, true, false},
      {"com.zorvo.vli.fg.feature.enableHrv.beta", "ENABLED", false, true, false},
      {"", "ENABLED", false, true, false},
  };
  for (const auto& c : cases) {
    // A fresh object for each row, since a flag set by one row would otherwise still be set in the
    // next.
    FeaturesData data;
    const std::string why = std::string(c.id) + " / " + c.state;
    ASSERT_TRUE(data.checkFeatureList(Response({Entry(c.id, c.state, "")}))) << why;
    EXPECT_EQ(data.hrvEnabled, c.hrvEnabled) << why;
    EXPECT_EQ(data.hrvPrecheckConsent, c.precheckConsent) << why;
    EXPECT_EQ(data.vcRedistHandlingDisabled, c.vcRedistDisabled) << why;
  }
}

TEST_F(FeaturesTest, EnabledHrvReadsItsErrorCodeList) {
  Make();
  // White space around the JSON is accepted, but a second value after it makes the parse fail. A
  // number or an array under errorCodeList is treated like a missing one: only a string will do.
  const struct {
    const char* data;
    const char* list;
    const char* warning;  // null: none
  } cases[] = {
      {"{\"errorCodeList\": \"1|7|42\"}", "1|7|42", nullptr},
      {"", "", "Inside parseHrvErrorCodeList. Ignoring parsing due to empty feature data"},
      {" {\"errorCodeList\": \"1|7\"}\n", "1|7", nullptr},
      {"1|7|42", "", "Inside parseHrvErrorCodeList. Parsing failed"},
      {"{\"errorCodeList\": \"1\"} {}", "", "Inside parseHrvErrorCodeList. Parsing failed"},
      {"{}", "", "Inside parseHrvErrorCodeList. errorCodeList not found"},
      {"{\"errorCodeList\": 7}", "", "Inside parseHrvErrorCodeList. errorCodeList not found"},
      {"{\"errorCodeList\": [\"7\"]}", "", "Inside parseHrvErrorCodeList. errorCodeList not found"},
      {"[\"errorCodeList\"]", "", "Inside parseHrvErrorCodeList. errorCodeList not found"},
  };
  for (const auto& c : cases) {
    // Several rows expect the same warning, so each looks only at its own lines; an earlier row's
    // warning must not satisfy a later one.
    Mark();
    FeaturesData data;
    ASSERT_TRUE(data.checkFeatureList(Response({Entry(kEnableHrvId, "ENABLED", c.data)})))
        << c.data;
    // The switch depends on the entry's state alone: HRV is on even where the code list could not
    // be read.
    EXPECT_TRUE(data.hrvEnabled) << c.data;
    EXPECT_EQ(data.hrvErrorCodeList, c.list) << c.data;
    // The raw data is logged before it is examined, so this line is expected for empty and broken
    // data as well.
    EXPECT_TRUE(Logged(30, std::string("Inside parseHrvErrorCodeList. FeatureData: ") + c.data))
        << c.data;
    if (c.warning != nullptr) {
      EXPECT_TRUE(Logged(40, c.warning)) << c.data;
    }
  }
}

TEST_F(FeaturesTest, HrvErrorCodesMatchWholeEntriesOnlyWhileHrvIsUsable) {
  Make();
  FeaturesData data;
  ASSERT_TRUE(data.checkFeatureList(
      Response({Entry(kEnableHrvId, "ENABLED", "{\"errorCodeList\": \"1|7|42\"}")})));
  ASSERT_EQ(data.hrvErrorCodeList, "1|7|42");

  // No manifest address yet: HRV cannot run, so no code is one of its codes.
  EXPECT_FALSE(data.isHrvEnabled());
  for (const char* code : {"1", "7", "42"}) EXPECT_FALSE(data.isHrvErrorCode(code)) << code;

  // Set by hand, as the entries fed in here do not supply it. isHrvEnabled() needs both the flag
  // and an address.
  data.hrvManifestUrl = "https://cdn.velmora-services.invalid/hrv/manifest.xml";
  EXPECT_TRUE(data.isHrvEnabled());
  // The list is "1|7|42". "4" is only the start of an entry, "742" only ends like one, and "1|7"
  // runs across a separator. "07" and " 7" show that codes are compared as text, without numeric
  // conversion or trimming.
  const struct {
    const char* code;
    bool listed;
  } cases[] = {{"1", true},  {"7", true},   {"42", true}, {"4", false},   {"742", false},
               {"", false},  {"1|7", false}, {"07", false}, {" 7", false}};
  for (const auto& c : cases) EXPECT_EQ(data.isHrvErrorCode(c.code), c.listed) << c.code;

  // The address is still set, so this shows the flag alone is enough to turn the codes off.
  data.hrvEnabled = false;
  EXPECT_FALSE(data.isHrvEnabled());
  EXPECT_FALSE(data.isHrvErrorCode("7"));
}

TEST_F(FeaturesTest, BearerTokenNeedsAnAccessToken) {
  Make();
  factory_->userProfile->accessToken = "tok-123";
  EXPECT_EQ(FeaturesData::makeBearerToken(*factory_->userProfile), "Bearer tok-123");
  factory_->userProfile->accessToken.clear();
  // Without a token the result is empty, not a bare "Bearer ", so a caller can tell that there is
  // nothing to send.
  EXPECT_EQ(FeaturesData::makeBearerToken(*factory_->userProfile), "");
}

// ---- self-update rules ----

TEST_F(FeaturesTest, RuleIntervalsAdmitTheRunningOsVersion) {
  Make();
  // A square bracket includes its bound and a round one leaves it out; a bound with no version is
  // open. So "[10.15.0-12.0.0)" admits 10.15.0 but would refuse 12.0.0, and "(-)" admits
  // everything. In "[11.6.0-11.6.0]" the setting 11.6 is first filled up to 11.6.0 and then equals
  // both bounds.
  const struct {
    const char* rule;
    const char* osVersion;
    bool admitted;
  } cases[] = {
      {"[10.15.0-]", "10.15.0", true},
      {"[10.15.0-]", "14.1.0", true},
      {"[10.15.0-]", "10.14.6", false},
      {"(10.15.0-)", "10.15.0", false},
      {"(10.15.0-12.0.0)", "11.6.0", true},
      {"(10.15.0-12.0.0)", "10.15.0", false},
      {"(10.15.0-12.0.0)", "12.0.0", false},
      {"[10.15.0-12.0.0)", "10.15.0", true},
      {"(10.15.0-12.0.0]", "12.0.0", true},
      {"[-12.0.0]", "12.0.0", true},
      {"[-12.0.0]", "10.13.0", true},
      {"[-12.0.0]", "12.0.1", false},
      {"(-)", "11.0.0", true},
      // Two numbers rank below three: 10.15 < 10.15.0 and 12.0 < 12.0.0.
      {"(10.15-12.0)", "10.15.0", true},
      {"(10.15-12.0)", "12.0.0", false},
      // The OS version always has three numbers.
      {"[11.6.0-11.6.0]", "11.6", true},
      // Without a "-" there is no interval.
      {"[10.15.0]", "10.15.0", false},
      {"", "10.15.0", false},
  };
  for (const auto& c : cases) {
    const std::string why = std::string(c.rule) + " on " + c.osVersion;
    // The version is changed after Make(), so the rules have to be evaluated against the settings
    // as they are at the time of the call.
    settings_.Change([&c](platform::Settings& settings) { settings.osVersion = c.osVersion; });
    FeaturesData data;
    ASSERT_TRUE(data.checkFeatureList(
        Response({Entry(kUpdateId, "ENABLED", UpdateData("6.0.0", OsxRule(c.rule)))})))
        << why;
    // A refused rule leaves the version and the feature id empty together; one is never set
    // without the other.
    EXPECT_EQ(data.highestCompatibleSelfUpdateVersion, c.admitted ? "6.0.0" : "") << why;
    EXPECT_EQ(data.selfUpdateFeatureId, c.admitted ? kUpdateId : "") << why;
  }
}

TEST_F(FeaturesTest, RuleEvaluationIsLogged) {
  Make();
  // Two numbers on purpose: the log line checked below has 11.6.0, the filled-up version that is
  // really compared.
  settings_.Change([](platform::Settings& settings) { settings.osVersion = "11.6"; });
  FeaturesData data;
  ASSERT_TRUE(data.checkFeatureList(Response(
      {Entry("com.zorvo.vld.update.stable", "ENABLED",
             UpdateData("6.1.0", OsxRule("(10.15.0-12.0.0]")))})));
  EXPECT_TRUE(Logged(30, "Platform:osx10 CurrentOSVersion: 11.6.0"));
  EXPECT_TRUE(Logged(10,
                     "Inside checkFeatureList | LowerBound:(10.15.0) UpperBound:(12.0.0) "
                     "lowerBoundInclusive:(0) upperBoundInclusive:(1)"));
  // Both results are -1 because 10.15.0 lies below 11.6.0 and 11.6.0 below 12.0.0. That puts the
  // version strictly inside, so the bracket flags logged above do not decide this case.
  EXPECT_TRUE(Logged(10, "Inside checkFeatureList | LowerBoundResult:(-1) UpperBoundResult:(-1)"));
  EXPECT_TRUE(Logged(10, "Inside checkFeatureList | Feature compatible with SUVersion:(6.1.0)"));
  EXPECT_TRUE(Logged(
      10, "Inside checkFeatureList | Updating highestCompatibleSelfUpdateVersion with:(6.1.0)"));
  EXPECT_TRUE(Logged(30,
                     "Inside checkFeatureList | SelfUpdateVersion found for user: 6.1.0 for "
                     "feature:com.zorvo.vld.update.stable"));
}

TEST_F(FeaturesTest, HighestAdmittedUpdateWinsAndIsSentOnce) {
  Make();
  // Admits the pinned 10.15.7, so the entries that use it compete by version and state alone.
  const std::string rule = OsxRule("[10.15.0-]");
  // Read in this order, 5.2.0 is replaced by 5.10.0, which neither the equal entry c nor the lower
  // 5.9.9 displaces. The comparison is by number: as text, "5.10.0" would sort before "5.2.0".
  // Entry e needs 11.0.0 and f is switched off, so their higher versions do not count.
  const std::vector<std::string> entries = {
      Entry("com.zorvo.vld.update.a", "ENABLED", UpdateData("5.2.0", rule)),
      Entry("com.zorvo.vld.update.b", "ENABLED", UpdateData("5.10.0", rule)),
      // Equal to the best so far: the first one found stays.
      Entry("com.zorvo.vld.update.c", "ENABLED", UpdateData("5.10.0", rule)),
      Entry("com.zorvo.vld.update.d", "ENABLED", UpdateData("5.9.9", rule)),
      // Higher, but not for this OS version.
      Entry("com.zorvo.vld.update.e", "ENABLED", UpdateData("7.0.0", OsxRule("[11.0.0-]"))),
      // Higher, but switched off.
      Entry("com.zorvo.vld.update.f", "DISABLED", UpdateData("8.0.0", rule)),
  };
  FeaturesData data;
  ASSERT_TRUE(data.checkFeatureList(Response(entries)));
  EXPECT_EQ(data.highestCompatibleSelfUpdateVersion, "5.10.0");
  EXPECT_EQ(data.selfUpdateFeatureId, "com.zorvo.vld.update.b");
  // The best version changed twice while the entries were read, yet only the final one was sent.
  EXPECT_EQ(ZvlVersionsSent(), (std::vector<std::string>{"5.10.0"}));
  EXPECT_TRUE(Logged(30, "Update feature flag is disabled: com.zorvo.vld.update.f"));

  // The order of the entries does not matter.
  std::vector<std::string> reversed(entries.rbegin(), entries.rend());
  FeaturesData again;
  ASSERT_TRUE(again.checkFeatureList(Response(reversed)));
  EXPECT_EQ(again.highestCompatibleSelfUpdateVersion, "5.10.0");
  // The version is the same, but the id now comes from c: of the two entries with 5.10.0 it is the
  // first one met when reading backwards.
  EXPECT_EQ(again.selfUpdateFeatureId, "com.zorvo.vld.update.c");
}

TEST_F(FeaturesTest, Arm64TakesTheMacArm64Rule) {
  // The two rules contradict each other for 10.15.7: osx10 starts at 99.0.0 and refuses it,
  // macarm64 admits it. The result therefore shows which rule was used.
  const std::string rules = "\"osx10\": \"[99.0.0-]\", \"macarm64\": \"[10.15.0-]\"";
  const struct {
    const char* architecture;
    const char* platform;
    const char* admitted;
  } cases[] = {{"arm64", "macarm64", "6.0.0"}, {"x86_64", "osx10", ""}};
  for (const auto& c : cases) {
    // The architecture is set before the context is made, and the context is destroyed at the end
    // of each round, so isArm64() is asked under the setting of its own row.
    settings_.Change(
        [&c](platform::Settings& settings) { settings.architecture = c.architecture; });
    Make();
    ASSERT_EQ(ApplicationContext::isArm64(), std::string(c.architecture) == "arm64");
    FeaturesData data;
    ASSERT_TRUE(data.checkFeatureList(
        Response({Entry(kUpdateId, "ENABLED", UpdateData("6.0.0", rules))})));
    EXPECT_EQ(data.highestCompatibleSelfUpdateVersion, c.admitted) << c.architecture;
    EXPECT_TRUE(Logged(30, std::string("Platform:") + c.platform + " CurrentOSVersion: 10.15.7"))
        << c.architecture;
    ApplicationContext::destroyInstance();
  }
}

TEST_F(FeaturesTest, MalformedUpdateDataIsLoggedAndSkipped) {
  Make();
  // Five thousand nested arrays go past the nesting limit of JsonCpp, which reports that by
  // throwing.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Level 40 goes with data that cannot be parsed or lacks a usable version or rules object, level
  // 10 with sound data that has no rule for this platform. Values of the wrong type count as
  // missing. The last row has a string under osx10, but without a "-" it is no interval and so no
  // rule.
  const struct {
    std::string data;
    uint64_t level;
    const char* message;
  } cases[] = {
      {"", 40, "Inside checkFeatureList | Unable to parse featureJsonStr"},
      {"version=6.0.0", 40, "Inside checkFeatureList | Unable to parse featureJsonStr"},
      {deep, 40, "Inside checkFeatureList | Unable to parse featureJsonStr"},
      {"{}", 40, "Inside checkFeatureList | version is missing from featureValue"},
      {"[\"version\"]", 40, "Inside checkFeatureList | version is missing from featureValue"},
      {"\"6.0.0\"", 40, "Inside checkFeatureList | version is missing from featureValue"},
      {"{\"version\": \"\"}", 40, "Inside checkFeatureList | version is missing from featureValue"},
      {"{\"version\": {\"v\": 1}, \"rules\": {\"osx10\": \"[-]\"}}", 40,
       "Inside checkFeatureList | version is missing from featureValue"},
      {"{\"version\": [\"6.0.0\"], \"rules\": {\"osx10\": \"[-]\"}}", 40,
       "Inside checkFeatureList | version is missing from featureValue"},
      {"{\"version\": \"6.0.0\"}", 40,
       "Inside checkFeatureList | RulesNode is missing from featureValue"},
      {"{\"version\": \"6.0.0\", \"rules\": null}", 40,
       "Inside checkFeatureList | RulesNode is missing from featureValue"},
      {"{\"version\": \"6.0.0\", \"rules\": [\"[-]\"]}", 40,
       "Inside checkFeatureList | RulesNode is missing from featureValue"},
      {"{\"version\": \"6.0.0\", \"rules\": \"[-]\"}", 40,
       "Inside checkFeatureList | RulesNode is missing from featureValue"},
      {"{\"version\": \"6.0.0\", \"rules\": {}}", 10,
       "Inside checkFeatureList | No rule is defined for current platform:(osx10)"},
      {"{\"version\": \"6.0.0\", \"rules\": {\"macarm64\": \"[-]\"}}", 10,
       "Inside checkFeatureList | No rule is defined for current platform:(osx10)"},
      {"{\"version\": \"6.0.0\", \"rules\": {\"osx10\": {\"from\": \"10.15\"}}}", 10,
       "Inside checkFeatureList | No rule is defined for current platform:(osx10)"},
      {"{\"version\": \"6.0.0\", \"rules\": {\"osx10\": [\"[-]\"]}}", 10,
       "Inside checkFeatureList | No rule is defined for current platform:(osx10)"},
      {"{\"version\": \"6.0.0\", \"rules\": {\"osx10\": \"10.15.7\"}}", 10,
       "Inside checkFeatureList | No rule is defined for current platform:(osx10)"},
  };
  for (const auto& c : cases) {
    Mark();
    FeaturesData data;
    bool accepted = false;
    // The exception for excessive nesting must be dealt with inside checkFeatureList(): one bad
    // entry must not break off the reading of the reply.
    EXPECT_NO_THROW(accepted = data.checkFeatureList(
                        Response({Entry(kUpdateId, "ENABLED", c.data)})))
        << c.data.substr(0, 80);
    // Bad data in an entry does not make the reply invalid; the entry is skipped and the call
    // still succeeds. The shortened data keeps the message readable for the row with ten thousand
    // brackets.
    EXPECT_TRUE(accepted) << c.data.substr(0, 80);
    EXPECT_TRUE(data.highestCompatibleSelfUpdateVersion.empty()) << c.data.substr(0, 80);
    EXPECT_TRUE(Logged(c.level, c.message)) << c.data.substr(0, 80);
  }
  // No row admitted a version, so there was nothing to send.
  EXPECT_TRUE(ZvlVersionsSent().empty());
}

// ---- reference products ----

TEST_F(FeaturesTest, ReferenceProductsNamingThisProductAreAdded) {
  ApplicationContext* context = Make();
  // The code is given in lower case and still matches KVLC in the list: the product's code is
  // turned to upper case, the codes in the list are not.
  ASSERT_TRUE(context->configXml.initWithXmlString(
      "<config><sapCode>kvlc</sapCode><secondarySapCode>VSEC</secondarySapCode></config>"));
  // Parents are separated by "{|}", and "*" stands for any product. For OnlyOthers, kvlc and vsec
  // fail on their case, and KVLC2 shows that a matching beginning is not enough. The last three
  // products are incomplete: one has no parents, one no name, and one a parent list of nothing but
  // separators.
  const std::string list =
      "<refProductList>"
      "<refProduct><name>Star</name><parentProductList>*</parentProductList></refProduct>"
      "<refProduct><name>BySap</name><parentProductList>KVLC</parentProductList></refProduct>"
      "<refProduct><name>BySecondary</name><parentProductList>VSEC</parentProductList>"
      "</refProduct>"
      "<refProduct><name>AmongOthers</name><parentProductList>other{|}KVLC</parentProductList>"
      "</refProduct>"
      // Codes compare exactly with the product's upper-case code.
      "<refProduct><name>OnlyOthers</name><parentProductList>AAAA{|}kvlc{|}KVLC2{|}vsec"
      "</parentProductList></refProduct>"
      "<refProduct><name>NoParents</name></refProduct>"
      "<refProduct><parentProductList>*</parentProductList></refProduct>"
      "<refProduct><name>Separators</name><parentProductList>{|}{|}</parentProductList>"
      "</refProduct>"
      "</refProductList>";
  // The list is read whatever the entry's state.
  ASSERT_TRUE(
      features().checkFeatureList(Response({Entry(kReferenceProductsId, "DISABLED", list)})));
  // The accepted names keep the order of the list.
  EXPECT_EQ(features().referenceProducts,
            (std::vector<std::string>{"Star", "BySap", "BySecondary", "AmongOthers"}));
  EXPECT_TRUE(Logged(30, "Inside parseReferenceProductList. FeatureData: " + list));
  EXPECT_TRUE(
      Logged(30, "Inside parseReferenceProductList. Adding AmongOthers to the refProductList"));
  EXPECT_FALSE(AnyMessageHolds("Adding OnlyOthers"));
  const auto messages = MessagesSinceMark();
  // The two invalid ones are the product without a parent list and the one without a name.
  // Separators has both elements, so it gets the warning with its name instead.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Inside parseReferenceProductList. Invalid reference product"),
            2);
  EXPECT_TRUE(Logged(40,
                     "Inside parseReferenceProductList. Ignoring Separators reference product as "
                     "parentProductList data is missing"));
  EXPECT_TRUE(
      Logged(30, "Inside parseReferenceProductList. 4 reference product(s) added for KVLC"));
}

TEST_F(FeaturesTest, ReferenceProductDataThatCannotBeReadIsIgnored) {
  ApplicationContext* context = Make();
  ASSERT_TRUE(context->configXml.initWithXmlString("<config><sapCode>KVLC</sapCode></config>"));
  // Empty data has a message of its own. Text that is not XML and XML that breaks off share the
  // other one.
  const struct {
    const char* data;
    const char* message;
  } cases[] = {
      {"", "Inside parseReferenceProductList. Ignoring parsing due to empty feature data"},
      {"Star{|}*",
       "Inside parseReferenceProductList. Ignoring parsing due to invalid feature data"},
      {"<refProductList><refProduct>",
       "Inside parseReferenceProductList. Ignoring parsing due to invalid feature data"},
  };
  for (const auto& c : cases) {
    Mark();
    FeaturesData data;
    // As with update data, an unreadable list does not make the reply fail.
    ASSERT_TRUE(data.checkFeatureList(Response({Entry(kReferenceProductsId, "ENABLED", c.data)})))
        << c.data;
    EXPECT_TRUE(data.referenceProducts.empty()) << c.data;
    EXPECT_TRUE(Logged(40, c.message)) << c.data;
  }
}

// ---- asking the feature service ----

using velmora_test::ReadRecords;

// A request header as the service received it; header names are case-insensitive.
const Json::Value* Header(const Json::Value& record, const std::string& name) {
  // Gives a pointer into the record, valid only while the record lives, so callers keep the
  // records in a variable. A missing header gives null, and so does a record without headers:
  // JsonCpp returns a null value for it, which has no member names.
  const Json::Value& headers = record["headers"];
  for (const auto& key : headers.getMemberNames())
    if (quenta::ToLowerCopy(key) == quenta::ToLowerCopy(name)) return &headers[key];
  return nullptr;
}

// Adds a real HTTP exchange to the base fixture. Serve() writes a script, starts the service
// process and points the context at its port; a test then calls fetchFeatures() and reads the
// received requests back from the record file.
class FeaturesFetchTest : public FeaturesTest {
 protected:
  void SetUp() override {
    FeaturesTest::SetUp();
    settings_.Change([](platform::Settings& settings) { settings.allowLoopbackHttp = true; });
    work_ = std::make_unique<velmora_test::TempDir>("features-" + velmora_test::CurrentTestName());
  }

  void TearDown() override {
    // The process is stopped before the context and the log target go, and before the folder with
    // its script and record file is removed along with work_.
    service_.Stop();
    FeaturesTest::TearDown();
  }

  // Starts the stand-in answering /features with the reply (a JSON object of the script's
  // reply fields) and points the context's feature address at it.
  void Serve(const std::string& reply) {
    // The reply is spliced into the route as raw JSON members. The assertions here end only this
    // function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    const std::string script = work_->path() + "/script.json";
    ASSERT_TRUE(velmora_test::WriteFile(
        script, "{\"routes\": [{\"path\": \"/features\", \"method\": \"GET\", " + reply + "}]}"));
    std::string error;
    ASSERT_TRUE(service_.Start(ServicesPath(),
                               {"--script", script, "--record", RecordPath(),
                                "--exit-on-stdin-eof"},
                               &error))
        << error;
    // The port is known only once the service runs, so the address can be configured no earlier.
    PointAt(service_.port());
  }

  void PointAt(int port) {
    // A context that already exists is kept, so a test can start the service more than once, or
    // set values through factory_, without losing them.
    if (context_ == nullptr) Make();
    ASSERT_TRUE(context_->configXml.initWithXmlString(
        "<config><sapCode>KVLC</sapCode><featureServiceUrl>http://127.0.0.1:" +
        std::to_string(port) + "/features</featureServiceUrl></config>"));
    // Checks that the address arrived unchanged; otherwise a failed fetch could be due to the
    // configuration and not to the reply under test.
    ASSERT_EQ(context_->configXml.getFeatureServiceUrl(),
              "http://127.0.0.1:" + std::to_string(port) + "/features");
  }

  // Gives members without the surrounding braces, to be joined into a route. The JSON writer
  // escapes the quotes and line breaks of the XML: <a b="1"/> becomes "<a b=\"1\"/>".
  static std::string BodyReply(const std::string& body) {
    Json::Value text(body);
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer put the value on one line.
    builder["indentation"] = "";
    return "\"contentType\": \"application/xml\", \"body\": " + Json::writeString(builder, text);
  }

  // The same path is handed to the service for writing and used by Records() for reading.
  std::string RecordPath() const { return work_->path() + "/requests.jsonl"; }
  // Reads the file anew at each call, so a later call also sees the requests made in between.
  std::vector<Json::Value> Records() const { return ReadRecords(RecordPath()); }

  // Created in SetUp() rather than here, and declared before service_, so that the folder is
  // destroyed after the process object.
  std::unique_ptr<velmora_test::TempDir> work_;
  velmora_test::ServiceProcess service_;
};

TEST_F(FeaturesFetchTest, RepliedFeaturesAreRead) {
  // Each known entry fills a different field, so one lost or mixed-up entry shows in its own check
  // below. The entry with the unknown id must neither fail the reply nor change anything.
  const std::string reply = Response({
      Entry("com.zorvo.vld.update.stable", "ENABLED",
            UpdateData("6.2.0", OsxRule("[10.15.0-]"))),
      Entry(kReferenceProductsId, "ENABLED",
            "<refProductList><refProduct><name>Lumen</name>"
            "<parentProductList>KVLC</parentProductList></refProduct></refProductList>"),
      Entry(kEnableHrvId, "ENABLED", "{\"errorCodeList\": \"12|34\"}"),
      Entry(kHrvPrecheckDisableId, "ENABLED", ""),
      Entry(kVcRedistDisableId, "ENABLED", ""),
      Entry("com.zorvo.vli.unknown", "ENABLED", "ignored"),
  });
  ASSERT_NO_FATAL_FAILURE(Serve(BodyReply(reply)));
  EXPECT_TRUE(features().fetchFeatures());
  EXPECT_EQ(features().responseText, reply);
  EXPECT_EQ(features().highestCompatibleSelfUpdateVersion, "6.2.0");
  EXPECT_EQ(features().selfUpdateFeatureId, "com.zorvo.vld.update.stable");
  EXPECT_EQ(features().referenceProducts, (std::vector<std::string>{"Lumen"}));
  EXPECT_TRUE(features().hrvEnabled);
  EXPECT_EQ(features().hrvErrorCodeList, "12|34");
  EXPECT_FALSE(features().hrvPrecheckConsent);
  EXPECT_TRUE(features().vcRedistHandlingDisabled);
  EXPECT_EQ(ZvlVersionsSent(), (std::vector<std::string>{"6.2.0"}));
  // One fetch makes one request: a good reply is not asked for twice.
  ASSERT_EQ(Records().size(), 1u);
}

TEST_F(FeaturesFetchTest, ReplyWithoutEntriesChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Serve(BodyReply("<feature-response></feature-response>")));
  EXPECT_TRUE(features().fetchFeatures());
  // The reply text is kept even when it holds no features.
  EXPECT_EQ(features().responseText, "<feature-response></feature-response>");
  ExpectDefaults(features(), "no entries");
  EXPECT_TRUE(ZvlVersionsSent().empty());
}

TEST_F(FeaturesFetchTest, MalformedReplyIsRefused) {
  // The entry for enabling HRV is complete up to its start tag, but neither element is closed.
  const std::string reply = "<feature-response><feature-entry id=\"" + std::string(kEnableHrvId) +
                            "\" state=\"ENABLED\">";
  ASSERT_NO_FATAL_FAILURE(Serve(BodyReply(reply)));
  EXPECT_FALSE(features().fetchFeatures());
  // The text is stored before it is judged, so a refused reply can still be read afterwards while
  // the flags keep their defaults.
  EXPECT_EQ(features().responseText, reply);
  ExpectDefaults(features(), "malformed");
}

TEST_F(FeaturesFetchTest, EmptyRepliesAreRefusedWithALogLine) {
  // An empty success and an empty failure alike.
  for (const char* reply : {"\"status\": 200, \"body\": \"\"", "\"status\": 503, \"body\": \"\""}) {
    // Each round needs a service with another script. In the first round none has been started
    // yet.
    service_.Stop();
    Mark();
    ASSERT_NO_FATAL_FAILURE(Serve(reply));
    EXPECT_FALSE(features().fetchFeatures()) << reply;
    EXPECT_TRUE(features().responseText.empty()) << reply;
    // The status makes no difference here: with 200 and with 503 alike, the missing body is what
    // gets logged.
    EXPECT_TRUE(Logged(40, "Could not get FeaturesData data since it is empty")) << reply;
    ExpectDefaults(features(), reply);
  }
}

TEST_F(FeaturesFetchTest, ServiceThatCannotBeReachedLeavesTheDefaults) {
  // The reply would switch a flag if it arrived, so the defaults checked at the end also show that
  // nothing was received.
  ASSERT_NO_FATAL_FAILURE(Serve(BodyReply(Response({Entry(kVcRedistDisableId, "ENABLED", "")}))));
  // Read while the service runs: the port is needed after the stop, to aim at an address that was
  // just in use.
  const int port = service_.port();
  service_.Stop();
  PointAt(port);  // nobody listens there now
  // A marker text: a request that gets no answer must leave the earlier reply in place.
  features().responseText = "earlier reply";
  EXPECT_FALSE(features().fetchFeatures());
  EXPECT_EQ(features().responseText, "earlier reply");
  EXPECT_TRUE(Logged(40, "Could not get FeaturesData data since it is empty"));
  ExpectDefaults(features(), "unreachable");
}

TEST_F(FeaturesFetchTest, RequestCarriesTheInstallerHeadersAndTheBearerToken) {
  const struct {
    const char* token;
    const char* authorization;  // null: not sent
  } cases[] = {{"tok-123", "Bearer tok-123"}, {"", nullptr}};
  ASSERT_NO_FATAL_FAILURE(Serve(BodyReply("<feature-response/>")));
  for (const auto& c : cases) {
    Mark();
    // Both rounds use the same service and record file, so the count grows. Comparing with the
    // number before proves that this round sent exactly one request and that the last record
    // belongs to it.
    const size_t before = Records().size();
    factory_->userProfile->accessToken = c.token;
    EXPECT_TRUE(features().fetchFeatures()) << c.token;
    // Kept in a variable because sent and the header pointers below refer to data inside it.
    const auto records = Records();
    ASSERT_EQ(records.size(), before + 1) << c.token;
    const Json::Value& sent = records.back();
    EXPECT_EQ(sent["method"].asString(), "GET");
    EXPECT_EQ(sent["target"].asString(), "/features");
    const struct {
      const char* name;
      const char* value;
    } expected[] = {{"x-zorvo-app-id", "VelmoraInstaller"},
                    {"x-zorvo-app-version", "2.8.0.27"},
                    {"Accept", "application/xml"}};
    for (const auto& header : expected) {
      const Json::Value* value = Header(sent, header.name);
      ASSERT_NE(value, nullptr) << header.name;
      EXPECT_EQ(value->asString(), header.value) << header.name;
    }
    const Json::Value* authorization = Header(sent, "Authorization");
    if (c.authorization == nullptr) {
      // Without a token the header has to be absent altogether, not sent with an empty value.
      EXPECT_EQ(authorization, nullptr);
    } else {
      ASSERT_NE(authorization, nullptr);
      EXPECT_EQ(authorization->asString(), c.authorization);
      // Makes sure the token does not reach the log. The check belongs in this branch: an empty
      // token would be found in every message.
      EXPECT_FALSE(AnyMessageHolds(c.token));
    }
  }
}

TEST_F(FeaturesFetchTest, TokenIsWithheldFromPlainHttpWhenLoopbackHttpIsOff) {
  ASSERT_NO_FATAL_FAILURE(Serve(BodyReply("<feature-response/>")));
  factory_->userProfile->accessToken = "tok-secret";
  // Turned off only after Serve(), so the service and the address are in place and the setting is
  // the only thing that differs from a fetch that works.
  settings_.Change([](platform::Settings& settings) { settings.allowLoopbackHttp = false; });
  EXPECT_FALSE(features().fetchFeatures());
  // Holds as well when no request was recorded at all. What is required is that no request carried
  // the token.
  for (const auto& record : Records()) EXPECT_EQ(Header(record, "Authorization"), nullptr);
  const auto lines = LinesSinceMark();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const velmora_test::LogLine& line) {
    return line.level == 40 && line.message.find("withheld") != std::string::npos;
  }));
  // The warning may say that a token was held back but must not quote it.
  EXPECT_FALSE(AnyMessageHolds("tok-secret"));
}

TEST_F(FeaturesFetchTest, ProxyCredentialsOfTheContextAnswerTheProxy) {
  // Writes its own script instead of using Serve(), because the proxy block stands beside the
  // routes and not inside one.
  const std::string script = work_->path() + "/script.json";
  ASSERT_TRUE(velmora_test::WriteFile(
      script,
      "{\"proxy\": {\"user\": \"proxy-user\", \"password\": \"proxy-pass\"}, \"routes\": [{"
      "\"path\": \"/features\", " +
          BodyReply(Response({Entry(kVcRedistDisableId, "ENABLED", "")})) + "}]}"));
  std::string error;
  ASSERT_TRUE(service_.Start(ServicesPath(),
                             {"--script", script, "--record", RecordPath(), "--exit-on-stdin-eof"},
                             &error))
      << error;
  const int port = service_.port();
  // The same process serves as proxy and as feature service, so both use one port. The settings
  // name only the proxy's host, port and kind; the credentials come from the context.
  settings_.Change([port](platform::Settings& settings) {
    settings.proxy.host = "127.0.0.1";
    settings.proxy.port = port;
    settings.proxy.kind = "http";
  });
  PointAt(port);
  // Set after PointAt(), which creates the context, and before the fetch that needs them.
  context_->proxyUser = "proxy-user";
  context_->proxyPassword = "proxy-pass";
  EXPECT_TRUE(features().fetchFeatures());
  EXPECT_TRUE(features().vcRedistHandlingDisabled);
  const auto records = Records();
  // The first request has no accepted credentials and is refused by the proxy; the client then
  // repeats it with the answer. A single record would mean that the challenge was skipped or not
  // answered.
  ASSERT_EQ(records.size(), 2u);  // challenged, then answered
  EXPECT_TRUE(records[1]["proxyForm"].asBool());
  const Json::Value* answer = Header(records[1], "Proxy-Authorization");
  ASSERT_NE(answer, nullptr);
  // HTTP Basic joins user and password with a colon and encodes the result in Base64, so this
  // value changes whenever either credential above does.
  EXPECT_EQ(answer->asString(), "Basic cHJveHktdXNlcjpwcm94eS1wYXNz");
}

}  // namespace
