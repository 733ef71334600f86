// The quit dialogs in the installer's real window with the bundle's page: a close asks, "No"
// goes on and a close right after it, before the workflow has taken the "No", asks again;
// "Yes" quits. The workflow's steps are the test's, so "right after" is exact.
#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include "ApplicationContext.h"
#include "GtkAppWindow.h"
#include "InstallerWindowFixture.h"
#include "RecordingContextFactory.h"
#include "ViewMediatorUI.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"

namespace velmora_test {
namespace {

namespace WS = WorkflowState;

struct QuitDialog {
  const char* name;  // the page's dialog
  bool collectingLogs;
  const char* no;
  const char* yes;
  int32_t state;  // where the workflow stands while the dialog can be asked for
};

// Names the row in test listings instead of its bytes.
void PrintTo(const QuitDialog& dialog, std::ostream* out) { *out << dialog.name; }

const QuitDialog kDialogs[] = {
    {"quitConfirmation", false, "quit-no", "quit-yes", WS::SHOWING_WELCOME_SCREEN},
    // Logs are collected after the workflow has ended; the window's close still asks.
    {"hrvQuitConfirm", true, "hrv-quit-no", "hrv-quit-yes", WS::TERMINATE_BTX},
};

class QuitDialogWindowTest : public InstallerWindowTest,
                             public ::testing::WithParamInterface<QuitDialog> {
 protected:
  void MakeContext() {
    MakeRecordingContext();
    // The test's window stays up after "Yes": what quitting does is not this test's.
    workflow_->setHandler(WS::TERMINATE_BTX, [] {});
  }

  // The application's close, as the window's close keys give it.
  static void Close(GtkAppWindow& window) {
    GtkApplication* application = gtk_window_get_application(GTK_WINDOW(window.mainWindow()));
    g_action_group_activate_action(G_ACTION_GROUP(application), "close", nullptr);
  }

  void Click(const std::string& id) {
    PageText("(function () { document.getElementById('" + id + "').click(); return ''; })()");
  }

  std::string Dialog() { return PageText("document.body.dataset.dialog || ''"); }
  std::string Screen() { return PageText("document.body.dataset.screen || ''"); }

  void Steps(int count) {
    for (int i = 0; i < count; ++i) workflow_->workflowStep();
  }
};

TEST_P(QuitDialogWindowTest, CloseRightAfterNoAsksAgainAndYesQuits) {
  const QuitDialog& dialog = GetParam();
  MakeContext();
  bool checked = false;
  EXPECT_TRUE(RunPageWindow([] { return true; }, [&](GtkAppWindow& window) {
    // The page started the workflow's thread; from here the test takes the steps.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      workflow_->stopWorkflowThreads();
      stopped = true;
    });
    const bool done = SpinUntil([&] { return stopped.load(); });
    stopper.join();
    ASSERT_TRUE(done);
    workflow_->setCurrentState(dialog.state);
    workflow_->isCollectingLogs = dialog.collectingLogs;

    Close(window);
    ASSERT_EQ(UIAction::kCancel, workflow_->currentUIAction());
    Steps(1);
    ASSERT_TRUE(SpinUntil([&] { return Dialog() == dialog.name; })) << Dialog();

    // "No", then a close before the next step.
    Click(dialog.no);
    ASSERT_TRUE(SpinUntil([&] { return workflow_->currentUIAction() == UIAction::kContinue; }))
        << "the answer did not arrive: " << workflow_->currentUIAction();
    EXPECT_EQ("", Dialog());
    Close(window);
    Steps(3);
    EXPECT_TRUE(SpinUntil([&] { return Dialog() == dialog.name; }, 10)) << Dialog();
    EXPECT_EQ(dialog.state, workflow_->currentState());
    EXPECT_EQ(UIAction::kWaitingForUser, workflow_->currentUIAction());
    EXPECT_TRUE(workflow_->quitConfirmationShowing());
    EXPECT_EQ(dialog.collectingLogs, workflow_->isCollectingLogs.load());

    // "Yes" quits: the workflow, or the log collection.
    Click(dialog.yes);
    ASSERT_TRUE(SpinUntil([&] {
      const int32_t action = workflow_->currentUIAction();
      return action == UIAction::kQuit || action == UIAction::kQuitWithLogCollection;
    })) << workflow_->currentUIAction();
    Steps(1);
    EXPECT_TRUE(SpinUntil([&] { return Screen() == "quitting"; }, 10)) << Screen();
    EXPECT_FALSE(workflow_->isCollectingLogs.load());
    if (!dialog.collectingLogs) {
      EXPECT_EQ(WS::TERMINATE_BTX, workflow_->currentState());
    }
    checked = true;
  }));
  EXPECT_TRUE(checked);
}

INSTANTIATE_TEST_SUITE_P(Dialogs, QuitDialogWindowTest, ::testing::ValuesIn(kDialogs),
                         [](const ::testing::TestParamInfo<QuitDialog>& info) {
                           return std::string(info.param.collectingLogs ? "LogCollection"
                                                                        : "Installation");
                         });

}  // namespace
}  // namespace velmora_test
