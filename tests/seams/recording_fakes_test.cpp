// The recording fakes keep every call with its arguments and answer with scripted results.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ContentServices.h"
#include "RecordedCallPrinter.h"
#include "DesktopApp.h"
#include "Downloads.h"
#include "HelperTool.h"
#include "IngestWrapper.h"
#include "MessageGateway.h"
#include "ProductsData.h"
#include "QTRWrapper.h"
#include "UIBridge.h"
#include "UserProfile.h"
#include "NullViewMediator.h"
#include "RecordingViewMediator.h"
#include "WebSSOHelper.h"
#include "YRTUtils.h"

namespace {

using seams::RecordedCall;

// A call on the mediator and the single record it must leave behind.
struct RecordCase {
  std::function<void(RecordingViewMediator&)> call;
  RecordedCall expected;
};

// Arguments are recorded as text: booleans as "true" or "false", numbers in decimal, and a list as
// its items joined with commas. The second half checks the scripted answers, which tests set
// through public fields.
TEST(RecordingFakes, ViewMediatorRecordsPageMessagesWithArguments) {
  const RecordCase cases[] = {
      {[](RecordingViewMediator& v) { v.sendMessageToView("showSpinnerScreen", ""); },
       {"sendMessageToView", {"showSpinnerScreen", ""}}},
      {[](RecordingViewMediator& v) { v.sendMessageToView("updateProgress", "{\"p\":5}"); },
       {"sendMessageToView", {"updateProgress", "{\"p\":5}"}}},
      {[](RecordingViewMediator& v) { v.showWelcomeScreen(true, false); },
       {"showWelcomeScreen", {"true", "false"}}},
      {[](RecordingViewMediator& v) { v.showStatusScreen(3); }, {"showStatusScreen", {"3"}}},
      {[](RecordingViewMediator& v) {
         // Nine arguments give nine strings, because the list {"f1", "f2"} is folded into the one
         // entry "f1,f2". An empty list, as in the next case, still takes its place as "".
         v.showErrorAlert("vli.error.x", 1, "81", "p", "vli.title", "link", true, {"f1", "f2"},
                          "more");
       },
       {"showErrorAlert",
        {"vli.error.x", "1", "81", "p", "vli.title", "link", "true", "f1,f2", "more"}}},
      {[](RecordingViewMediator& v) { v.showIncompatibilityDialog("m", "t", "c", 3, {}); },
       {"showIncompatibilityDialog", {"m", "t", "c", "3", ""}}},
      {[](RecordingViewMediator& v) { v.updateAsyncProgress(40); },
       {"updateAsyncProgress", {"40"}}},
      {[](RecordingViewMediator& v) { v.setProxyCredentials("u", "pw"); },
       {"setProxyCredentials", {"u", "pw"}}},
  };
  for (const auto& c : cases) {
    // A new mediator for each case keeps earlier records out of the comparison.
    RecordingViewMediator view;
    c.call(view);
    // Comparing the whole list, not just its first entry, also catches a call that records itself
    // twice.
    EXPECT_EQ(view.recorder.calls(), std::vector<RecordedCall>{c.expected});
  }

  RecordingViewMediator view;
  // A key without a scripted translation comes back as the key itself, so a test can recognise it
  // in the output. NullViewMediator answers with an empty string instead.
  view.translations["hello"] = "Bonjour";
  view.proxyAlertResult = false;
  EXPECT_EQ(view.getLocalizedString("hello"), "Bonjour");
  EXPECT_EQ(view.getLocalizedString("missing"), "missing");
  EXPECT_FALSE(view.showProxyAlert());
}

// Four threads with 250 calls each must leave exactly 1000 records; an append lost in a race would
// lower the count.
TEST(RecordingFakes, ViewMediatorKeepsMessagesFromManyThreads) {
  RecordingViewMediator view;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing view by reference is valid because the threads are joined before it goes out of
    // scope.
    threads.emplace_back([&view] {
      for (int i = 0; i < 250; ++i) view.updateZVLProgress(i);
    });
  }
  // Joining comes before counting, so that all calls are done. A std::thread destroyed while still
  // joinable would also end the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(view.recorder.count("updateZVLProgress"), 1000u);
}

// Shows that a scripted failure does not stop the recording: the calls are listed although init
// answers false and the sends answer -4.
TEST(RecordingFakes, GatewayRecordsPacketsAndReturnsScriptedResults) {
  RecordingMessageGateway gateway;
  gateway.initResult = false;
  // One value serves both sendPacket and sendZvlVersion.
  gateway.sendResult = -4;
  EXPECT_FALSE(gateway.InitMessageGateway({{"mode", "child"}}));
  EXPECT_EQ(gateway.sendPacket(6, "c3RhdGU="), -4);
  EXPECT_EQ(gateway.sendZvlVersion("2.1.0"), -4);
  gateway.sendFeaturesData("https://127.0.0.1/m");
  // The comparison covers the order of the calls as well. The settings map passed to
  // InitMessageGateway is recorded as "mode=child".
  EXPECT_EQ(gateway.recorder.calls(),
            (std::vector<RecordedCall>{{"InitMessageGateway", {"mode=child"}},
                                       {"sendPacket", {"6", "c3RhdGU="}},
                                       {"sendZvlVersion", {"2.1.0"}},
                                       {"sendFeaturesData", {"https://127.0.0.1/m"}}}));
  gateway.isOtherProcessActive = 2;
  gateway.setFailureReason("-commBridgeIPCFailed-5");
  EXPECT_EQ(gateway.failureReason(), "-commBridgeIPCFailed-5");
}

// Parameter maps are flattened to "key=value" pairs joined with semicolons, so {a:1, b:2} becomes
// "a=1;b=2" and an empty map becomes "".
TEST(RecordingFakes, AnalyticsRecordEventsWithTheirParameters) {
  RecordingQTRWrapper qtr;
  qtr.sendServiceEventWithParams("proxy", {{"a", "1"}, {"b", "2"}});
  qtr.sendPiiNoticeEvent({}, true);
  // The braced values form one struct and are recorded as a single string joined with slashes. The
  // first two fields show six decimals, so 10 turns into "10.000000", while the third stays a
  // whole number.
  qtr.sendBootstrapDownloadFatalErrorEvent("BRENK_STATUS_X", "sub", false,
                                          {10, 20, 1767225600, "G:-50", 3});
  EXPECT_EQ(qtr.recorder.calls(),
            (std::vector<RecordedCall>{
                {"sendServiceEventWithParams", {"proxy", "a=1;b=2"}},
                {"sendPiiNoticeEvent", {"", "true"}},
                {"sendBootstrapDownloadFatalErrorEvent",
                 {"BRENK_STATUS_X", "sub", "false", "10.000000/20.000000/1767225600/G:-50/3"}}}));

  RecordingIngestWrapper ingest;
  ingest.sendEventResult = 7;
  // These entries are what addBRENKStatusData will add to the caller's map.
  ingest.statusParams = {{"vli.code", "0"}};
  EXPECT_EQ(ingest.sendEvent("ctx", "sub", "type", "st", "", {{"k", "v"}}), 7u);
  ingest.sendErrorEvent("ctx", "sub", "st", 81, "fatal", "desc", 2, {});
  // "keep" is there to show that the call adds to the map and does not replace it. Only the XML
  // text is recorded, not the map.
  std::map<std::string, std::string> params{{"keep", "1"}};
  ingest.addBRENKStatusData("<install_result/>", params);
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"keep", "1"}, {"vli.code", "0"}}));
  EXPECT_EQ(ingest.recorder.calls(),
            (std::vector<RecordedCall>{
                {"sendEvent", {"ctx", "sub", "type", "st", "", "k=v"}},
                {"sendErrorEvent", {"ctx", "sub", "st", "81", "fatal", "desc", "2", ""}},
                {"addBRENKStatusData", {"<install_result/>"}}}));
}

// Queries are recorded just like commands, so a test can also check how often the profile was
// asked.
TEST(RecordingFakes, UserProfileAnswersAsScripted) {
  RecordingUserProfile profile;
  // The constant is compared below with the plain number 3, which pins its value.
  profile.networkState = UserProfile::kNetworkOffline;
  profile.loggedIn = true;
  // The fields are status and detail, in that order.
  profile.profileResult = {-1, "storeDeviceToken-failed : 5"};
  profile.setEnvironment("STG");
  EXPECT_EQ(profile.getNetworkState(true), 3);
  EXPECT_TRUE(profile.checkIfUserLoggedIn());
  EXPECT_EQ(profile.storeDeviceTokenAndGetUserProfile().detail, "storeDeviceToken-failed : 5");
  EXPECT_EQ(profile.recorder.calls(),
            (std::vector<RecordedCall>{{"setEnvironment", {"STG"}},
                                       {"getNetworkState", {"true"}},
                                       {"checkIfUserLoggedIn", {}},
                                       {"storeDeviceTokenAndGetUserProfile", {}}}));
}

TEST(RecordingFakes, LaunchesAndInstallStepsAreRecorded) {
  RecordingVLDManager vld;
  vld.launchResult = false;
  // launchZVL takes four flags, but its record has five entries: the scripted user is appended, so
  // a test can see for whom the launch would have run.
  vld.launchUser = "velmora-user";
  EXPECT_FALSE(vld.launchZVL(true, false, true, false));
  EXPECT_FALSE(vld.openVLD());
  EXPECT_EQ(vld.recorder.calls(),
            (std::vector<RecordedCall>{
                {"launchZVL", {"true", "false", "true", "false", "velmora-user"}},
                {"openVLD", {}}}));

  RecordingInstallHelperInterface helper;
  // Only the handshake is scripted to fail. The launch before it still succeeds, so the two steps
  // can be tested apart.
  helper.handshakeResult = false;
  EXPECT_TRUE(helper.launchInstallHelper("pipe1"));
  EXPECT_FALSE(helper.performHandshake("pipe1"));
  EXPECT_EQ(helper.recorder.count("performHandshake"), 1u);

  RecordingProductInstallManager products;
  // A list with one code is recorded as "405" without a comma, and the action constant below as
  // its number, "2".
  products.getProductErrorKey({405}, "sub");
  products.productPerformAction(ProductInstallManager::kActionCancel);
  EXPECT_EQ(products.recorder.calls(),
            (std::vector<RecordedCall>{{"getProductErrorKey", {"405", "sub"}},
                                       {"productPerformAction", {"2"}}}));

  RecordingAssetDownloader downloader;
  // The fake fetches nothing: it copies this path into the caller's string and reports success.
  downloader.applicationsXMLPath = "/tmp/x/applications.xml";
  std::string path;
  EXPECT_TRUE(downloader.downloadApplicationsXML(path));
  EXPECT_EQ(path, "/tmp/x/applications.xml");
}

// The three scripts are independent of each other: "2.0" is listed as a version, yet it is neither
// applicable nor has a range.
TEST(RecordingFakes, CatalogueAnswersFromItsScript) {
  RecordingProductsData catalogue;
  catalogue.versions = {"2.0", "1.0"};
  catalogue.applicableVersions = {"1.0"};
  catalogue.osRanges = {{"1.0", "11.0-"}};
  EXPECT_EQ(catalogue.getProductVersions(), (std::vector<std::string>{"2.0", "1.0"}));
  EXPECT_FALSE(catalogue.checkVersionApplicable("2.0"));
  EXPECT_TRUE(catalogue.checkVersionApplicable("1.0"));
  // The entry "keep" shows two things: a version without a range leaves the list untouched, and a
  // known one appends to it. After both calls the list is {"keep", "11.0-"}.
  std::vector<std::string> ranges{"keep"};
  EXPECT_FALSE(catalogue.getOSCompatibilityRange("2.0", ranges));
  EXPECT_TRUE(catalogue.getOSCompatibilityRange("1.0", ranges));
  EXPECT_EQ(ranges, (std::vector<std::string>{"keep", "11.0-"}));
}

// Each fake is set up through its fields and then asked once; the answers must be the scripted
// ones.
TEST(RecordingFakes, UtilityFakesReturnScriptedResults) {
  RecordingYRTUtils utils;
  utils.tmpAccessible = false;
  std::string permission;
  EXPECT_FALSE(utils.isTmpAccessible());
  EXPECT_TRUE(utils.getTmpDirectoryPermission(permission));
  // The permission is a decimal number written as text: 493 is 755 in octal. It is reported even
  // though the folder is scripted as not accessible.
  EXPECT_EQ(permission, "493");

  RecordingUIBridge bridge;
  bridge.browserInstalled = false;
  // The reason is scripted separately from the result, so a test that turns browserInstalled off
  // sets the text it expects too.
  bridge.browserReason = "browser-not-installed";
  bridge.runResult = 5;
  std::string reason;
  RecordingWebSSOHelper sso;
  EXPECT_FALSE(bridge.checkBrowserInstalled(&sso, reason));
  EXPECT_EQ(reason, "browser-not-installed");
  EXPECT_EQ(bridge.runApplication(), 5);
  EXPECT_TRUE(sso.openUrlInExternalBrowser("https://127.0.0.1/signin&ctx_id=1"));
  // The address must be recorded unchanged, including what follows the ampersand.
  EXPECT_EQ(sso.recorder.calls(), (std::vector<RecordedCall>{{"openUrlInExternalBrowser",
                                                              {"https://127.0.0.1/signin&ctx_id=1"}}}));

  RecordingHelperToolCommunicator tool;
  tool.blessResult = 2;
  EXPECT_EQ(tool.reBlessHelperToolUsingBTX(), 2);

  RecordingSurveyManager survey;
  // NullSurveyManager answers true here; the fake can be switched to the other answer.
  survey.surveyNotFetched = false;
  survey.startSurveyWorkflow();
  EXPECT_FALSE(survey.isSurveyNotFetched());
  EXPECT_EQ(survey.recorder.count("startSurveyWorkflow"), 1u);
}

}  // namespace
