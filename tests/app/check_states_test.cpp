// The checks after the locks: the machine, the sign-in library and proxy, the network, the
// product catalogue and the product's own requirements.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingContextTest.h"
#include "TestHelpers.h"
#include "WorkflowManager.h"

namespace {

using velmora_test::ScopedSettings;
namespace WS = WorkflowState;

// Tests here put the workflow straight into one check state, run it through Step, and then read
// what the step left behind: the state it moved to, the error and alert texts, and the calls kept
// by the recorders reached through factory_. A test can then change a setting or a recorder's
// answer and run the same state again.
class CheckStatesTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    // MakeContext has to come first, because initialize is called on the context it provides. The
    // ASSERT is fatal, so googletest does not run the test body when initialisation fails.
    MakeContext(true);
    ASSERT_TRUE(context_->initialize(0, nullptr));
  }

  // One step of the state; standard output (silent runs print their failure) is kept.
  void Step(int32_t state) {
    // The state is forced, so a test needs none of the states before it. Nothing else is reset: a
    // UI action left by an earlier step is still pending, which is why several tests set kNone
    // before stepping again.
    workflow_->setCurrentState(state);
    ::testing::internal::CaptureStdout();
    // The capture surrounds just this call and has to be ended by the next line, since googletest
    // allows one capture of standard output at a time.
    workflow_->workflowStep();
    output_ = ::testing::internal::GetCapturedStdout();
  }

  seams::RecordedCall LastAlert() const {
    // The scan runs to the end and overwrites on a match, so the newest alert wins. With no match
    // the old content of last_ is returned, which is an empty call if the test has found no alert
    // before.
    for (const auto& call : factory_->viewMediator->recorder.calls())
      if (call.name == "showErrorAlert") last_ = call;
    return last_;
  }

  std::vector<std::string> IngestValues() const {
    std::vector<std::string> values;
    if (factory_->ingestWrapper == nullptr) return values;  // nothing was sent
    // Index 4 is the value of the event. For the installed-product event further down, whose
    // arguments end in "non-vld-install", "yes" and "event.build=...", it yields "yes".
    for (const auto& call : factory_->ingestWrapper->recorder.calls())
      if (call.name == "sendEvent") values.push_back(call.args[4]);
    return values;
  }

  std::string output_;
  mutable seams::RecordedCall last_;
};

// One row holds the machine and installer settings to apply, then the expected outcome. messageKey
// and buttonSet are compared for refused rows only, so passing rows leave them empty.
struct OsCase {
  const char* name;
  const char* osVersion;
  uint32_t installMode;
  bool legacy;
  bool passes;
  const char* messageKey;
  const char* buttonSet;
};

// The lowest accepted system depends on the install mode. With mode 0, 10.12 itself passes and
// 10.11.6 is refused; with mode 1, 10.11.6 passes and 10.6.8 is refused; with mode 5, 10.7 passes.
// The legacy app does not change the verdict, only the message and the button set, "5" instead of
// "0".
TEST_F(CheckStatesTest, OperatingSystemMustBeRecentEnough) {
  const OsCase cases[] = {
      {"current", "10.15.7", 0, false, true, "", ""},
      {"exactlyTheMinimum", "10.12", 0, false, true, "", ""},
      {"tooOld", "10.11.6", 0, false, false,
       "vli.error.init.compatibility.osVersion.misMatch.upgradeOS", "0"},
      {"tooOldWithTheLegacyApp", "10.11.6", 0, true, false,
       "vli.error.init.compatibility.osVersion.misMatch.vintoOneAvailable.mac", "5"},
      {"esdAcceptsOlder", "10.11.6", 1, false, true, "", ""},
      {"oemEsdAcceptsOlder", "10.7", 5, false, true, "", ""},
      {"esdTooOld", "10.6.8", 1, false, false,
       "vli.error.init.compatibility.osVersion.misMatch.upgradeOS", "0"},
  };
  for (const OsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSettings settings([&](platform::Settings& s) { s.osVersion = c.osVersion; });
    context_->installMode = c.installMode;
    // Written for rows without the legacy app too, since the loop shares one context. Otherwise
    // the "true" of tooOldWithTheLegacyApp would carry over to esdTooOld, which expects the plain
    // upgrade message.
    context_->configXml.setValue("legacyVintoAvailable", c.legacy ? "true" : "");
    // A refused row ends with an alert up. This reset and the cleared recorder keep its pending
    // action and its alert out of the next row.
    workflow_->setCurrentUIAction(UIAction::kNone);
    factory_->viewMediator->recorder.clear();
    Step(WS::CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    if (c.passes) {
      EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_PROXY);
      continue;
    }
    // A refusal keeps the workflow in the checking state while the alert is up; the silent run
    // below shows the other way out.
    EXPECT_EQ(workflow_->currentState(), WS::CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    EXPECT_EQ(workflow_->errorText(), "older-os");
    EXPECT_EQ(workflow_->alertText(), "K21");
    const auto alert = LastAlert();
    // Fatal, because the lines below index up to args[4] and would read past the end of a shorter
    // call, such as the empty one LastAlert gives when no alert was shown.
    ASSERT_EQ(alert.args.size(), 9u);
    EXPECT_EQ(alert.args[0], c.messageKey);
    EXPECT_EQ(alert.args[1], c.buttonSet);
    EXPECT_EQ(alert.args[2], "21");
    EXPECT_EQ(alert.args[4], "vli.error.install.title");
    // The ingest recorder is not cleared between rows, so only the newest value is compared.
    EXPECT_EQ(IngestValues().back(), "older-os");
    EXPECT_TRUE(capture_.Logged(40, "Current OS is not supported."));
  }
}

// With nobody to answer an alert, the same refusal prints its code, stores it as the workflow's
// error code and moves to TERMINATE_BTX. The "older-os" event is sent as in the interactive run.
TEST_F(CheckStatesTest, SilentRunOnAnOldSystemEndsWith21) {
  ScopedSettings settings([](platform::Settings& s) { s.osVersion = "10.11"; });
  context_->isSilent = true;
  Step(WS::CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(output_, "Installation failed with error code: 21\n");
  EXPECT_EQ(workflow_->errorCode(), 21);
  EXPECT_EQ(workflow_->currentState(), WS::TERMINATE_BTX);
  EXPECT_EQ(IngestValues().back(), "older-os");
}

TEST_F(CheckStatesTest, CaseSensitiveVolumesCannotTakeTheSuite) {
  ScopedSettings settings([](platform::Settings& s) { s.caseSensitiveVolumes = true; });
  Step(WS::CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(workflow_->alertText(), "P22");
  EXPECT_EQ(LastAlert().args[0], "vli.error.init.caseSensitiveVolume");
  EXPECT_TRUE(capture_.Logged(50, "Drive is Case sensitive. Cannot Install."));
}

TEST_F(CheckStatesTest, EsdOnAppleSiliconNeedsItsOwnDescription) {
  ScopedSettings settings([](platform::Settings& s) { s.architecture = "arm64"; });
  // SetUp has already initialised a context under the previous architecture. It is destroyed and
  // built anew after the override, so that initialisation itself runs with arm64.
  ApplicationContext::destroyInstance();
  MakeContext(true);
  ASSERT_TRUE(context_->initialize(0, nullptr));
  context_->installMode = 1;
  // The two halves of the test differ in this platform value: "osx10" is refused with P25,
  // "macarm64" goes on to the proxy check. Machine and install mode stay the same, so the
  // description decides.
  workflow_->zvlApplication().platform = "osx10";
  Step(WS::CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(workflow_->alertText(), "P25");
  EXPECT_TRUE(capture_.Logged(40, "The application is not supported on macarm64."));

  workflow_->setCurrentUIAction(UIAction::kNone);
  workflow_->zvlApplication().platform = "macarm64";
  Step(WS::CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_PROXY);
}

TEST_F(CheckStatesTest, StoredProxyCredentialsReachEveryClient) {
  factory_->userProfile->proxyCredentialsFound = true;
  context_->proxyUser = "proxy-user";
  context_->proxyPassword = "proxy-pass";
  // Asking for both singletons here makes sure they exist before the step, so that there are
  // clients to receive the credentials and recorders to read afterwards.
  QTRWrapper::getInstance();
  IngestWrapper::getInstance();
  factory_->userProfile->recorder.clear();  // the environment chosen at initialisation
  Step(WS::CHECK_FOR_PROXY);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_NETWORK);
  const auto profileCalls = factory_->userProfile->recorder.calls();
  std::vector<std::string> names;
  for (const auto& call : profileCalls) names.push_back(call.name);
  // Comparing the whole list fixes the order as well as the names: the library is started, waited
  // for, and only then asked for credentials, which are handed back to it last. An additional call
  // on the profile would fail too.
  EXPECT_EQ(names, (std::vector<std::string>{"initTolvWrapper", "waitForTolvReady",
                                             "getProxyCredentials", "setProxyCredentials"}));
  const std::vector<std::string> credentials{"proxy-user", "proxy-pass"};
  // back() asks for more than delivery: the credentials must be the last call this client
  // received, user name first and password second.
  EXPECT_EQ(factory_->viewMediator->recorder.calls().back().args, credentials);
  EXPECT_EQ(factory_->qtrWrapper->recorder.calls().back().args, credentials);
  EXPECT_EQ(factory_->ingestWrapper->recorder.calls().back().args, credentials);
}

// An unattended run leaves out CHECK_FOR_NETWORK, the state an interactive run enters next. The
// test sets up no stored credentials, so none may be passed on.
TEST_F(CheckStatesTest, SilentRunGoesFromTheProxyCheckToTheEngine) {
  context_->isSilent = true;
  Step(WS::CHECK_FOR_PROXY);
  EXPECT_EQ(workflow_->currentState(), WS::DOWNLOAD_AND_LOAD_BRENK);
  EXPECT_EQ(factory_->userProfile->recorder.count("setProxyCredentials"), 0u);
}

// Three network answers are tried in turn on one context. Online moves on; a proxy that wants a
// login and a missing network both keep the state, the first with the proxy alert, the second with
// the error alert.
TEST_F(CheckStatesTest, NetworkStateDecidesTheWay) {
  factory_->userProfile->networkState = UserProfile::kNetworkOnline;
  Step(WS::CHECK_FOR_NETWORK);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_PLATFORM_COMPATIBILITY);

  factory_->userProfile->networkState = UserProfile::kNetworkProxyAuthRequired;
  Step(WS::CHECK_FOR_NETWORK);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_NETWORK);
  EXPECT_EQ(factory_->viewMediator->recorder.count("showProxyAlert"), 1u);

  factory_->userProfile->networkState = UserProfile::kNetworkOffline;
  workflow_->setCurrentScreen(WorkflowScreen::SPINNER_BEFORE_WELCOME_SCREEN);
  Step(WS::CHECK_FOR_NETWORK);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_NETWORK);
  EXPECT_EQ(workflow_->alertText(), "P206");
  EXPECT_EQ(workflow_->errorText(), "CDN_SERVER_ERROR");
  const auto alert = LastAlert();
  EXPECT_EQ(alert.args[0], "vli.error.generic.networkUnavailable");
  EXPECT_EQ(alert.args[4], "vli.error.generic.networkUnavailable.title");
  EXPECT_EQ(alert.args[7], "checkNetwork");
  // The view recorder is not cleared in this test, so 3 is the total over the three steps.
  EXPECT_EQ(factory_->viewMediator->recorder.count("showStatusScreen"), 3u);
}

// For this code the check passes without touching the product data at all: the recorder must be
// empty, not just free of getProductsData.
TEST_F(CheckStatesTest, SuiteAppFetchesNoCatalogue) {
  context_->configXml.setValue("sapCode", "KVLC");
  Step(WS::CHECK_FOR_PLATFORM_COMPATIBILITY);
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_WELCOME_SCREEN);
  EXPECT_TRUE(factory_->productsData->recorder.calls().empty());
}

// One state, three outcomes. A missing catalogue leads to the welcome screen after an error key is
// looked up; a catalogue with translation mode on stops at a confirmation; with the mode off the
// step moves on to the product's requirements.
TEST_F(CheckStatesTest, CatalogueDecidesThePlatformCheck) {
  context_->configXml.setValue("sapCode", "PRDX");
  factory_->productsData->catalogueArrived = false;
  Step(WS::CHECK_FOR_PLATFORM_COMPATIBILITY);
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_WELCOME_SCREEN);
  EXPECT_EQ(factory_->productsData->recorder.calls().front(),
            (seams::RecordedCall{"getProductsData", {"PRDX", "true"}}));
  EXPECT_EQ(factory_->productInstallManager->recorder.calls().back(),
            (seams::RecordedCall{"getProductErrorKey", {"405", ""}}));

  factory_->productsData->catalogueArrived = true;
  factory_->productsData->translationModeEnabled = true;
  Step(WS::CHECK_FOR_PLATFORM_COMPATIBILITY);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_PLATFORM_COMPATIBILITY);
  EXPECT_EQ(workflow_->alertText(), "K703");
  EXPECT_EQ(factory_->viewMediator->recorder.calls().back(),
            (seams::RecordedCall{"showConfirmationDialog",
                                 {"vli.error.install.translated.version.macarm64",
                                  "vli.error.install.translated.version.title", "", "2"}}));
  // Continue on the confirmation moves on to the product's requirements.
  workflow_->setCurrentUIAction(UIAction::kRetry);
  // The action is carried out directly, without a workflow step, so the change of state comes from
  // the answer itself and not from running the check again.
  workflow_->executeUIAction();
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS);

  factory_->productsData->translationModeEnabled = false;
  Step(WS::CHECK_FOR_PLATFORM_COMPATIBILITY);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS);
}

// A close that cut the catalogue's wait short is no failure of the service: no error is kept and
// the step stays, so the close is answered next; once the person goes on, the step runs again.
TEST_F(CheckStatesTest, CatalogueWaitCutShortByACloseRunsAgainAfterNo) {
  context_->configXml.setValue("sapCode", "PRDX");
  factory_->productsData->catalogueArrived = false;  // what a cancelled fetch leaves
  // Cancelled up front, so the step finds a cancelled wait and no catalogue, just what a close
  // during the wait would leave it with.
  context_->serviceWaits.cancel();                    // the close, while the step waits
  Step(WS::CHECK_FOR_PLATFORM_COMPATIBILITY);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_PLATFORM_COMPATIBILITY);
  // A missing catalogue alone asks for the key of error 405, as the test above shows. The count of
  // 0 proves that a cancelled wait is told apart from a failure of the service.
  EXPECT_EQ(factory_->productInstallManager->recorder.count("getProductErrorKey"), 0u);

  workflow_->setCurrentUIAction(UIAction::kCancel);
  workflow_->workflowStep();
  EXPECT_EQ(factory_->viewMediator->recorder.count("showQuitConfirmationFeedback"), 1u);
  // Asking the question also lifts the cancellation. If it stayed, the repeated step would count
  // as cut short again and the workflow would be stuck in this state.
  EXPECT_FALSE(context_->serviceWaits.cancelled());
  workflow_->setCurrentUIAction(UIAction::kContinue);
  workflow_->workflowStep();

  factory_->productsData->catalogueArrived = true;
  // Cleared after the kContinue step, so the single fetch counted below must come from the last
  // step, where the state runs again.
  factory_->productsData->recorder.clear();
  workflow_->workflowStep();
  EXPECT_EQ(factory_->productsData->recorder.count("getProductsData"), 1u);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS);
}

// A close that cut the start-up wait of the sign-in layer short: the step stays and asks for the
// start-up state again once the person goes on, instead of going on without it.
TEST_F(CheckStatesTest, StartUpWaitCutShortByACloseRunsAgainAfterNo) {
  factory_->userProfile->recorder.clear();
  context_->serviceWaits.cancel();  // the close, while the step waits
  Step(WS::CHECK_FOR_PROXY);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_PROXY);
  EXPECT_EQ(factory_->userProfile->recorder.count("getProxyCredentials"), 0u);

  workflow_->setCurrentUIAction(UIAction::kCancel);
  workflow_->workflowStep();
  EXPECT_EQ(factory_->viewMediator->recorder.count("showQuitConfirmationFeedback"), 1u);
  workflow_->setCurrentUIAction(UIAction::kContinue);
  workflow_->workflowStep();
  workflow_->workflowStep();
  // Two waits, one cut short and one repeated, but a single read of the credentials, since only
  // the second wait was completed.
  EXPECT_EQ(factory_->userProfile->recorder.count("waitForTolvReady"), 2u);
  EXPECT_EQ(factory_->userProfile->recorder.count("getProxyCredentials"), 1u);
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_NETWORK);
}

// Neither isInAppInstaller nor a bundle id is set, so the state goes straight to the welcome
// screen without a verdict.
TEST_F(CheckStatesTest, InstallerOutsideTheAppSkipsTheProductRequirements) {
  Step(WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_WELCOME_SCREEN);
  EXPECT_EQ(IngestValues().size(), 0u);  // no bundle id, no installed-product report
}

TEST_F(CheckStatesTest, AnInstalledProductIsFoundByItsBundleId) {
  // A minimal application bundle. Its folder is called "Product X.app" but its program "ProductX",
  // so the launch path expected below has to come from the CFBundleExecutable entry and not from
  // the folder's name.
  const std::string app = velmora_test::TempRoot() + "/Applications/Product X.app/Contents";
  velmora_test::MakeFolders(app + "/MacOS");
  ASSERT_TRUE(velmora_test::WriteFile(
      app + "/Info.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.zorvo.productx</string>"
      "<key>CFBundleExecutable</key><string>ProductX</string></dict></plist>\n"));
  ASSERT_TRUE(velmora_test::WriteFile(app + "/MacOS/ProductX", "#!/bin/sh\n", 0755));

  factory_->productsData->bundleId = "com.zorvo.productx";
  Step(WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(workflow_->productLaunchPath, app + "/MacOS/ProductX");
  EXPECT_EQ(factory_->ingestWrapper->recorder.calls().back(),
            (seams::RecordedCall{"sendEvent",
                                 {"btx-appstore-installed-product", "Boot Strap", "detect",
                                  "non-vld-install", "yes", "event.build=com.zorvo.productx"}}));

  factory_->productsData->bundleId = "com.zorvo.elsewhere";
  // Without this the path of the first half would still be there, whether or not the second step
  // found a product.
  workflow_->productLaunchPath.clear();
  Step(WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(workflow_->productLaunchPath, "");
  EXPECT_EQ(IngestValues().back(), "no");
  // The bundle lies under the temporary root; left there, it could be found by a later test that
  // looks for the same bundle id.
  velmora_test::RemoveTree(velmora_test::TempRoot() + "/Applications");
}

struct VerdictCase {
  const char* name;
  std::string script;     // of version 2.0; empty: none
  std::string osRange;    // of version 2.0; empty: none
  const char* event;
  const char* ingestValue;
  int32_t nextState;
  const char* errorText;
  const char* dialog;     // the page call that shows the outcome; empty: none
  const char* detail;     // the incompatibility dialog's list; empty: not checked
};

const char kFailScript[] =
    "function checkCompatibility(client, summary) { return JSON.stringify({checkResult: 'fail', "
    "action: 'block', failingList: [{type: 'ram', message: 'Not enough memory'}]}); }";
const char kWarnScript[] =
    "function checkCompatibility(client, summary) { return JSON.stringify({checkResult: 'warn', "
    "failingList: [{type: 'gpu', message: 'Old graphics'}]}); }";

TEST_F(CheckStatesTest, ProductCompatibilityVerdictsBecomeEventsAndAlerts) {
  const VerdictCase cases[] = {
      {"compatible", "", "", "btx-compatibility-check-pass", "current-version-compatible",
       WS::SHOW_WELCOME_SCREEN, "", "", ""},
      {"blockedByItsScript", kFailScript, "", "btx-compatibility-check-fail", "not-compatible",
       WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS, "not-compatible", "showIncompatibilityDialog",
       "Not enough memory"},
      {"permissive", kWarnScript, "", "btx-compatibility-check-permissive",
       "partially-compatible", WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS, "permissive-compatible",
       "showInformationDialog", ""},
      {"needsANewerSystem", "", "10.16.0-", "btx-compatibility-check-fail", "not-compatible",
       WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS, "not-compatible-minOs", "showIncompatibilityDialog",
       "Product X needs macOS 10.16.0"},
  };
  ScopedSettings settings([](platform::Settings& s) { s.tools["jsrunner"] = JSRUNNER_PATH; });
  // Opens the way to the verdicts; without this flag the state leads to the welcome screen, as
  // tested above.
  context_->configXml.setValue("isInAppInstaller", "true");
  context_->configXml.setValue("productName", "Product X");
  // Two placeholders to be filled: for needsANewerSystem, {appName} takes productName and {minOS}
  // the lower bound of "10.16.0-", which gives "Product X needs macOS 10.16.0".
  factory_->viewMediator->translations["vli.error.product.update.details"] =
      "{appName} needs macOS {minOS}";
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    factory_->productsData->versions = {"2.0"};
    factory_->productsData->applicableVersions = {"2.0"};
    // Both maps last from row to row, so they are emptied first. Otherwise the warn script of the
    // permissive row would still be there for needsANewerSystem.
    factory_->productsData->compatibilityScripts.clear();
    factory_->productsData->osRanges.clear();
    if (!c.script.empty()) factory_->productsData->compatibilityScripts["2.0"] = c.script;
    if (!c.osRange.empty()) factory_->productsData->osRanges["2.0"] = c.osRange;
    workflow_->setCurrentUIAction(UIAction::kNone);
    workflow_->setErrorText("");
    factory_->viewMediator->recorder.clear();
    Step(WS::CHECK_PRODUCT_SYSTEM_REQUIREMENTS);

    EXPECT_EQ(workflow_->currentState(), c.nextState);
    EXPECT_EQ(workflow_->errorText(), c.errorText);
    EXPECT_EQ(factory_->qtrWrapper->recorder.calls().back().args[0], c.event);
    const auto ingest = factory_->ingestWrapper->recorder.calls().back();
    EXPECT_EQ(ingest.args[0], c.event);
    EXPECT_EQ(ingest.args[4], c.ingestValue);
    if (*c.dialog != '\0') {
      EXPECT_EQ(factory_->viewMediator->recorder.count(c.dialog), 1u);
      EXPECT_EQ(workflow_->currentUIAction(), UIAction::kWaitingForUser);
    }
    if (*c.detail != '\0') {
      const auto dialog = factory_->viewMediator->recorder.calls().back();
      ASSERT_EQ(dialog.name, "showIncompatibilityDialog");
      EXPECT_EQ(dialog.args[2], "21");
      EXPECT_EQ(dialog.args[4], c.detail);
    }
  }
}

}  // namespace
