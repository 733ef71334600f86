// Sign-in in the installer's real window: the main window's mediator with its page, the sign-in
// view under the page's top bar and the type3 window, against the identity stand-in over https.
// The workflow's thread runs; only its sign-in start is the test's, so that it can be counted.
#include <json/reader.h>
#include <json/value.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "GtkAppWindow.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "RecordingContextFactory.h"
#include "SignInStandIn.h"
#include "StandInUserProfile.h"
#include "StringUtils.h"
#include "ViewMediatorUI.h"
#include "InstallerWindowFixture.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"

namespace velmora_test {
namespace {

namespace WS = WorkflowState;

// The screen ids the sign-in sets.
constexpr int32_t kSignInPageScreen = 4;
constexpr int32_t kAfterType3Screen = 6;
constexpr int32_t kAfterTokenScreen = 7;
constexpr int32_t kAfterCodeScreen = 9;
constexpr char kProviderToken[] = "provider-device-token";

// The installer's stand-in profile, its sign-in calls counted.
class CountingProfile : public StandInUserProfile {
 public:
  using StandInUserProfile::StandInUserProfile;
  seams::CallRecorder recorder;
  std::string getTAVIUrl(std::string& error) override {
    recorder.record("getTAVIUrl");
    return StandInUserProfile::getTAVIUrl(error);
  }
  bool fetchDeviceTokenFromAuthCode(const std::string& code) override {
    recorder.record("fetchDeviceTokenFromAuthCode", code);
    return StandInUserProfile::fetchDeviceTokenFromAuthCode(code);
  }
};

std::string Encoded(const std::string& text) {
  std::string encoded = text;
  StringUtils::EscapeURLString(encoded);
  return encoded;
}

// A script's value in a view, parsed; null when it did not run.
Json::Value Eval(HtmlView& view, const std::string& script) {
  std::string result;
  if (!view.executeScript(script, 0, result)) return Json::Value();
  Json::Value value;
  std::string errors;
  Json::CharReaderBuilder reader;
  std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
  if (!parser->parse(result.data(), result.data() + result.size(), &value, &errors))
    return Json::Value();
  return value;
}

std::string Text(HtmlView& view, const std::string& script) {
  const Json::Value value = Eval(view, script);
  return value.isString() ? value.asString() : "";
}

// Three bytes of a CSS "rgb(r, g, b)" colour; empty when it is not one.
std::string CssColour(const std::string& css) {
  int r = 0, g = 0, b = 0;
  if (std::sscanf(css.c_str(), "rgb(%d, %d, %d)", &r, &g, &b) != 3) return "";
  return std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
}

// The window's pixels as the X server has them (no compositor: what is on screen).
struct Shot {
  int width = 0;
  int height = 0;
  std::string rgb;  // three bytes a pixel, row by row
  std::string at(int x, int y) const {
    return rgb.substr(static_cast<size_t>((y * width + x) * 3), 3);
  }
  // Every pixel of the row from x0 to x1 (exclusive).
  bool rowIs(int y, const std::string& colour, int x0, int x1) const {
    for (int x = x0; x < x1; ++x)
      if (at(x, y) != colour) return false;
    return true;
  }
  bool rowHas(int y, const std::string& colour) const {
    for (int x = 0; x < width; ++x)
      if (at(x, y) == colour) return true;
    return false;
  }
};

// The window as a person sees it, kept in the screenshots folder.
void KeepPicture(GtkWidget* window, const std::string& name) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  if (gdkWindow == nullptr) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, gdk_window_get_width(gdkWindow),
                                                 gdk_window_get_height(gdkWindow));
  if (pixbuf == nullptr) return;
  MakeFolders(UI_SCREENSHOTS_DIR);
  gdk_pixbuf_save(pixbuf, (std::string(UI_SCREENSHOTS_DIR) + "/" + name + ".png").c_str(), "png",
                  nullptr, nullptr);
  g_object_unref(pixbuf);
}

Shot Snapshot(GtkWidget* window) {
  Shot shot;
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  if (gdkWindow == nullptr || !gtk_widget_get_mapped(window)) return shot;
  const int width = gdk_window_get_width(gdkWindow);
  const int height = gdk_window_get_height(gdkWindow);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, width, height);
  if (pixbuf == nullptr) return shot;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  shot.width = gdk_pixbuf_get_width(pixbuf);
  shot.height = gdk_pixbuf_get_height(pixbuf);
  shot.rgb.reserve(static_cast<size_t>(shot.width * shot.height * 3));
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x)
      shot.rgb.append(reinterpret_cast<const char*>(pixels + y * stride + x * channels), 3);
  g_object_unref(pixbuf);
  return shot;
}

// Whether each installer window is shown, at every change of either.
struct Visibility {
  GtkWidget* main = nullptr;
  GtkWidget* type3 = nullptr;
  std::vector<std::pair<bool, bool>> seen;  // (main, type3)

  void watch(GtkAppWindow& window) {
    main = window.mainWindow();
    type3 = window.type3Window();
    for (GtkWidget* widget : {main, type3})
      g_signal_connect(widget, "notify::visible", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                         auto* v = static_cast<Visibility*>(self);
                         v->seen.emplace_back(gtk_widget_get_visible(v->main),
                                              gtk_widget_get_visible(v->type3));
                       }),
                       this);
  }
  void unwatch() {
    for (GtkWidget* widget : {main, type3})
      if (widget != nullptr) g_signal_handlers_disconnect_by_data(widget, this);
  }
  bool type3AloneSeen() const {
    return std::count(seen.begin(), seen.end(), std::make_pair(false, true)) > 0;
  }
};

class SignInWindowTest : public InstallerWindowTest {
 protected:
  static void SetUpTestSuite() {
    InstallerWindowTest::SetUpTestSuite();
    StartSuiteStandIn("signin-window", folder_, standIn_);
  }
  static void TearDownTestSuite() { StopSuiteStandIn(folder_, standIn_); }

  // The installer's own windows only: no window of the fixture's may cover them.
  void SetUp() override {
    settings_ = std::make_unique<ScopedSettings>([](platform::Settings& s) { standIn_->Apply(s); });
    capturing_ = quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture_);
  }
  void TearDown() override {
    ApplicationContext::destroyInstance();
    if (capturing_) quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_);
    settings_.reset();
  }

  // A run's context: recording managers, the stand-in's profile, the window's mediator, and a
  // workflow that waits before its locks until the test starts the sign-in.
  void MakeContext(const std::string& signInPath, const std::string& tokenPath = "/token") {
    ApplicationContext::destroyInstance();
    auto factory = std::make_unique<RecordingContextFactory>(std::make_shared<Journal>());
    factory_ = factory.get();
    ApplicationContext::Setup setup;
    setup.factory = std::move(factory);
    setup.bundlePath = INSTALL_BUNDLE_DIR;
    setup.isAdmin = false;
    ApplicationContext::configure(std::move(setup));
    context_ = ApplicationContext::getInstance();
    auto profile = std::make_unique<CountingProfile>(standIn_->origin());
    profile->signInPath = signInPath;
    profile->tokenPath = tokenPath;
    profile_ = profile.get();
    context_->userProfile = std::move(profile);
    UseMainMediator();
    workflow_ = context_->workflowManager.get();
    workflow_->setHandler(WS::ACQUIRE_LOCKS, [] {});
    // The workflow's own start of the sign-in, counted; past the limit only counted.
    signInStarts_ = 0;
    signInStartLimit_ = 100;
    workflow_->setHandler(WS::START_SIGNIN_WORKFLOW, [this] {
      const int starts = ++signInStarts_;
      workflow_->setCurrentState(WS::SHOWING_SIGNIN_SCREEN);
      if (starts > signInStartLimit_) return;
      mediator_->showStatusScreen(0);
      mediator_->showSignInView();
    });
    // The states after the sign-in are not this test's: the run stays there.
    workflow_->setHandler(WS::SIGNIN_COMPLETE, [] {});
  }

  // Runs the window with the page until body has run; false when the run did not end by itself.
  bool RunWindow(const std::function<void(GtkAppWindow&)>& body) {
    return RunPageWindow([this] { return workflow_->currentState() == WS::ACQUIRE_LOCKS; }, body);
  }

  void StartSignIn() { workflow_->setCurrentState(WS::START_SIGNIN_WORKFLOW); }

  std::string PageScreen() { return PageText("document.body.dataset.screen || ''"); }

  // The sign-in page has loaded and shows under the top bar.
  bool SignInPageShown() {
    return SpinUntil([&] {
      return workflow_->currentScreen() == kSignInPageScreen && mediator_->viewState() == 1;
    });
  }

  // The sign-in view's page goes to an address of its own accord.
  void SignInPageGoesTo(const std::string& url) {
    Eval(mediator_->kavixHtmlView(),
         "setTimeout(function () { location.href = " + Json::Value(url).toStyledString() +
             "; }, 0); 1");
  }

  std::string Type3Address(const std::string& target) {
    return standIn_->interceptOrigin() + "/type3?redirect_uri=" + Encoded(target);
  }

  size_t Calls(const std::string& name) { return profile_->recorder.count(name); }
  size_t Calls(const std::string& name, const std::string& argument) {
    size_t n = 0;
    for (const auto& call : profile_->recorder.calls())
      n += call.name == name && call.args == std::vector<std::string>{argument} ? 1 : 0;
    return n;
  }

  bool IngestHas(const std::string& text) {
    if (factory_->ingestWrapper == nullptr) return false;
    for (const auto& call : factory_->ingestWrapper->recorder.calls())
      for (const auto& arg : call.args)
        if (arg.find(text) != std::string::npos) return true;
    return false;
  }

  // The handed-over addresses are logged, their secrets masked.
  void ExpectNoSecretLogged() {
    const std::vector<LogLine> lines = capture_.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& line) {
      return line.message.find(standIn_->interceptOrigin()) != std::string::npos;
    })) << "the sign-in's lines were not captured";
    for (const LogLine& line : lines)
      for (const char* secret : {SignInStandIn::kDeviceToken, SignInStandIn::kCode,
                                 SignInStandIn::kCodeToken, kProviderToken})
        EXPECT_EQ(std::string::npos, line.message.find(secret)) << line.message;
  }

  static TempDir* folder_;
  static SignInStandIn* standIn_;
  std::unique_ptr<ScopedSettings> settings_;
  CapturingTarget capture_{"YRTB_Logs"};
  bool capturing_ = false;

  RecordingContextFactory* factory_ = nullptr;
  CountingProfile* profile_ = nullptr;
  std::atomic<int> signInStarts_{0};
  std::atomic<int> signInStartLimit_{100};
};

TempDir* SignInWindowTest::folder_ = nullptr;
SignInStandIn* SignInWindowTest::standIn_ = nullptr;

TEST_F(SignInWindowTest, SignInPageShowsBelowThePagesTopBar) {
  MakeContext("/signin");
  bool checked = false;
  EXPECT_TRUE(RunWindow([&](GtkAppWindow& window) {
    StartSignIn();
    ASSERT_TRUE(SignInPageShown());
    const std::string bar = CssColour(
        PageText("getComputedStyle(document.getElementById('topbar')).backgroundColor"));
    const std::string signIn =
        CssColour(Text(mediator_->kavixHtmlView(), "getComputedStyle(document.body).backgroundColor"));
    ASSERT_EQ(3u, bar.size());
    ASSERT_EQ(3u, signIn.size());
    ASSERT_NE(bar, signIn);
    // Drawn once the sign-in page's colour reaches the window's last row.
    Shot shot;
    ASSERT_TRUE(SpinUntil([&] {
      shot = Snapshot(window.mainWindow());
      return shot.height > 80 && shot.rowIs(shot.height - 1, signIn, 0, shot.width / 2);
    }));
    for (int y = 0; y < 39; ++y) EXPECT_EQ(bar, shot.at(shot.width / 2, y)) << "row " << y;
    EXPECT_FALSE(shot.rowHas(39, signIn));
    // The page's text starts at the left and its scroll bar sits at the right.
    EXPECT_TRUE(shot.rowIs(40, signIn, shot.width / 4, shot.width * 3 / 4));
    EXPECT_EQ(signIn, shot.at(shot.width / 2, shot.height / 2));
    KeepPicture(window.mainWindow(), "signin-under-topbar");
    checked = true;
  }));
  EXPECT_TRUE(checked);
}

TEST_F(SignInWindowTest, OutcomesOfTheSignInPage) {
  struct Case {
    std::string signInPath;
    int32_t state;        // where the workflow ends
    int32_t screen;       // the screen id then
    std::string token;    // deviceToken then
    size_t exchanges;     // codes sent to the token route
    bool restarted;       // the sign-in went back to its start
  };
  const Case cases[] = {
      {"/signin/script/token", WS::SIGNIN_COMPLETE, kAfterTokenScreen, SignInStandIn::kDeviceToken, 0, false},
      {"/signin/redirect/token", WS::SIGNIN_COMPLETE, kAfterTokenScreen, SignInStandIn::kDeviceToken, 0, false},
      {"/signin/script/code", WS::SIGNIN_COMPLETE, kAfterCodeScreen, SignInStandIn::kCodeToken, 1, false},
      // "error_code=7" follows the error: an error, not a code.
      {"/signin/script/error", WS::SHOWING_SIGNIN_SCREEN, kSignInPageScreen, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signInPath);
    MakeContext(c.signInPath);
    // A page that always fails would start over and over.
    signInStartLimit_ = 1;
    const size_t tokenRequestsBefore = standIn_->Requests().size();
    bool checked = false;
    EXPECT_TRUE(RunWindow([&](GtkAppWindow&) {
      StartSignIn();
      ASSERT_TRUE(SpinUntil([&] {
        return workflow_->currentState() == WS::SIGNIN_COMPLETE || signInStarts_ > 1;
      }));
      // Nothing more follows.
      SpinFor(300);
      EXPECT_EQ(c.state, workflow_->currentState());
      EXPECT_EQ(c.screen, workflow_->currentScreen());
      EXPECT_EQ(c.token, profile_->deviceToken);
      EXPECT_EQ(c.restarted ? 2 : 1, signInStarts_.load());
      EXPECT_EQ(c.exchanges, Calls("fetchDeviceTokenFromAuthCode"));
      if (c.exchanges > 0) {
        EXPECT_EQ(1u, Calls("fetchDeviceTokenFromAuthCode", SignInStandIn::kCode));
      }
      if (c.restarted) {
        EXPECT_TRUE(IngestHas("btx-TAVI-error"));
      } else {
        // The page alone again, on its spinner.
        EXPECT_TRUE(SpinUntil([&] { return PageScreen() == "spinner"; })) << PageScreen();
        EXPECT_EQ(0, mediator_->viewState());
      }
      checked = true;
    }));
    EXPECT_TRUE(checked);
    size_t tokenRequests = 0;
    const std::vector<Json::Value> requests = standIn_->Requests();
    for (size_t i = tokenRequestsBefore; i < requests.size(); ++i)
      if (requests[i]["path"].asString() == "/token") ++tokenRequests;
    EXPECT_EQ(c.exchanges, tokenRequests);
    ExpectNoSecretLogged();
    ApplicationContext::destroyInstance();
  }
  EXPECT_TRUE(standIn_->InterceptRequests().empty());
}

// The exchange waits on the network on the sign-in worker: meanwhile the main loop turns and
// the page's spinner keeps turning in the window.
TEST_F(SignInWindowTest, SlowCodeExchangeLeavesTheWindowAlive) {
  MakeContext("/signin/script/code", "/token/slow");
  bool checked = false;
  EXPECT_TRUE(RunWindow([&](GtkAppWindow& window) {
    int ticks = 0;
    const guint timer = g_timeout_add(100, +[](gpointer count) -> gboolean {
      ++*static_cast<int*>(count);
      return G_SOURCE_CONTINUE;
    }, &ticks);
    StartSignIn();
    const bool codeSeen = SpinUntil([&] { return workflow_->currentScreen() == kAfterCodeScreen; });
    const int ticksAtCode = ticks;
    // Two frames of the window a second apart, both while the exchange runs.
    ASSERT_TRUE(SpinUntil([&] { return PageScreen() == "spinner"; }));
    const Shot first = Snapshot(window.mainWindow());
    SpinFor(1000);
    const Shot second = Snapshot(window.mainWindow());
    const bool stillExchanging = workflow_->currentState() != WS::SIGNIN_COMPLETE;
    const bool completed = SpinUntil([&] { return workflow_->currentState() == WS::SIGNIN_COMPLETE; });
    const int ticksDuringExchange = ticks - ticksAtCode;
    g_source_remove(timer);
    ASSERT_TRUE(codeSeen);
    ASSERT_TRUE(completed);
    // The route answers after 12 s, long enough for both frames on a loaded machine: about 120
    // ticks on a quiet one; a main thread held by the exchange has at most the one that was due
    // when it was let go.
    EXPECT_GE(ticksDuringExchange, 2);
    EXPECT_TRUE(stillExchanging) << "the exchange ended before the second frame";
    ASSERT_GT(first.width, 0);
    if (stillExchanging) {
      EXPECT_EQ(first.width, second.width);
      EXPECT_NE(first.rgb, second.rgb) << "the window did not change while the exchange ran";
    }
    EXPECT_EQ(SignInStandIn::kCodeToken, profile_->deviceToken);
    checked = true;
  }));
  EXPECT_TRUE(checked);
}

// An image on the sign-in page pointing at the intercept origin is no outcome, and nothing
// reaches the origin.
TEST_F(SignInWindowTest, PlantedImageChangesNothing) {
  MakeContext("/signin/img");
  bool checked = false;
  EXPECT_TRUE(RunWindow([&](GtkAppWindow&) {
    StartSignIn();
    ASSERT_TRUE(SignInPageShown());
    SpinFor(800);
    EXPECT_EQ(WS::SHOWING_SIGNIN_SCREEN, workflow_->currentState());
    EXPECT_EQ(kSignInPageScreen, workflow_->currentScreen());
    EXPECT_EQ(1, signInStarts_.load());
    EXPECT_EQ("", profile_->deviceToken);
    EXPECT_EQ(0u, Calls("fetchDeviceTokenFromAuthCode"));
    EXPECT_EQ(1, mediator_->viewState());
    EXPECT_FALSE(IngestHas("quenta-redirect"));
    checked = true;
  }));
  EXPECT_TRUE(checked);
  EXPECT_TRUE(standIn_->InterceptRequests().empty());
}

TEST_F(SignInWindowTest, Type3WindowBringsTheTokenAndTheMainWindowBack) {
  MakeContext("/signin/script/type3");
  bool checked = false;
  Visibility visibility;
  EXPECT_TRUE(RunWindow([&](GtkAppWindow& window) {
    visibility.watch(window);
    StartSignIn();
    ASSERT_TRUE(SpinUntil([&] { return workflow_->currentState() == WS::SIGNIN_COMPLETE; }));
    ASSERT_TRUE(SpinUntil([&] {
      return gtk_widget_get_visible(window.mainWindow()) &&
             !gtk_widget_get_visible(window.type3Window());
    }));
    visibility.unwatch();
    EXPECT_TRUE(visibility.type3AloneSeen()) << "the type3 window never showed alone";
    EXPECT_EQ(kProviderToken, profile_->deviceToken);
    EXPECT_EQ(kAfterType3Screen, workflow_->currentScreen());
    EXPECT_EQ(0, mediator_->viewState());
    EXPECT_EQ(1, signInStarts_.load());
    EXPECT_TRUE(SpinUntil([&] { return PageScreen() == "spinner"; })) << PageScreen();
    checked = true;
  }));
  EXPECT_TRUE(checked);
  EXPECT_TRUE(standIn_->InterceptRequests().empty());
  ExpectNoSecretLogged();
}

TEST_F(SignInWindowTest, ClosingTheType3WindowStartsTheSignInAgain) {
  MakeContext("/signin");
  bool checked = false;
  EXPECT_TRUE(RunWindow([&](GtkAppWindow& window) {
    StartSignIn();
    ASSERT_TRUE(SignInPageShown());
    // A provider page that stays until the user acts.
    SignInPageGoesTo(Type3Address(standIn_->providerOrigin() + "/page"));
    ASSERT_TRUE(SpinUntil([&] {
      return gtk_widget_get_mapped(window.type3Window()) &&
             !gtk_widget_get_visible(window.mainWindow());
    }));
    EXPECT_EQ(WS::SHOWING_TYPE3_SIGNIN_SCREEN, workflow_->currentState());
    EXPECT_EQ(2, mediator_->viewState());

    gtk_window_close(GTK_WINDOW(window.type3Window()));
    ASSERT_TRUE(SpinUntil([&] { return signInStarts_ == 2; }));
    // The sign-in page again, under the top bar of the main window.
    EXPECT_TRUE(SignInPageShown());
    EXPECT_EQ(2u, Calls("getTAVIUrl"));
    EXPECT_FALSE(gtk_widget_get_visible(window.type3Window()));
    EXPECT_TRUE(gtk_widget_get_visible(window.mainWindow()));
    EXPECT_EQ("", profile_->deviceToken);
    checked = true;
  }));
  EXPECT_TRUE(checked);
}

// A provider page whose certificate nobody trusts: the insecure-address alert names its origin,
// and the next attempt signs in through the browser.
TEST_F(SignInWindowTest, UntrustedProviderPageShowsTheInsecureAddressAlert) {
  MakeContext("/signin");
  const std::string untrusted = standIn_->untrustedOrigin();
  const std::string origin = untrusted.substr(0, untrusted.rfind(':'));  // without the port
  bool checked = false;
  EXPECT_TRUE(RunWindow([&](GtkAppWindow&) {
    StartSignIn();
    ASSERT_TRUE(SignInPageShown());
    ASSERT_FALSE(mediator_->webSSOMode);
    SignInPageGoesTo(Type3Address(untrusted + "/provider"));
    ASSERT_TRUE(SpinUntil([&] { return PageText("document.body.dataset.dialog || ''") == "error"; }));
    EXPECT_EQ("vli.error.kavix.insecureUrl : " + origin, workflow_->errorDetail());
    const std::string message = PageText("document.getElementById('alert-message').textContent");
    EXPECT_NE(std::string::npos, message.find(origin + " ")) << message;
    EXPECT_TRUE(mediator_->webSSOMode);
    EXPECT_TRUE(mediator_->type3LoadFailed);
    EXPECT_EQ("", profile_->deviceToken);
    checked = true;
  }));
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace velmora_test
