// The shell around the installer's page on GTK: the ended workflow lets the window go, the type3
// window's close goes back to sign-in, a reloaded page gets its screen again, and a thread that
// waits on the main loop is let go when the loop ends.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ApplicationContext.h"
#include "GtkAppWindow.h"
#include "GtkMainLoop.h"
#include "MainThread.h"
#include "RecordingContextFactory.h"
#include "RecordingViewMediator.h"
#include "ViewMediatorUI.h"
#include "WindowFixture.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"

namespace velmora_test {
namespace {

// Notes each message in the body's data: the names in order, and the screen shown.
constexpr char kScreenPage[] =
    "<!doctype html><meta charset='utf-8'><body><script>"
    "window.messageFromNative = function (n, d) {"
    "  document.body.dataset.got = (document.body.dataset.got || '') + n + ';';"
    "  if (n === 'showSpinnerScreen') document.body.dataset.screen = 'spinner';"
    "  if (n === 'showWelcomeScreen') document.body.dataset.screen = 'welcome';"
    "};"
    "if (location.hash !== '#quiet') JSObject.messageFromHtml('documentReady', '');"
    "</script></body>";

class ShellWindowTest : public WindowTest {
 protected:
  void TearDown() override {
    ApplicationContext::destroyInstance();
    WindowTest::TearDown();
  }

  // A context of recording managers; the workflow thread never takes the machine-wide locks.
  ApplicationContext* MakeContext() {
    ApplicationContext::Setup setup;
    setup.factory = std::make_unique<RecordingContextFactory>(std::make_shared<Journal>());
    setup.isAdmin = false;
    ApplicationContext::configure(std::move(setup));
    ApplicationContext* context = ApplicationContext::getInstance();
    context->workflowManager->setHandler(WorkflowState::ACQUIRE_LOCKS, [] {});
    return context;
  }

  // The main window's mediator as the context's, for a page that must not time out.
  ViewMediatorUI* UseWindowMediator(ApplicationContext* context) {
    context->viewMediator = ViewMediatorUI::create(0, nullptr);
    auto* mediator = static_cast<ViewMediatorUI*>(context->viewMediator.get());
    mediator->documentReadyTimeout = std::chrono::minutes(10);
    return mediator;
  }

  // Runs an application whose windows the steps make; false when it did not end by itself
  // within a bounded time.
  static bool RunApplication(const AppStep& onStart, const AppStep& whileRunning) {
    return RunAppWindow(onStart, whileRunning, [] {
             // The main window's views go with the windows they are in.
             ApplicationContext* context = ApplicationContext::instanceIfAny();
             if (context != nullptr &&
                 dynamic_cast<ViewMediatorUI*>(context->viewMediator.get()) != nullptr)
               context->viewMediator.reset();
           }).ended;
  }

  static std::string PageScript(ViewMediatorUI* mediator, const std::string& script) {
    std::string result;
    if (!mediator->mainHtmlView().executeScript(script, 0, result)) return "<no result>";
    // A text comes back as its JSON form.
    if (result.size() >= 2 && result.front() == '"' && result.back() == '"')
      return result.substr(1, result.size() - 2);
    return result;
  }
};

// Once the workflow has reached its end, each way of closing ends the run and no quit flow
// starts (while it runs, the same ways start the quit flow: see the window's keys test).
TEST_F(ShellWindowTest, EndedWorkflowLetsEveryCloseEndTheRun) {
  const std::vector<std::pair<std::string, std::function<void(GtkApplication*, GtkAppWindow&)>>>
      ways = {
          {"close button",
           [](GtkApplication*, GtkAppWindow& w) { gtk_window_close(GTK_WINDOW(w.mainWindow())); }},
          {"quit",
           [](GtkApplication* a, GtkAppWindow&) {
             g_action_group_activate_action(G_ACTION_GROUP(a), "quit", nullptr);
           }},
          {"close",
           [](GtkApplication* a, GtkAppWindow&) {
             g_action_group_activate_action(G_ACTION_GROUP(a), "close", nullptr);
           }},
      };
  for (const auto& way : ways) {
    ApplicationContext* context = MakeContext();
    auto page = std::make_unique<RecordingViewMediator>();
    RecordingViewMediator* mediator = page.get();
    context->viewMediator = std::move(page);
    context->workflowManager->setCurrentState(WorkflowState::TERMINATE_BTX);
    const bool ended = RunApplication(
        [](GtkApplication*, GtkAppWindow& window) { window.showMainWindow(); },
        [&](GtkApplication* application, GtkAppWindow& window) {
          ASSERT_TRUE(SpinUntil([&] { return gtk_widget_get_mapped(window.mainWindow()); }));
          way.second(application, window);
        });
    EXPECT_TRUE(ended) << way.first;
    EXPECT_TRUE(mediator->recorder.calls().empty()) << way.first;
    ApplicationContext::destroyInstance();
  }
}

TEST_F(ShellWindowTest, ClosingTheType3WindowGoesBackToSignInOnTheSpinner) {
  ApplicationContext* context = MakeContext();
  ViewMediatorUI* mediator = UseWindowMediator(context);
  // No "documentReady": the workflow stays where the test puts it.
  const std::string page = WritePage("page", "index.html", kScreenPage) + "#quiet";
  bool checked = false;
  RunApplication(
      [&](GtkApplication*, GtkAppWindow& window) {
        AppController::shared()->applicationDidFinishLaunching(page);
        window.showMainWindow();
      },
      [&](GtkApplication*, GtkAppWindow& window) {
        ASSERT_TRUE(SpinUntil([&] {
          return PageScript(mediator, "typeof window.messageFromNative") == "function";
        }));
        mediator->showKavixView();
        AppController::shared()->showKavixType3Window();
        ASSERT_TRUE(SpinUntil([&] { return gtk_widget_get_mapped(window.type3Window()); }));
        ASSERT_NE(0, mediator->viewState());

        gtk_window_close(GTK_WINDOW(window.type3Window()));
        EXPECT_TRUE(SpinUntil([&] {
          return PageScript(mediator, "document.body.dataset.screen || ''") == "spinner";
        }));
        EXPECT_FALSE(gtk_widget_get_visible(window.type3Window()));
        EXPECT_TRUE(gtk_widget_get_visible(window.mainWindow()));
        EXPECT_EQ(0, mediator->viewState());
        EXPECT_EQ(WorkflowState::START_SIGNIN_WORKFLOW,
                  context->workflowManager->currentState());
        checked = true;
        window.terminate();
      });
  EXPECT_TRUE(checked);
}

TEST_F(ShellWindowTest, ReloadedWelcomePageShowsTheWelcomeAgain) {
  ApplicationContext* context = MakeContext();
  ViewMediatorUI* mediator = UseWindowMediator(context);
  const std::string page = WritePage("page", "index.html", kScreenPage);
  bool checked = false;
  RunApplication(
      [&](GtkApplication*, GtkAppWindow&) {
        AppController::shared()->applicationDidFinishLaunching(page);
      },
      [&](GtkApplication*, GtkAppWindow& window) {
        const auto screen = [&] { return PageScript(mediator, "document.body.dataset.screen || ''"); };
        ASSERT_TRUE(SpinUntil([&] { return screen() == "spinner"; }));
        mediator->showWelcomeScreen(false, false);
        ASSERT_TRUE(SpinUntil([&] { return screen() == "welcome"; }));

        // The old document's mark goes with it; only the new one's messages count.
        PageScript(mediator, "document.body.dataset.screen = 'gone'; location.reload(); ''");
        EXPECT_TRUE(SpinUntil([&] { return screen() == "welcome"; })) << screen();
        const std::string got = PageScript(mediator, "document.body.dataset.got");
        EXPECT_TRUE(got.rfind("initialize;", 0) == 0 || got.rfind("reinitialize;", 0) == 0)
            << got;
        EXPECT_EQ(got.size() - std::string("showWelcomeScreen;").size(),
                  got.rfind("showWelcomeScreen;"))
            << got;
        checked = true;
        window.terminate();
      });
  EXPECT_TRUE(checked);
}

// A loop that hands each posted task on and says so.
class ObservedLoop : public uithread::MainLoop {
 public:
  explicit ObservedLoop(GtkMainLoop& loop) : loop_(loop) {}
  bool isMainThread() const override { return loop_.isMainThread(); }
  bool post(uithread::Task task) override {
    const bool posted = loop_.post(std::move(task));
    std::lock_guard<std::mutex> lock(mutex_);
    ++posts_;
    changed_.notify_all();
    return posted;
  }
  bool waitForPost() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return posts_ > 0; });
  }

 private:
  GtkMainLoop& loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int posts_ = 0;
};

TEST_F(ShellWindowTest, EndingTheLoopLetsAThreadWaitingOnItGoAtOnce) {
  GtkMainLoop gtkLoop;
  ObservedLoop loop(gtkLoop);
  uithread::SetMainLoop(&loop);
  // Shared: a thread that is never let go outlives the test.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> returned = result->get_future();
  // The workflow's thread waits for a task the main loop never gets to.
  std::thread worker([ran, result] {
    result->set_value(uithread::RunOnMainThread([ran] { *ran = true; }, true));
  });
  ASSERT_TRUE(loop.waitForPost());
  gtkLoop.ended();
  const bool released = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (released) {
    worker.join();
    EXPECT_FALSE(returned.get());
  } else {
    worker.detach();
    ADD_FAILURE() << "the waiting thread was not let go";
  }
  // The dropped task never runs, even when the context is turned again.
  SpinFor(100);
  EXPECT_FALSE(ran->load());
  uithread::SetMainLoop(nullptr);
}

}  // namespace
}  // namespace velmora_test
