// The null services must let the workflow run until the real ones land.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ContentServices.h"
#include "DesktopApp.h"
#include "Downloads.h"
#include "HelperTool.h"
#include "IngestWrapper.h"
#include "MessageGateway.h"
#include "ProductsData.h"
#include "QTRWrapper.h"
#include "TestRoot.h"
#include "UIBridge.h"
#include "UserProfile.h"
#include "NullViewMediator.h"
#include "RecordingViewMediator.h"
#include "WebSSOHelper.h"
#include "YRTUtils.h"

namespace {

// A label for the failure message and a check that builds its own null service, so no case depends
// on what another one did.
struct NeutralCase {
  const char* what;
  std::function<bool()> holds;
};

TEST(NullServices, NeutralResultsLetTheWorkflowRun) {
  // The return conventions differ between the services, so each case spells out its comparison.
  // For sendPacket, sendEvent and runApplication 0 is the good result, getNetworkState answers 1
  // for online, and parseApplicationInfoXML answers 1 when nothing was parsed.
  const NeutralCase cases[] = {
      {"tmp accessible", [] { return NullYRTUtils().isTmpAccessible(); }},
      {"network online", [] { return NullUserProfile().getNetworkState(false) == 1; }},
      {"forced network check online", [] { return NullUserProfile().getNetworkState(true) == 1; }},
      {"nobody signed in", [] { return !NullUserProfile().checkIfUserLoggedIn(); }},
      {"profile read fails with a reason",
       [] {
         // One result is kept for both checks, so status and detail are known to come from the
         // same call.
         UserProfileResult result = NullUserProfile().storeDeviceTokenAndGetUserProfile();
         return result.status == -1 && result.detail == "deviceToken-empty";
       }},
      {"no other process, no failure",
       [] {
         // No InitMessageGateway call here: this is the state right after construction.
         NullMessageGateway gateway(true, false);
         return gateway.isOtherProcessActive == 0 && gateway.failureReason().empty();
       }},
      {"root process needs no channel",
       [] {
         // The two constructor flags decide the outcome of InitMessageGateway. With (true, false)
         // it succeeds and leaves no reason, with (false, false) it reports a failed launch, and
         // with (true, true) a failed listener.
         NullMessageGateway gateway(true, false);
         return gateway.InitMessageGateway({}) && gateway.failureReason().empty();
       }},
      {"user process cannot launch the child",
       [] {
         // The reason is read after InitMessageGateway from the same object, as && evaluates from
         // left to right.
         NullMessageGateway gateway(false, false);
         return !gateway.InitMessageGateway({}) &&
                gateway.failureReason() == "-processLaunchFailed";
       }},
      {"elevated child has no listener",
       [] {
         // The first flag is the same as in the root case above; the second alone turns success
         // into failure.
         NullMessageGateway gateway(true, true);
         return !gateway.InitMessageGateway({}) &&
                gateway.failureReason() == "-listenIPCThreadFailed";
       }},
      {"packets are accepted", [] { return NullMessageGateway(true, false).sendPacket(6, "x") == 0; }},
      {"channel termination returns", [] {
         // The wait has to come back at once with true. Were it to block, the whole test would
         // hang instead of reporting this case.
         return NullMessageGateway(false, false).waitForIPCChannelToTerminate();
       }},
      {"proxy alert shown", [] { return NullViewMediator().showProxyAlert(); }},
      {"translations empty", [] { return NullViewMediator().getLocalizedString("k").empty(); }},
      {"run loop exits 0", [] { return NullUIBridge().runApplication() == 0; }},
      {"helper tool unavailable",
       [] { return NullHelperToolCommunicator().reBlessHelperToolUsingBTX() == 2; }},
      {"no description parsed", [] { return NullZvlApplication().parseApplicationInfoXML("p") == 1; }},
      {"no local description read",
       [] {
         // The null service does read local files, so the path leads into a folder that does not
         // exist.
         return !NullZvlApplication().parseApplicationInfoXMLFromPath(
             velmora_test::TempRoot() + "/no-such-folder/ApplicationInfo.xml");
       }},
      {"no catalogue", [] { return !NullProductsData().waitForProductsData(); }},
      {"no versions", [] { return NullProductsData().getProductVersions().empty(); }},
      {"no translation mode", [] { return !NullProductsData().isTranslationModeEnabled(); }},
      {"no async products", [] { return NullAsyncProductInstallManager().readProductsXML() == 0; }},
      {"survey never fetched", [] { return NullSurveyManager().isSurveyNotFetched(); }},
      {"ingest status ignored", [] { return NullIngestWrapper().sendEvent("", "", "", "", "", {}) == 0; }},
  };
  // EXPECT lets the remaining cases run after a failure, and the label tells which one failed.
  for (const auto& c : cases) EXPECT_TRUE(c.holds()) << c.what;
}

TEST(NullServices, IngestWorkflowNameFollowsTheUpdateFlag) {
  NullIngestWrapper ingest;
  EXPECT_EQ(ingest.getInstallWorkflowName(), "VLI Install");
  // The same object gives both names, so the flag is read at each call and not fixed at
  // construction.
  ingest.isUpdate = true;
  EXPECT_EQ(ingest.getInstallWorkflowName(), "VLI Update");
}

// The first argument ends up in showElevationInfo and the second in webSSOMode. The second call
// swaps both values, so a flag that is set once and never cleared, or two mixed-up arguments,
// would show.
TEST(NullServices, WelcomeScreenKeepsTheWebSignInFlag) {
  NullViewMediator view;
  view.showWelcomeScreen(false, true);
  EXPECT_TRUE(view.webSSOMode);
  EXPECT_FALSE(view.showElevationInfo);
  view.showWelcomeScreen(true, false);
  EXPECT_FALSE(view.webSSOMode);
  EXPECT_TRUE(view.showElevationInfo);
}

}  // namespace
