// The shell without a toolkit: every close and quit becomes the page's quit flow until the
// workflow has ended, the type3 window's close restarts sign-in, the menu's translation and the
// window's dimensions.

#include <gtest/gtest.h>

#include "MainWindow.h"
#include "WindowTestFixture.h"

namespace {

namespace WS = WorkflowState;
using velmora_test::WindowTest;

class AppControllerTest : public WindowTest {
 protected:
  // Points the opener at a program that does nothing and succeeds, so no test here can open
  // anything on the machine.
  velmora_test::ScopedSettings settings_{[](platform::Settings& s) {
    s.tools["opener"] = "/bin/true";
  }};
};

TEST_F(AppControllerTest, CloseAndQuitStartTheQuitFlowUntilTheWorkflowEnds) {
  struct Case {
    int32_t state;
    bool quit;  // else the close button
  };
  const Case cases[] = {{WS::SHOWING_WELCOME_SCREEN, true}, {WS::SHOWING_WELCOME_SCREEN, false},
                        {WS::INSTALLING_PRODUCT, true},     {WS::INSTALLING_PRODUCT, false},
                        {WS::TERMINATE_BTX, true},          {WS::TERMINATE_BTX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + (c.quit ? " quit" : " close"));
    // Every case needs a new context because the loop destroys it at the end. The backend belongs
    // to the fixture and lives on, hence the clear().
    MakeWindowContext();
    backend_.clear();
    workflow_->setCurrentState(c.state);
    // The captured log keeps growing over the cases, so only lines added after this count are
    // searched. Otherwise a cancel from an earlier case would pass for this one.
    const size_t before = capture_.Lines().size();
    const bool ended = c.state == WS::TERMINATE_BTX;

    const bool answer = c.quit ? controller_.applicationShouldTerminate() : controller_.windowShouldClose();
    // Only a quit after the workflow has ended is answered with true. A close in that same state
    // answers false and asks the backend to terminate instead, as checked below.
    EXPECT_EQ(answer, c.quit && ended);  // the window itself is never closed by its button
    bool cancelled = false;
    const auto lines = capture_.Lines();
    for (size_t i = before; i < lines.size(); ++i)
      cancelled = cancelled ||
                  lines[i].message == "Processing message from view: cancelButtonClicked data:";
    // Before the end, both ways out must reach the mediator as the page's cancel message; after
    // it, neither may, or the user would be asked about a run that is over.
    EXPECT_EQ(cancelled, !ended);
    EXPECT_EQ(backend_.called("terminate"), !c.quit && ended);
    ApplicationContext::destroyInstance();
  }
}

TEST_F(AppControllerTest, ClosingTheType3WindowRestartsSignIn) {
  MakeWindowContext();
  CreateViews();
  workflow_->setCurrentState(WS::SHOWING_WELCOME_SCREEN);
  controller_.showKavixType3Window();
  // The whole list is compared, so the order counts and any extra call fails.
  EXPECT_EQ(backend_.calls(), (std::vector<std::string>{"hideMainWindow", "showType3Window"}));
  backend_.clear();

  EXPECT_FALSE(Type3WindowDelegate().windowShouldClose());
  const auto calls = backend_.calls();
  // Further calls may follow the first two, so only those are pinned down: the type3 window goes
  // away before the main one returns. The size check protects the indexing.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "hideType3Window");
  EXPECT_EQ(calls[1], "showMainWindow");
  EXPECT_EQ(PageNames(), std::vector<std::string>{"showSpinnerScreen"});
  EXPECT_EQ(workflow_->currentState(), WS::START_SIGNIN_WORKFLOW);
  EXPECT_EQ(mediator_->viewState(), 0);
  EXPECT_TRUE(MainView()->visible());
}

TEST_F(AppControllerTest, TheMenuIsTranslatedItemByItem) {
  velmora_test::TempDir bundle("app-controller-bundle");
  velmora_test::MakeFolders(bundle.path() + "/Contents/Resources/translations");
  // The empty "About" text and the lack of a "Help" key are deliberate; they are the two ways an
  // item keeps its own title.
  ASSERT_TRUE(velmora_test::WriteFile(
      bundle.path() + "/Contents/Resources/translations/en_US.json",
      R"({"vli.menu.File": "File of {0}", "vli.menu.Quit": "Quit {0}", "vli.menu.About": ""})"));
  MakeWindowContext(bundle.path());
  // This is the value that replaces {0}: "Quit {0}" becomes "Quit Suite". It is set before the
  // texts are loaded and the menu is translated.
  context_->configXml.setValue("productName", "Suite");
  context_->locale = "en_US";
  mediator_->loadTranslations(context_->locale);
  std::string title;
  mediator_->buildInitializePayload(title);

  // The separator is titled "Quit", for which a translation exists, so it stays unchanged because
  // of its flag and not for want of a key.
  MenuItem separator;
  separator.title = "Quit";
  separator.separator = true;
  MenuItem menu{"", false,
                {MenuItem{"File", false, {MenuItem{"Quit", false, {}}, separator, MenuItem{"About", false, {}}}},
                 MenuItem{"Help", false, {MenuItem{"Quit", false, {}}}}}};
  controller_.localizeMenu(menu);
  EXPECT_EQ(menu.submenu[0].title, "File of Suite");
  EXPECT_EQ(menu.submenu[0].submenu[0].title, "Quit Suite");
  EXPECT_EQ(menu.submenu[0].submenu[1].title, "Quit");  // separators are left alone
  EXPECT_EQ(menu.submenu[0].submenu[2].title, "About");  // an empty text keeps the title
  EXPECT_EQ(menu.submenu[1].title, "Help");               // no key: kept...
  EXPECT_EQ(menu.submenu[1].submenu[0].title, "Quit Suite");  // ...its submenu still translated
}

TEST_F(AppControllerTest, DimsDescribeTheMainWindow) {
  struct Case {
    bool shared;
    bool hasWindow;
    bool zoomed;
    const char* expected;
  };
  // The fields are x, y, width, height and zoomed. The last two rows keep zoomed true to show
  // that, without a window or a shared controller, the flag drops to 0 with the rest.
  const Case cases[] = {{true, true, false, "--dims=100:200:1024:768:0"},
                        {true, true, true, "--dims=100:200:1024:768:1"},
                        {true, false, true, "--dims=0:0:0:0:0"},
                        {false, true, true, "--dims=0:0:0:0:0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The last case leaves no shared controller behind, which is harmless because TearDown clears
    // it anyway.
    AppController::setShared(c.shared ? &controller_ : nullptr);
    backend_.hasWindow = c.hasWindow;
    backend_.zoomed = c.zoomed;
    EXPECT_EQ(getWindowDimsArgument(), c.expected);
  }
}

TEST_F(AppControllerTest, SignInLayoutPutsThePageBarAboveTheSignInPage) {
  MakeWindowContext();
  CreateViews();
  auto* kavix = static_cast<HeadlessWebViewDelegate*>(mediator_->kavixHtmlView().delegate());
  ASSERT_NE(kavix, nullptr);
  EXPECT_FALSE(kavix->visible());
  controller_.showKavixView();
  EXPECT_EQ(mediator_->viewState(), 1);
  EXPECT_TRUE(kavix->visible());
  EXPECT_EQ(kavix->calls().back(), "showView");
  bool placed = false;
  // The placement is looked for among all calls, since the last one is "showView". The page starts
  // 40 down and loses that much height: 768 - 40 = 728, at the full width of 1024.
  for (const auto& call : kavix->calls()) placed = placed || call == "ResizeView 0 40 1024 728";
  EXPECT_TRUE(placed);
  controller_.showMainView();
  EXPECT_EQ(mediator_->viewState(), 0);
  EXPECT_FALSE(kavix->visible());
}

// The incoming positions are ignored and only the sizes survive. The x values run 15, 35, 55 in
// steps of 20, and y is 600 - 28 = 572 for all three, even for the lower third button. The
// function is static, so no fixture is needed.
TEST(TrafficLightsTest, ButtonsKeepTheirSizeAndLineUp) {
  const std::vector<WindowRect> buttons = {{1, 2, 14, 16}, {3, 4, 14, 16}, {5, 6, 12, 12}};
  const std::vector<WindowRect> expected = {{15, 572, 14, 16}, {35, 572, 14, 16}, {55, 572, 12, 12}};
  EXPECT_EQ(AppController::adjustTrafficLights(600, buttons), expected);
}

}  // namespace
