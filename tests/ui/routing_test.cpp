// Where a page message goes: this process's dispatcher, the elevated child, or nowhere; and
// what the mediator of a run without a page does with messages for the page.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "PageMessageRouting.h"
#include "RecordingContextTest.h"
#include "TestHelpers.h"
#include "ViewMediatorSilent.h"
#include "WorkflowTypes.h"

namespace {

namespace WS = WorkflowState;
using pagerouting::Route;

// Works with a mediator that has no page and reads the outcome from the log, the gateway's
// recorded calls and the workflow's state.
class RoutingTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    // Opening a link or file runs /bin/true, which just succeeds, so dispatched messages start no
    // real program.
    settings_.Change([](platform::Settings& s) { s.tools["opener"] = "/bin/true"; });
    MakeContext(false);
  }
  void TearDown() override {
    // Members outlive TearDown, so the mediator is released by hand before the base class takes
    // the context down.
    mediator_.reset();
    RecordingContextTest::TearDown();
  }

  bool Dispatched(const std::string& name) const {
    // The mediator logs this line at level 10 when it dispatches a message. The " data:" closes
    // the name, so a longer name with the same beginning does not match.
    return capture_.Logged(10, "Processing message from view: " + name + " data:");
  }

  velmora_test::ScopedSettings settings_;
  std::unique_ptr<ViewMediatorSilent> mediator_ = std::make_unique<ViewMediatorSilent>();
};

// Every combination, through the real delivery: the user's process through the routing
// function, the child through its mediator.
TEST_F(RoutingTest, OnlyTheChildActionsCrossToTheChild) {
  struct Name {
    const char* name;
    bool childAction;
  };
  // The variants with a capital letter and a trailing blank show that names are compared exactly;
  // they count as ordinary page actions.
  const Name names[] = {
      {"retryClicked", true},          {"cancelButtonClicked", true},
      {"quitConfirmationYesClicked", true}, {"quitConfirmationNoClicked", true},
      {"proxyAlertLoginButtonClicked", true}, {"openurl", false},
      {"openVLD", false},              {"openFileURL", false},
      {"editLocationClicked", false},  {"openTaskManager", false},
      {"ignoreProductInstall", false}, {"surveyRendered", false},
      {"RetryClicked", false},         {"retryClicked ", false},
      {"unknownName", false},
  };
  for (const Name& n : names) {
    for (int32_t state : {WS::INSTALL_ZVL, WS::POST_ZVL_INSTALL_ADMIN, WS::INSTALLING_PRODUCT,
                          WS::SHOWING_WELCOME_SCREEN}) {
      // The admin-only mark is a bit within the state's number, so it is tested with a mask.
      const bool adminOnly = (state & WS::kAdminOnly) != 0;
      for (bool root : {false, true}) {
        for (bool child : {false, true}) {
          SCOPED_TRACE(std::string(n.name) + " state " + std::to_string(state) +
                       (root ? " root" : " user") + (child ? " child" : " parent"));
          context_->isAdmin = root;
          context_->isChild = child;
          // Emptied because a handled "ignoreProductInstall" from an earlier round would otherwise
          // still be set and spoil the check below.
          context_->configXml.setValue("ignoreProductInstall", "");
          workflow_->setCurrentState(state);
          factory_->messageGateway->recorder.clear();
          const size_t before = capture_.Lines().size();

          // The child decides by name alone, whatever the state or user. In the parent only a
          // child action in an admin-only state without root is forwarded; everything else is
          // handled, unknown names included.
          const Route expected = child ? (n.childAction ? Route::kHandle : Route::kDrop)
                                 : (n.childAction && adminOnly && !root) ? Route::kForwardToChild
                                                                         : Route::kHandle;
          EXPECT_EQ(pagerouting::RoutePageMessage(n.name, state, root, child), expected);

          // The child's mediator applies the rule itself, whereas the parent's messages must go
          // through DeliverPageMessage; calling its mediator directly would skip forwarding.
          if (child)
            mediator_->handleMessageFromView(n.name, "");
          else
            pagerouting::DeliverPageMessage(*mediator_, n.name, "");

          const auto lines = capture_.Lines();
          bool dispatched = false;
          bool warned = false;
          for (size_t i = before; i < lines.size(); ++i) {
            // rfind with position 0 can only match at the start, which makes it a prefix test.
            dispatched |=
                lines[i].level == 10 &&
                lines[i].message.rfind(std::string("Processing message from view: ") + n.name +
                                           " data:",
                                       0) == 0;
            warned |= lines[i].level == 40 &&
                      lines[i].message.find(" dropped") != std::string::npos;
          }
          const auto forwarded = factory_->messageGateway->recorder.calls();
          EXPECT_EQ(dispatched, expected == Route::kHandle);
          EXPECT_EQ(warned, expected == Route::kDrop);
          if (expected == Route::kForwardToChild) {
            // The last argument tells the directions apart: "true" for a page action sent to the
            // child, "false" for a message meant for the page.
            EXPECT_EQ(forwarded, (std::vector<seams::RecordedCall>{
                                     {"sendMessageToOtherViewMediator", {n.name, "", "true"}}}));
          } else {
            EXPECT_TRUE(forwarded.empty());
          }
          // A dropped or forwarded page action has no effect here.
          if (expected != Route::kHandle) {
            // A handled "openVLD" moves the workflow to LAUNCH_VLD, so this state would show that
            // the action ran here after all.
            EXPECT_NE(workflow_->currentState(), WS::LAUNCH_VLD);
            EXPECT_FALSE(context_->configXml.isIgnoreProductInstall());
            EXPECT_EQ(factory_->tmpChecks->recorder.count("openActivityMonitor"), 0u);
            EXPECT_EQ(factory_->vldManager->recorder.count("openVLD"), 0u);
          }
          // Handled rounds do open things; without clearing, their calls would be counted in a
          // later dropped or forwarded round.
          factory_->tmpChecks->recorder.clear();
          factory_->vldManager->recorder.clear();
        }
      }
    }
  }
}

TEST_F(RoutingTest, TheChildActsOnAForwardedRetry) {
  context_->isChild = true;
  context_->isAdmin = true;
  workflow_->setCurrentState(WS::INSTALL_ZVL);
  mediator_->handleMessageFromView("retryClicked", "");
  // The retry ends as the workflow's current action, which is where the answer to an alert is
  // kept.
  EXPECT_EQ(workflow_->currentUIAction(), UIAction::kRetry);
}

TEST_F(RoutingTest, ASilentRunDispatchesEverything) {
  context_->isAdmin = false;
  workflow_->setCurrentState(WS::INSTALL_ZVL);
  for (const char* name : {"retryClicked", "openVLD"}) {
    SCOPED_TRACE(name);
    // Goes straight to the mediator, not through the routing function, so even a child action is
    // dispatched by a parent without root.
    mediator_->handleMessageFromView(name, "");
    EXPECT_TRUE(Dispatched(name));
  }
  EXPECT_TRUE(factory_->messageGateway->recorder.calls().empty());
  EXPECT_EQ(workflow_->currentState(), WS::LAUNCH_VLD);
}

TEST_F(RoutingTest, MessagesForThePageGoToTheParentOnlyFromTheChild) {
  const size_t before = capture_.Lines().size();
  mediator_->sendMessageToView("showMainScreen", "");
  mediator_->sendMessageToView("updateProductProgress", "42");
  EXPECT_TRUE(factory_->messageGateway->recorder.calls().empty());
  EXPECT_EQ(capture_.Lines().size(), before);  // dropped without a line

  // The same mediator is used again, which shows that it looks at isChild on each call and does
  // not remember it from its creation.
  context_->isChild = true;
  mediator_->sendMessageToView("updateProductProgress", "42");
  // The named method must come out as the same kind of message as a direct send, with empty data.
  mediator_->showMainScreen();
  EXPECT_EQ(factory_->messageGateway->recorder.calls(),
            (std::vector<seams::RecordedCall>{
                {"sendMessageToOtherViewMediator", {"updateProductProgress", "42", "false"}},
                {"sendMessageToOtherViewMediator", {"showMainScreen", "", "false"}}}));
}

TEST_F(RoutingTest, TheDefaultFactoryMakesTheSilentMediator) {
  DefaultManagerFactory factory;
  auto mediator = factory.createViewMediatorSilent();
  // The factory returns a base pointer, so only the cast shows which mediator was really made.
  EXPECT_NE(dynamic_cast<ViewMediatorSilent*>(mediator.get()), nullptr);
}

}  // namespace
