// Which version of the product this machine can install: OS ranges, compatibility scripts run
// in the JavaScript helper, the version walk with its analytics parameters, and the background
// hardware summary the scripts are given.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationContext.h"
#include "CompatibilityCheck.h"
#include "JSUtils.h"
#include "RecordingContextTest.h"
#include "TestHelpers.h"

namespace {

using Params = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the system time cannot disturb the limits tested
// with it. The fraction is cut off, not rounded up, so a reading of 200 means that at least 200 ms
// have passed.
long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A script whose function returns the given JSON text as it is.
std::string Returning(const std::string& json) {
  // The JSON is put between single quotes in the script, so it must hold no single quote,
  // backslash or line break; those would change or break the script instead of reaching the parser
  // as they are.
  return "function checkCompatibility(clientInfo, summary) { return '" + json + "'; }";
}

const char kPass[] = R"({"checkResult":"success"})";
// The order of the two entries shows in the results: the types are joined to "gpu ,ram" and the
// messages become m1, m2.
const char kWarnGpuRam[] = R"({"checkResult":"warn","failingList":)"
                           R"([{"type":"gpu","message":"m1"},{"type":"ram","message":"m2"}]})";
// The action "block" makes this SCRIPT_BLOCKING, which ends the version walk.
const char kFailBlock[] = R"({"checkResult":"fail","action":"block",)"
                          R"("failingList":[{"type":"gpu","message":"Graphics too old"}]})";
// The same checkResult without an action is SCRIPT_FAILED, after which the walk tries the next
// older version.
const char kFailNoAction[] =
    R"({"checkResult":"fail","failingList":[{"type":"cpu","message":"Processor too slow"}]})";
const char kThrows[] =
    "function checkCompatibility(clientInfo, summary) { throw new Error('no verdict'); }";

// Echoes both arguments back as the messages of a warning: "client" first, then "summary".
const char kEcho[] =
    "function checkCompatibility(clientInfo, summary) {\n"
    "  return JSON.stringify({checkResult: 'warn', failingList: [\n"
    "    {type: 'client', message: clientInfo}, {type: 'summary', message: summary}]});\n"
    "}";

// Tests fill the catalogue with AddVersion and call Select for the whole version walk, or hand one
// script to Run to have it judged alone. Both leave their results in the fields below and reset
// them at the start of the next call, so results must be read before selecting or running again.
class CompatibilityTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    settings_.Change([](platform::Settings& s) {
      s.tools["jsrunner"] = JSRUNNER_PATH;
      s.osVersion = "10.15.7";
    });
    MakeContext();
    context_->locale = "en_US";
    // Borrowed: the context owns the check, so this pointer must not be used once the context has
    // been destroyed.
    check_ = context_->compatibilityCheck.get();
    catalogue_ = factory_->productsData;
    catalogue_->systemRequirementURL = "https://example.invalid/sysreq";
  }

  // Changes the version under a context that already exists; the next Select works with the new
  // one.
  void SetOS(const std::string& version) {
    settings_.Change([&](platform::Settings& s) { s.osVersion = version; });
  }

  // A catalogue version, listed after those added before it (latest first).
  void AddVersion(const std::string& version, const std::string& script,
                  const std::string& range = "", bool applicable = true) {
    // The walk takes the list in order, so the first version added counts as the latest. A version
    // that is not applicable is still listed, and an empty script or range leaves no entry in its
    // map, which is how a test says that the version has none.
    catalogue_->versions.push_back(version);
    if (applicable) catalogue_->applicableVersions.push_back(version);
    if (!script.empty()) catalogue_->compatibilityScripts[version] = script;
    if (!range.empty()) catalogue_->osRanges[version] = range;
  }

  CompatibilityVerdict Select() {
    outcome_ = CompatibilityScriptOutcome();
    minimumOS_.clear();
    eventParams_.clear();
    ingestParams_.clear();
    return check_->selectApplicableVersion(outcome_, minimumOS_, eventParams_, ingestParams_);
  }

  ScriptCheckStatus Run(const std::string& script) {
    outcome_ = CompatibilityScriptOutcome();
    failingTypes_.clear();
    return check_->runCompatibilityScript(script, outcome_, failingTypes_);
  }

  bool Logged(uint64_t level, const std::string& message) const {
    // Level, text and tag must all match, the text in full. Lines from the whole test are
    // searched, so a check that something was not logged has to come before the call that does log
    // it.
    for (const auto& line : capture_.Lines())
      if (line.level == level && line.message == message && line.tag == "CompatibilityCheck")
        return true;
    return false;
  }
  size_t CountLogged(const std::string& message) const {
    size_t count = 0;
    for (const auto& line : capture_.Lines()) count += line.message == message ? 1 : 0;
    return count;
  }

  velmora_test::ScopedSettings settings_;
  CompatibilityCheck* check_ = nullptr;
  RecordingProductsData* catalogue_ = nullptr;
  CompatibilityScriptOutcome outcome_;
  std::string failingTypes_;
  std::string minimumOS_;
  Params eventParams_;
  Params ingestParams_;
};

// ---- OS ranges ----

struct RangeCase {
  // minimumBefore goes in and minimumAfter comes back through the same argument. An empty minimum
  // is filled by a lower bound, and a given one is lowered but not raised: 10.14 becomes 10.13,
  // while 10.9 stays.
  const char* name;
  Strings ranges;
  const char* os;
  const char* minimumBefore;
  bool matches;
  const char* minimumAfter;
};

TEST_F(CompatibilityTest, OSRangesFollowVersionComparison) {
  const RangeCase cases[] = {
      {"empty list", {}, "10.12.6", "", true, ""},
      {"open range below", {"10.13-"}, "10.12.6", "", false, "10.13"},
      {"open range above", {"10.13-"}, "10.14.1", "", true, "10.13"},
      {"lower bound itself", {"10.13.0-"}, "10.13.0", "", true, "10.13.0"},
      {"two-part max below three-part OS", {"10.12-10.15"}, "10.15.4", "", false, "10.12"},
      {"three-part max", {"10.12-10.15.7"}, "10.15.4", "", true, "10.12"},
      {"single two-part version", {"10.15"}, "10.15.0", "", false, "10.15"},
      {"single two-part version, later patch", {"10.15"}, "10.15.4", "", false, "10.15"},
      {"single three-part version", {"10.15.4"}, "10.15.4", "", true, "10.15.4"},
      {"no lower bound, inside", {"-10.14"}, "10.13.6", "", true, ""},
      {"no lower bound, above", {"-10.14"}, "10.15.7", "", false, ""},
      {"bare dash", {"-"}, "10.9.5", "", true, ""},
      {"extra parts ignored", {"10.13-10.14-10.16"}, "10.14.5", "", false, "10.13"},
      {"empty range skipped", {"", "10.11-"}, "10.12.0", "", true, "10.11"},
      {"later ranges do not lower", {"10.14-", "10.11-"}, "10.15.7", "", true, "10.14"},
      {"second range matches", {"10.14-10.14.6", "10.11-"}, "10.15.7", "", true, "10.11"},
      {"none matches, smallest kept", {"10.16-", "10.14-10.15"}, "10.15.7", "", false, "10.14"},
      {"smaller minimum given", {"10.13-"}, "10.12.0", "10.9", false, "10.9"},
      {"larger minimum given", {"10.13-"}, "10.12.0", "10.14", false, "10.13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string minimum = c.minimumBefore;
    EXPECT_EQ(CompatibilityCheck::checkOSRanges(c.ranges, c.os, minimum), c.matches);
    // The minimum is the smallest lower bound among the ranges examined, and it is reported on a
    // match too. With "10.16-" and "10.14-10.15" it ends at 10.14; with "10.14-" and "10.11-" the
    // first range already holds for 10.15.7, so 10.11 is not seen.
    EXPECT_EQ(minimum, c.minimumAfter);
  }
}

TEST_F(CompatibilityTest, OSRangeChecksAreLogged) {
  std::string minimum;
  EXPECT_TRUE(CompatibilityCheck::checkOSRanges({}, "10.15.7", minimum));
  EXPECT_TRUE(Logged(30, "No range list to check. So assuming it to satisfy OS Requirements"));

  // For 10.15.7 the first range fails and sets the minimum to 10.16; the second holds and lowers
  // it to 10.14; the third is not reached.
  EXPECT_TRUE(
      CompatibilityCheck::checkOSRanges({"10.16-", "10.14-", "10.10-"}, "10.15.7", minimum));
  EXPECT_TRUE(Logged(20, "Checking for Range is: 10.16-"));
  EXPECT_TRUE(Logged(20, "Updating minimumOSVersionRequired to: 10.16"));
  EXPECT_TRUE(Logged(20, "Checking for Range is: 10.14-"));
  EXPECT_TRUE(Logged(20, "Updating minimumOSVersionRequired to: 10.14"));
  EXPECT_TRUE(Logged(20, "Validated Range is: 10.14-"));
  // Examination stops at the first match.
  EXPECT_FALSE(Logged(20, "Checking for Range is: 10.10-"));
  EXPECT_EQ(minimum, "10.14");
}

// ---- Scripts ----

struct ScriptCase {
  const char* name;
  std::string script;
  ScriptCheckStatus status;
  // 0 for a warning, 1 for a failure with or without a block, and -1 when the script passed or
  // gave no verdict.
  int32_t kind;
  const char* failingTypes;
  Strings messages;
};

// Words are compared exactly, so neither "Success" nor the action "Block" is recognised. Throwing,
// a syntax error, a missing function or a result that is not text all end as SCRIPT_NOT_EVALUATED
// rather than as a failure. A success leaves the failing list unread, while an unknown word still
// has its list read.
TEST_F(CompatibilityTest, ScriptVerdictsBecomeStatuses) {
  const ScriptCase cases[] = {
      {"success reads nothing else",
       Returning(R"({"checkResult":"success","failingList":[{"type":"gpu","message":"m"}]})"),
       SCRIPT_PASSED, -1, "", {}},
      {"warn", Returning(kWarnGpuRam), SCRIPT_WARNED, 0, "gpu ,ram", {"m1", "m2"}},
      {"fail and block", Returning(kFailBlock), SCRIPT_BLOCKING, 1, "gpu", {"Graphics too old"}},
      {"fail without action", Returning(kFailNoAction), SCRIPT_FAILED, 1, "cpu",
       {"Processor too slow"}},
      {"fail with another action",
       Returning(R"({"checkResult":"fail","action":"Block","failingList":[]})"), SCRIPT_FAILED, 1,
       "", {}},
      {"warn without a list", Returning(R"({"checkResult":"warn"})"), SCRIPT_WARNED, 0, "", {}},
      {"other case keeps the list",
       Returning(R"({"checkResult":"Success","failingList":[{"type":"a","message":"b"}]})"),
       SCRIPT_NOT_EVALUATED, -1, "a", {"b"}},
      {"unknown word", Returning(R"({"checkResult":"pass"})"), SCRIPT_NOT_EVALUATED, -1, "", {}},
      {"no checkResult", Returning(R"({"action":"block"})"), SCRIPT_NOT_EVALUATED, -1, "", {}},
      {"checkResult an object",
       Returning(R"({"checkResult":{"a":1},"failingList":[{"type":[1],"message":{}}]})"),
       SCRIPT_NOT_EVALUATED, -1, "", {""}},
      {"entries that are not objects",
       Returning(R"({"checkResult":"warn","failingList":["x",{"type":7,"message":true}]})"),
       SCRIPT_WARNED, 0, " ,7", {"", "true"}},
      {"not JSON", Returning("all good"), SCRIPT_NOT_EVALUATED, -1, "", {}},
      {"JSON but not an object", Returning(R"(["success"])"), SCRIPT_NOT_EVALUATED, -1, "", {}},
      {"throws", kThrows, SCRIPT_NOT_EVALUATED, -1, "", {}},
      {"syntax error", "function checkCompatibility( {", SCRIPT_NOT_EVALUATED, -1, "", {}},
      {"no such function", "function check() { return '{}'; }", SCRIPT_NOT_EVALUATED, -1, "",
       {}},
      {"returns no text", "function checkCompatibility() { return {checkResult: 'success'}; }",
       SCRIPT_NOT_EVALUATED, -1, "", {}},
      {"empty script", "", SCRIPT_NOT_EVALUATED, -1, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.script), c.status);
    EXPECT_EQ(outcome_.kind, c.kind);
    // Types are joined with " ," and unusable ones count as empty text. The entries "x" and {type:
    // 7, message: true} give the types " ,7" and the messages "" and "true", so an entry that is
    // not an object still keeps its place.
    EXPECT_EQ(failingTypes_, c.failingTypes);
    EXPECT_EQ(outcome_.failingMessages, c.messages);
  }
}

TEST_F(CompatibilityTest, ScriptRunsAreLogged) {
  // An empty script is turned away after the waiting line is logged but before the executing line.
  // The absence is checked ahead of the next run, which does log that line.
  EXPECT_EQ(Run(""), SCRIPT_NOT_EVALUATED);
  EXPECT_TRUE(Logged(10, "Waiting to executing script for hardware checks"));
  EXPECT_TRUE(Logged(40, "Empty compatibilityCheckScript. Skipping check."));
  EXPECT_FALSE(Logged(10, "Executing script for hardware checks"));

  EXPECT_EQ(Run(kThrows), SCRIPT_NOT_EVALUATED);
  EXPECT_TRUE(Logged(10, "Executing script for hardware checks"));
  EXPECT_TRUE(Logged(40,
                     "Script execution for checking system requirements has failed. Assuming "
                     "system requirements are satisfied"));

  EXPECT_EQ(Run(Returning(kPass)), SCRIPT_PASSED);
  EXPECT_TRUE(Logged(30,
                     std::string("Script execution for checking system requirements has "
                                 "succeeded with result: ") +
                         kPass + "."));
  // A passing result is not re-written with the requirements address.
  EXPECT_EQ(catalogue_->recorder.count("getSystemRequirementURL"), 0u);

  // A warning is written anew with the catalogue's address appended as systemRequirementURL. The
  // expected text is that JSON followed by the full stop of the log line.
  EXPECT_EQ(Run(Returning(R"({"checkResult":"warn","failingList":[]})")), SCRIPT_WARNED);
  EXPECT_TRUE(Logged(30,
                     "New json as a result of js execution and sys Requiremnt url: "
                     R"({"checkResult":"warn","failingList":[],)"
                     R"("systemRequirementURL":"https://example.invalid/sysreq"}.)"));
}

TEST_F(CompatibilityTest, ScriptGetsClientInfoAndSummary) {
  context_->locale = "fr_FR";
  const std::string summary = R"({"os":{"osVersion":"10.15.7"},"ramInGB":"16"})";
  check_->setSummaryFetcher([&](std::string& out, quenta::Logger*) {
    out = summary;
    return true;
  });
  // With true the fetch runs in the background. The script run waits for it, so the test needs no
  // wait of its own.
  ASSERT_TRUE(check_->fetchHardwareSummary(true));
  EXPECT_EQ(Run(kEcho), SCRIPT_WARNED);
  // The client info ends in a line break that reaches the script as part of the text. Its locale
  // is the one set in this test after the context was built, not the en_US of SetUp.
  const std::string clientInfo = "{\"context\":\"YRT\",\"locale\":\"fr_FR\"}\n";
  EXPECT_EQ(outcome_.failingMessages, (Strings{clientInfo, summary}));
  EXPECT_EQ(failingTypes_, "client ,summary");
  EXPECT_TRUE(Logged(30, "clientInfoJsonString: " + clientInfo + ":"));
  EXPECT_TRUE(Logged(30, "Fetching Hardware Summary"));
  EXPECT_TRUE(Logged(30, "Fetching Hardware Summary done"));
}

TEST_F(CompatibilityTest, ScriptGetsTheMachinesRealSummary) {
  // No fetcher is set, so the check uses its own. An empty summary would make JSON.parse throw and
  // end as SCRIPT_NOT_EVALUATED, so a pass proves that a summary with an os object arrived.
  ASSERT_TRUE(check_->fetchHardwareSummary(true));
  const char script[] =
      "function checkCompatibility(clientInfo, summary) {\n"
      "  var machine = JSON.parse(summary);\n"
      "  var ok = typeof machine === 'object' && typeof machine.os === 'object';\n"
      "  return JSON.stringify({checkResult: ok ? 'success' : 'fail'});\n"
      "}";
  EXPECT_EQ(Run(script), SCRIPT_PASSED);
  EXPECT_FALSE(check_->hardwareSummary().empty());
}

TEST_F(CompatibilityTest, ScriptThatNeverEndsIsStoppedAtTheTimeLimit) {
  JSUtils::Limits limits;
  limits.timeLimitMs = 1000;
  check_->setScriptLimits(limits);
  const auto start = Clock::now();
  EXPECT_EQ(Run("function checkCompatibility() { for (;;) {} }"), SCRIPT_NOT_EVALUATED);
  const long long elapsed = MillisecondsSince(start);
  // The lower bound shows that the script was given its full second; the upper one leaves room for
  // starting and stopping the helper on a slow machine.
  EXPECT_GE(elapsed, 1000);
  EXPECT_LT(elapsed, 8000);
  EXPECT_EQ(outcome_.kind, -1);
  EXPECT_TRUE(Logged(40,
                     "Script execution for checking system requirements has failed. Assuming "
                     "system requirements are satisfied"));
}

TEST_F(CompatibilityTest, ScriptPastTheMemoryLimitIsNotEvaluated) {
  JSUtils::Limits limits;
  limits.memoryLimitBytes = 1;  // any helper is past it
  check_->setScriptLimits(limits);
  // This script passes under the normal limits, so the memory limit alone accounts for the missing
  // verdict.
  EXPECT_EQ(Run(Returning(kPass)), SCRIPT_NOT_EVALUATED);
}

// ---- The version walk ----

TEST_F(CompatibilityTest, EmptyCatalogueIsCompatible) {
  // With no versions to judge, nothing speaks against installing, and no analytics are collected.
  // A list that has versions but none applicable is treated the opposite way, as
  // NoApplicableVersion shows.
  EXPECT_EQ(Select(), VERDICT_LATEST_COMPATIBLE);
  EXPECT_TRUE(eventParams_.empty());
  EXPECT_TRUE(ingestParams_.empty());
  EXPECT_EQ(outcome_.kind, -1);
  EXPECT_TRUE(Logged(30, "Product Version List is empty. So returning true for OS Checks "));
}

TEST_F(CompatibilityTest, LatestVersionThatPassesIsInstalled) {
  AddVersion("5.3.1", Returning(kPass));
  // This version would block if it were reached; the single checkVersionApplicable call counted at
  // the end shows that it is not.
  AddVersion("5.2.0", Returning(kFailBlock));
  EXPECT_EQ(Select(), VERDICT_LATEST_COMPATIBLE);
  // The two maps carry the same facts under different key styles. As nothing was skipped or
  // failed, no event.error_ keys are written.
  EXPECT_EQ(eventParams_, (Params{{"latestApplicableVersion", "5.3.1"},
                                  {"versionGettingInstalled", "5.3.1"}}));
  EXPECT_EQ(ingestParams_, (Params{{"vli.latest_applicable_version", "5.3.1"},
                                   {"vli.version_getting_installed", "5.3.1"}}));
  EXPECT_EQ(outcome_.kind, -1);
  EXPECT_TRUE(minimumOS_.empty());
  EXPECT_TRUE(Logged(20, "Getting CompatibilityCheckScript for version '5.3.1'"));
  EXPECT_TRUE(Logged(30, "Latest product version '5.3.1' can be installed"));
  // The walk stops at the first installable version.
  EXPECT_EQ(catalogue_->recorder.count("checkVersionApplicable"), 1u);
}

TEST_F(CompatibilityTest, BlockingLatestVersionKeepsItsOutcome) {
  AddVersion("3.0", Returning(kFailBlock));
  AddVersion("2.0", Returning(kPass));
  // A block is final even though 2.0 would pass: only one script is requested, that of 3.0.
  EXPECT_EQ(Select(), VERDICT_INCOMPATIBLE);
  EXPECT_EQ(outcome_.kind, 1);
  EXPECT_EQ(outcome_.failingMessages, (Strings{"Graphics too old"}));
  // Dots in the version become underscores in the key, so 3.0 gives failingParams_3_0.
  EXPECT_EQ(eventParams_, (Params{{"latestApplicableVersion", "3.0"},
                                  {"versionBlocking", "3.0"},
                                  {"failingParams_3_0", "gpu"}}));
  EXPECT_EQ(ingestParams_, (Params{{"vli.latest_applicable_version", "3.0"},
                                   {"vli.version_blocking", "3.0"},
                                   {"vli.failing_params_3_0", "gpu"},
                                   {"event.error_type", "yrt"},
                                   {"event.error_code", "706"},
                                   {"event.error_desc", "VersionBlocking:3.0 {{|}} "}}));
  EXPECT_TRUE(Logged(40, "Current system is incompatibile for version '3.0'. Showing error."));
  EXPECT_EQ(catalogue_->recorder.count("getCompatibilityCheckScript"), 1u);
}

TEST_F(CompatibilityTest, BlockingOlderVersionKeepsNoOutcome) {
  AddVersion("3.0", "", "10.16-");
  AddVersion("2.0", Returning(R"({"checkResult":"fail","action":"block"})"));
  EXPECT_EQ(Select(), VERDICT_INCOMPATIBLE);
  // A block fills the outcome only when it comes from the latest version. Here 3.0 already fell to
  // its system range, so the block of 2.0 leaves kind at -1, while the minimum still comes from
  // 3.0.
  EXPECT_EQ(outcome_.kind, -1);
  EXPECT_EQ(minimumOS_, "10.16");
  // Written even when the script listed no failing types.
  EXPECT_EQ(eventParams_.at("failingParams_2_0"), "");
  EXPECT_EQ(ingestParams_.at("event.error_desc"),
            "VersionBlocking:2.0 {{|}} VersionSkippedDueToOSRange:3.0 {{|}} ");
}

TEST_F(CompatibilityTest, OlderVersionAfterAFailedScript) {
  AddVersion("3.0", Returning(kFailNoAction));
  AddVersion("2.0", "");
  // 3.0 fails without blocking, so the walk goes on, and 2.0 is accepted because it has neither a
  // script nor a range. The failure of 3.0 stays in outcome_ although 2.0 is the version to
  // install.
  EXPECT_EQ(Select(), VERDICT_PREVIOUS_COMPATIBLE);
  EXPECT_EQ(eventParams_, (Params{{"latestApplicableVersion", "3.0"},
                                  {"versionsSkippedDueToScript", "3.0,"},
                                  {"failingParams_3_0", "cpu"},
                                  {"versionGettingInstalled", "2.0"}}));
  EXPECT_EQ(ingestParams_, (Params{{"vli.latest_applicable_version", "3.0"},
                                   {"vli.versions_skipped_due_to_script", "3.0,"},
                                   {"vli.failing_params_3_0", "cpu"},
                                   {"vli.version_getting_installed", "2.0"},
                                   {"event.error_type", "yrt"},
                                   {"event.error_code", "706"},
                                   {"event.error_desc", "VersionSkippedDueToScript:3.0 {{|}} "}}));
  EXPECT_EQ(outcome_.kind, 1);
  EXPECT_EQ(outcome_.failingMessages, (Strings{"Processor too slow"}));
  EXPECT_TRUE(Logged(
      40, "Current system is incompatibile for version '3.0'. Checking previous versions."));
  EXPECT_TRUE(Logged(30, "CompatibilityCheckScript not present for version '2.0'. Getting OS "
                         "Range List."));
  EXPECT_TRUE(Logged(30, "Previous product version '2.0' can be installed"));
}

TEST_F(CompatibilityTest, OlderVersionByRangeAfterSkippedOnes) {
  // Passed over without a trace, although its script would pass: 8.0 becomes the latest applicable
  // version, and 9.0 is missing from the skipped ones.
  AddVersion("9.0", Returning(kPass), "", /*applicable=*/false);
  AddVersion("8.0", "", "10.16-");
  // 10.15.7 lies above 10.15, the maximum of this range, so 7.0 is skipped as well.
  AddVersion("7.0", "", "10.10-10.15");
  AddVersion("6.0", "", "10.13-");
  EXPECT_EQ(Select(), VERDICT_PREVIOUS_COMPATIBLE);
  // The skipped versions are listed in walking order with a comma after each, hence the trailing
  // one. event.error_desc puts the newest entry first instead, so 7.0 stands before 8.0 there.
  EXPECT_EQ(eventParams_, (Params{{"latestApplicableVersion", "8.0"},
                                  {"versionsSkippedDueToOSRange", "8.0,7.0,"},
                                  {"versionGettingInstalled", "6.0"}}));
  EXPECT_EQ(ingestParams_.at("vli.versions_skipped_due_to_os_range"), "8.0,7.0,");
  EXPECT_EQ(ingestParams_.at("event.error_code"), "707");
  EXPECT_EQ(ingestParams_.at("event.error_desc"),
            "VersionSkippedDueToOSRange:7.0 {{|}} VersionSkippedDueToOSRange:8.0 {{|}} ");
  // Taken from 8.0, the latest applicable version; the lower bound 10.10 of the older 7.0 does not
  // replace it.
  EXPECT_EQ(minimumOS_, "10.16");
  EXPECT_EQ(outcome_.kind, -1);
  EXPECT_EQ(catalogue_->recorder.count("getCompatibilityCheckScript"), 3u);  // not for 9.0
  EXPECT_TRUE(Logged(40,
                     "Current OS '10.15.7' is incompatibile for version '8.0'. Minimum required "
                     "OS is '10.16'. Checking previous versions."));
  EXPECT_TRUE(Logged(
      40, "Current OS '10.15.7' is incompatibile for version '7.0'. Checking previous versions."));
}

TEST_F(CompatibilityTest, LatestRangeThatTheOSLiesAbove) {
  // 10.15.7 lies above this range, so a newer system would not help. No minimum is reported,
  // although the range has the lower bound 10.10.
  AddVersion("4.0", "", "10.10-10.14");
  AddVersion("3.0", "", "10.15.7");
  EXPECT_EQ(Select(), VERDICT_PREVIOUS_COMPATIBLE);
  EXPECT_TRUE(minimumOS_.empty());
  EXPECT_TRUE(Logged(40,
                     "Current OS '10.15.7' is incompatibile for version '4.0' and it lies in "
                     "between required OS ranges. Checking previous versions."));
}

TEST_F(CompatibilityTest, LatestRangeDependsOnTheOS) {
  AddVersion("3.0", "", "10.13-");
  AddVersion("2.0", "");

  // The same catalogue is judged twice. 10.12.6 is below 10.13, which sends the walk to 2.0 and
  // reports the minimum; 10.14.1 is inside the range, so 3.0 is taken.
  SetOS("10.12.6");
  EXPECT_EQ(Select(), VERDICT_PREVIOUS_COMPATIBLE);
  EXPECT_EQ(minimumOS_, "10.13");
  EXPECT_EQ(outcome_.kind, -1);
  EXPECT_EQ(eventParams_.at("versionGettingInstalled"), "2.0");

  SetOS("10.14.1");
  EXPECT_EQ(Select(), VERDICT_LATEST_COMPATIBLE);
  EXPECT_TRUE(minimumOS_.empty());
  EXPECT_EQ(eventParams_.at("versionGettingInstalled"), "3.0");
}

TEST_F(CompatibilityTest, LatestPermissiveVersion) {
  AddVersion("4.0", Returning(kWarnGpuRam));
  AddVersion("3.0", Returning(kPass));
  // A warning ends the walk too: 3.0 would pass without reservation but is not tried. No
  // versionGettingInstalled is written, as the install still has to be confirmed.
  EXPECT_EQ(Select(), VERDICT_LATEST_PERMISSIVE);
  EXPECT_EQ(outcome_.kind, 0);
  EXPECT_EQ(outcome_.failingMessages, (Strings{"m1", "m2"}));
  EXPECT_EQ(eventParams_, (Params{{"latestApplicableVersion", "4.0"},
                                  {"versionPermissive", "4.0"},
                                  {"failingParams_4_0", "gpu ,ram"}}));
  EXPECT_EQ(ingestParams_, (Params{{"vli.latest_applicable_version", "4.0"},
                                   {"vli.version_permissive", "4.0"},
                                   {"vli.failing_params_4_0", "gpu ,ram"},
                                   {"event.error_type", "yrt"},
                                   {"event.error_code", "706"},
                                   {"event.error_desc", "versionPermissive:4.0"}}));
  EXPECT_TRUE(Logged(
      40, "Current system is permissive compatible for version '4.0'. Showing confirmation."));
  EXPECT_TRUE(Logged(30, "Latest version '4.0' can be permissive installed"));
}

TEST_F(CompatibilityTest, OlderPermissiveVersion) {
  AddVersion("4.0.1", "", "10.16-");
  AddVersion("3.5.2", Returning(R"({"checkResult":"warn","failingList":[{"message":"m"}]})"));
  EXPECT_EQ(Select(), VERDICT_PREVIOUS_PERMISSIVE);
  // Unlike a block, a warning from an older version does fill the outcome, next to the minimum
  // kept from 4.0.1.
  EXPECT_EQ(outcome_.kind, 0);
  EXPECT_EQ(outcome_.failingMessages, (Strings{"m"}));
  EXPECT_EQ(minimumOS_, "10.16");
  EXPECT_EQ(eventParams_.at("versionPermissive"), "3.5.2");
  // No types, no failing parameters.
  EXPECT_EQ(eventParams_.count("failingParams_3_5_2"), 0u);
  // A block differs here: it writes the key even when its value is empty.
  EXPECT_EQ(ingestParams_.count("vli.failing_params_3_5_2"), 0u);
  // The warning sets 706 even though the version before it was skipped for its system range, which
  // gives 707 when nothing follows it.
  EXPECT_EQ(ingestParams_.at("event.error_code"), "706");
  EXPECT_EQ(ingestParams_.at("event.error_desc"),
            "versionPermissive:3.5.2 | VersionSkippedDueToOSRange:4.0.1 {{|}} ");
  EXPECT_TRUE(Logged(30, "Previous product version '3.5.2' can be permissive installed"));
}

TEST_F(CompatibilityTest, ScriptThatCannotJudgeLetsTheVersionInstall) {
  const std::string scripts[] = {kThrows, Returning(R"({"checkResult":"Success"})"),
                                 Returning("not json")};
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    // Only the version list is emptied. The script map is keyed by version, so AddVersion replaces
    // the script of 5.0.
    catalogue_->versions.clear();
    AddVersion("5.0", script);
    // A script without a usable verdict does not keep its version from being installed. It is
    // reported through executionError and an ExecutionError entry in the description.
    EXPECT_EQ(Select(), VERDICT_LATEST_COMPATIBLE);
    EXPECT_EQ(eventParams_, (Params{{"latestApplicableVersion", "5.0"},
                                    {"executionError", "true"},
                                    {"versionGettingInstalled", "5.0"}}));
    EXPECT_EQ(ingestParams_, (Params{{"vli.latest_applicable_version", "5.0"},
                                     {"vli.execution_error", "true"},
                                     {"vli.version_getting_installed", "5.0"},
                                     {"event.error_type", "yrt"},
                                     {"event.error_code", "706"},
                                     {"event.error_desc", "ExecutionError:5.0 {{|}} "}}));
  }
  EXPECT_TRUE(Logged(40, "Some error occured while executing script"));
}

TEST_F(CompatibilityTest, AllVersionsRejected) {
  AddVersion("3.0", Returning(kFailNoAction));
  AddVersion("2.0", "", "10.16-");
  EXPECT_EQ(Select(), VERDICT_INCOMPATIBLE);
  EXPECT_EQ(ingestParams_.at("event.error_desc"),
            "VersionSkippedDueToOSRange:2.0 {{|}} VersionSkippedDueToScript:3.0 {{|}} ");
  // 3.0 fell to its script, which gives 706, and 2.0 to its range, which gives 707; the code of
  // the later rejection remains.
  EXPECT_EQ(ingestParams_.at("event.error_code"), "707");
  EXPECT_EQ(outcome_.kind, 1);  // the latest version's script verdict
  EXPECT_TRUE(minimumOS_.empty());  // 2.0 was not the latest
  EXPECT_EQ(eventParams_.count("versionGettingInstalled"), 0u);
  EXPECT_TRUE(Logged(
      40, "Current OS '10.15.7' is incompatibile for version '2.0'. Checking previous versions."));
  EXPECT_TRUE(Logged(40, "All the versions are incompatibile. Showing Error."));
}

TEST_F(CompatibilityTest, NoApplicableVersion) {
  AddVersion("3.0", Returning(kPass), "", false);
  AddVersion("2.0", "", "", false);
  EXPECT_EQ(Select(), VERDICT_INCOMPATIBLE);
  // Not even latestApplicableVersion is written, since no version qualified for it.
  EXPECT_TRUE(eventParams_.empty());
  EXPECT_TRUE(ingestParams_.empty());
  EXPECT_EQ(outcome_.kind, -1);
  EXPECT_EQ(catalogue_->recorder.count("getCompatibilityCheckScript"), 0u);
  EXPECT_TRUE(Logged(40, "All the versions are incompatibile. Showing Error."));
}

// ---- The background summary ----

// A hardware summary that takes its time: each fetch waits until released (or for the delay),
// then yields the text with its fetch number. The state is shared with the fetcher, which the
// check keeps, so a fetch thread never outlives it.
class SlowSummary {
 public:
  SlowSummary(std::string text, std::chrono::milliseconds delay)
      : state_(std::make_shared<State>()) {
    state_->text = std::move(text);
    state_->delay = delay;
  }
  // Ends a fetch that is still waiting, so that joining its thread does not take the whole delay,
  // 20 seconds in some tests. As a local of the test body it goes before the fixture is torn down.
  ~SlowSummary() { release(); }

  CompatibilityCheck::SummaryFetcher fetcher() {
    // The lambda holds its own reference, which keeps the state alive even after the SlowSummary
    // is gone.
    std::shared_ptr<State> state = state_;
    return [state](std::string& out, quenta::Logger*) {
      std::unique_lock<std::mutex> lock(state->mutex);
      const int number = ++state->started;
      // The lock is given up during the wait, so release and finished can get in. The predicate
      // covers spurious wake-ups and a release that came first; released is not taken back, so
      // later fetches do not wait at all.
      state->changed.wait_for(lock, state->delay, [&] { return state->released; });
      out = state->text + std::to_string(number);
      ++state->finished;
      state->changed.notify_all();
      return true;
    };
  }
  void release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  int finished() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->finished;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    std::chrono::milliseconds delay{0};
    bool released = false;
    int started = 0;
    int finished = 0;
  };
  std::shared_ptr<State> state_;
};

// Polls until the summary reads the text.
bool SummaryBecomes(CompatibilityCheck* check, const std::string& text) {
  // After a release the fetch thread still has to finish and hand over its text, so a single read
  // could come too early. The deadline turns a summary that does not arrive into a false result
  // instead of a hang.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (check->hardwareSummary() == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(CompatibilityTest, SlowSummaryGivesTheScriptAnEmptyOne) {
  // The delay is longer than both wait limits used here, so the summary comes from the release
  // further down and not from the delay running out.
  SlowSummary slow("summary-", std::chrono::seconds(20));
  check_->setSummaryFetcher(slow.fetcher());
  check_->setSummaryWaitLimit(std::chrono::milliseconds(200));
  ASSERT_TRUE(check_->fetchHardwareSummary(true));

  auto start = Clock::now();
  EXPECT_EQ(Run(kEcho), SCRIPT_WARNED);
  // The script was held back for the full limit before it ran without a summary.
  EXPECT_GE(MillisecondsSince(start), 200);
  ASSERT_EQ(outcome_.failingMessages.size(), 2u);
  EXPECT_EQ(outcome_.failingMessages[1], "");
  EXPECT_TRUE(Logged(40,
                     "Hardware Summary not ready after 200 ms. Running the script with an empty "
                     "summary."));

  // A second script of the same fetch does not wait again.
  check_->setSummaryWaitLimit(std::chrono::seconds(10));
  start = Clock::now();
  EXPECT_EQ(Run(kEcho), SCRIPT_WARNED);
  // With the limit raised to 10 seconds, a second wait would go well past this bound.
  EXPECT_LT(MillisecondsSince(start), 5000);
  EXPECT_EQ(outcome_.failingMessages.at(1), "");
  EXPECT_TRUE(Logged(40,
                     "Hardware Summary not ready after 10000 ms. Running the script with an "
                     "empty summary."));

  // Once it has arrived, scripts get it.
  slow.release();
  ASSERT_TRUE(SummaryBecomes(check_, "summary-1"));
  EXPECT_EQ(Run(kEcho), SCRIPT_WARNED);
  EXPECT_EQ(outcome_.failingMessages.at(1), "summary-1");
  // One fetch served all three runs: giving up the wait neither ends it nor starts another.
  EXPECT_EQ(slow.finished(), 1);
}

TEST_F(CompatibilityTest, SlowSummaryUnderRepeatedSelections) {
  SlowSummary slow("summary-", std::chrono::milliseconds(300));
  check_->setSummaryFetcher(slow.fetcher());
  // Shorter than the 300 ms of a fetch, so the script stops waiting while its fetch is still
  // running.
  check_->setSummaryWaitLimit(std::chrono::milliseconds(50));
  AddVersion("2.0", kEcho);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Each fetch joins the one a script stopped waiting for.
    ASSERT_TRUE(check_->fetchHardwareSummary(true));
    // Starting a fetch first joins the one before it. At i = 2, two fetches are done and the third
    // has just begun its 300 ms.
    EXPECT_EQ(slow.finished(), i);
    EXPECT_EQ(Select(), VERDICT_LATEST_PERMISSIVE);
    // From the second round on an earlier fetch has already delivered a text such as "summary-1",
    // yet the script gets an empty one rather than the outdated text.
    EXPECT_EQ(outcome_.failingMessages.at(1), "");
  }
  // The last fetch is still running when the context goes: it is joined, not cut off.
  ApplicationContext::destroyInstance();
  // slow outlives the context, so it can still be asked; check_ points into the destroyed context
  // and cannot.
  EXPECT_EQ(slow.finished(), 4);
}

TEST_F(CompatibilityTest, SummaryWithinTheLimitIsWaitedFor) {
  SlowSummary slow("summary-", std::chrono::milliseconds(300));
  check_->setSummaryFetcher(slow.fetcher());
  ASSERT_TRUE(check_->fetchHardwareSummary(true));
  // No limit is set in this test, so the default applies, and a fetch of 300 ms is well within it.
  EXPECT_EQ(Run(kEcho), SCRIPT_WARNED);
  EXPECT_EQ(outcome_.failingMessages.at(1), "summary-1");
  EXPECT_EQ(CompatibilityCheck::kSummaryWaitLimit, std::chrono::seconds(30));
}

TEST_F(CompatibilityTest, RangeOnlySelectionDoesNotWaitForTheSummary) {
  SlowSummary slow("summary-", std::chrono::seconds(20));
  check_->setSummaryFetcher(slow.fetcher());
  ASSERT_TRUE(check_->fetchHardwareSummary(true));
  AddVersion("2.0", "", "10.13-");
  const auto start = Clock::now();
  EXPECT_EQ(Select(), VERDICT_LATEST_COMPATIBLE);
  // The walk waits for the summary only when it has a script to run. Waiting here could have taken
  // 20 seconds.
  EXPECT_LT(MillisecondsSince(start), 5000);
  slow.release();  // the destructor joins it
}

TEST_F(CompatibilityTest, FailedSummaryKeepsTheLastOne) {
  bool succeed = true;
  // succeed is captured by reference, so changing it changes the answer of the next fetch. With
  // false the fetch is over when the call returns, so its result can be read at once.
  check_->setSummaryFetcher([&](std::string& out, quenta::Logger*) {
    if (!succeed) return false;
    out = "first";
    return true;
  });
  EXPECT_TRUE(check_->fetchHardwareSummary(false));
  EXPECT_EQ(check_->hardwareSummary(), "first");
  succeed = false;
  // Still true although the fetcher fails: the return value does not tell whether a summary was
  // obtained. The earlier text stays, and the failure shows in the log.
  EXPECT_TRUE(check_->fetchHardwareSummary(false));
  EXPECT_EQ(check_->hardwareSummary(), "first");
  EXPECT_TRUE(Logged(50, "Failed to get HardwareUtils JSON"));
}

}  // namespace
