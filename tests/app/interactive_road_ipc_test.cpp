// The user's process on the interactive road, from the locks to the hand-over to the elevated
// child, with the page's answers played by the test. It takes the machine-wide installer lock,
// so it runs one at a time with the other lock tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingContextTest.h"
#include "TestHelpers.h"
#include "WorkflowManager.h"

namespace {

namespace WS = WorkflowState;

class InteractiveRoadTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    MakeContext(false);
    ASSERT_TRUE(context_->configXml.initWithXmlString(
        "<config><sapCode>KVLC</sapCode><featureServiceUrl>https://127.0.0.1:1/features"
        "</featureServiceUrl></config>"));
    ASSERT_TRUE(context_->initialize(0, nullptr));
    factory_->userProfile->type1Account = true;
    factory_->userProfile->profileResult = {0, ""};
    factory_->userProfile->email = "user@example.test";
  }
  void TearDown() override {
    workflow_->releaseLocks(false);
    RecordingContextTest::TearDown();
    velmora_test::RemoveTree(velmora_test::TempRoot() + "/Users/" +
                             velmora_test::ConsoleUserName() + "/Library/Application Support");
  }

  // Steps until the state is reached (or a bound of steps); the states passed on the way.
  std::vector<int32_t> StepUntil(int32_t state) {
    std::vector<int32_t> seen;
    for (int step = 0; step < 20 && workflow_->currentState() != state; ++step) {
      seen.push_back(workflow_->currentState());
      workflow_->workflowStep();
    }
    return seen;
  }

  std::vector<std::string> PageMessages() const {
    std::vector<std::string> names;
    for (const auto& call : factory_->viewMediator->recorder.calls()) names.push_back(call.name);
    return names;
  }
};

TEST_F(InteractiveRoadTest, FromTheLocksToTheHandOverToTheChild) {
  workflow_->setCurrentState(WS::ACQUIRE_LOCKS);
  EXPECT_EQ(StepUntil(WS::SHOWING_WELCOME_SCREEN),
            (std::vector<int32_t>{WS::ACQUIRE_LOCKS, WS::CHECK_GENERAL_SYSTEM_REQUIREMENTS,
                                  WS::CHECK_FOR_PROXY, WS::CHECK_FOR_NETWORK,
                                  WS::CHECK_FOR_PLATFORM_COMPATIBILITY, WS::SHOW_WELCOME_SCREEN}));
  EXPECT_EQ(factory_->viewMediator->recorder.count("showWelcomeScreen"), 1u);
  // The page waits for the user.
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::SHOWING_WELCOME_SCREEN);

  // Continue: the page has the child started (the gateway waits for it) and signs in.
  factory_->messageGateway->isOtherProcessActive = MessageGateway::kWaitingForOtherProcess;
  workflow_->setCurrentState(WS::START_SIGNIN_WORKFLOW);
  EXPECT_EQ(StepUntil(WS::SHOWING_SIGNIN_SCREEN),
            std::vector<int32_t>{WS::START_SIGNIN_WORKFLOW});
  EXPECT_EQ(factory_->viewMediator->recorder.count("showSignInView"), 1u);

  // The sign-in page's redirect delivered a device token.
  workflow_->setCurrentState(WS::SIGNIN_COMPLETE);
  EXPECT_EQ(StepUntil(WS::SHOWING_GDPR_SCREEN),
            (std::vector<int32_t>{WS::SIGNIN_COMPLETE, WS::SHOW_GDPR_SCREEN}));
  EXPECT_EQ(factory_->viewMediator->recorder.count("showPIINotice"), 1u);
  EXPECT_EQ(factory_->viewMediator->recorder.count("initMessagingClient"), 1u);

  // The privacy notice is confirmed; the main screen waits for the child, then hands over.
  workflow_->setCurrentState(WS::GDPR_SCREEN_SHOWN);
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_MAIN_SCREEN);
  workflow_->workflowStep();
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_MAIN_SCREEN);
  EXPECT_EQ(factory_->viewMediator->recorder.count("showMainScreen"), 1u);
  factory_->messageGateway->isOtherProcessActive = MessageGateway::kConnected;
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::DOWNLOAD_ZVL_APPLICATION_XML);
  EXPECT_EQ(factory_->messageGateway->recorder.count("sendInitPacket"), 1u);

  // The child runs the admin states; the user's process only waits.
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::DOWNLOAD_ZVL_APPLICATION_XML);
  EXPECT_EQ(workflow_->errorCode(), 0);
}

TEST_F(InteractiveRoadTest, OfflineMachineStopsAtTheNetworkCheckWithItsAlert) {
  factory_->userProfile->networkState = UserProfile::kNetworkOffline;
  workflow_->setCurrentState(WS::ACQUIRE_LOCKS);
  StepUntil(WS::CHECK_FOR_NETWORK);
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::CHECK_FOR_NETWORK);
  EXPECT_EQ(workflow_->alertText(), "P206");
  EXPECT_EQ(workflow_->currentUIAction(), UIAction::kWaitingForUser);
  // Retry moves on past the network check.
  workflow_->setCurrentUIAction(UIAction::kRetry);
  factory_->userProfile->networkState = UserProfile::kNetworkOnline;
  workflow_->workflowStep();
  EXPECT_EQ(workflow_->currentState(), WS::SHOW_WELCOME_SCREEN);
}

}  // namespace
