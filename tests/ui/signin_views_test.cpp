// The sign-in views of the main window's mediator without a toolkit: the addresses the sign-in
// and type3 views report, their load errors, starting the sign-in, and the follow-ups that must
// run on the sign-in worker rather than the main thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IngestWrapper.h"
#include "QTRWrapper.h"
#include "SignInWorker.h"
#include "StringUtils.h"
#include "UserProfile.h"
#include "WebSSOHelper.h"
#include "WindowTestFixture.h"

namespace {

namespace WS = WorkflowState;
using velmora_test::WindowTest;
using std::chrono::milliseconds;

// Drives the sign-in and type3 views through headless delegates: a test hands an address or an
// error to the mediator, directly or through a view's callback, and checks what follows. Outcomes
// show in the workflow's state and screen, the profile's token, the recorded analytics, the log
// and the messages to the page. Part of the work is posted to the sign-in worker, so a test must
// call Drain() before it reads results that the worker produces. In the table tests each row
// builds its own context with Start() and destroys it at the end. The redirect addresses are built
// from this one origin, whose reserved ending cannot resolve to a real host.
const std::string I = "https://signin-redirect.velmora-services.invalid";
constexpr int32_t kBefore = 0x7777;  // a state no sign-in outcome sets
// Like the state above, a marker: a row that expects 77 proves that the screen was not touched.
constexpr int32_t kScreenBefore = 77;

class SignInViewsTest : public WindowTest {
 protected:
  // Prepares one context with its views and a profile whose code exchange succeeds. A test that
  // loops over rows calls it once per row, each time after destroying the previous context.
  void Start() {
    MakeWindowContext();
    CreateViews();
    // Fetched again on each start, because the previous profile went with its context.
    profile_ = factory_->userProfile;
    profile_->codeExchangeResult = true;
    profile_->deviceTokenFromCode = "FROMCODE";
    // The three singletons are created up front: Analytics() and ServiceEvents() read the
    // factory's wrappers without a null check, even in rows where nothing is reported.
    QTRWrapper::getInstance();
    IngestWrapper::getInstance();
    WebSSOHelper::getInstance();
    workflow_->setCurrentState(kBefore);
    workflow_->setCurrentScreen(kScreenBefore);
    // No sign-in restarts (they sleep a second each) unless a test asks for them.
    workflow_->networkRetryCount = 3;
  }
  HeadlessWebViewDelegate* View(HtmlView& view) {
    return static_cast<HeadlessWebViewDelegate*>(view.delegate());
  }
  // The addresses a view was told to load.
  std::vector<std::string> Loads(HtmlView& view) {
    std::vector<std::string> urls;
    // A view without a delegate has loaded nothing, and its empty list becomes "" in LastLoad(),
    // the value the tables use for no load.
    if (View(view) == nullptr) return urls;
    // The delegate notes each call as text, so a load reads "setUrl " followed by the address; the
    // seven compared characters include the space.
    for (const std::string& call : View(view)->calls())
      if (call.compare(0, 7, "setUrl ") == 0) urls.push_back(call.substr(7));
    return urls;
  }
  std::string LastLoad(HtmlView& view) {
    const auto urls = Loads(view);
    return urls.empty() ? "" : urls.back();
  }
  // Waits for the worker's queue to run empty, for at most 20 seconds. False means it did not, and
  // callers stop the test then, because later checks would race with the worker.
  bool Drain() { return mediator_->signInWorker().waitUntilIdle(milliseconds(20000)); }
  // Every analytics call, "name arg|arg|..." per call.
  std::vector<std::string> Analytics() {
    std::vector<std::string> out;
    // The QTR calls come before the ingest calls, so the order within one recorder is real but the
    // order between the two is not.
    for (auto* recorder : {&factory_->qtrWrapper->recorder, &factory_->ingestWrapper->recorder})
      for (const auto& call : recorder->calls()) {
        // Arguments are joined with spaces, so an empty one leaves two spaces in a row, as in
        // "sendEvent  Workflow success device-token-from-auth-code".
        std::string text = call.name;
        for (const auto& arg : call.args) text += " " + arg;
        out.push_back(text);
      }
    return out;
  }
  std::string ServiceEvents() {
    std::string names;
    // Compares the 16 letters of "sendServiceEvent" as a prefix, so calls with a longer name count
    // too. The first argument of each is joined with commas, in call order.
    for (const auto& call : factory_->qtrWrapper->recorder.calls())
      if (call.name.compare(0, 16, "sendServiceEvent") == 0)
        names += (names.empty() ? "" : ",") + call.args[0];
    return names;
  }
  size_t Count(const std::string& name) { return profile_->recorder.count(name); }
  // No secret value (all of them hold "SECRET") in a log line or an analytics value.
  void ExpectNoSecrets() {
    // Works only because the tests put "SECRET" into the tokens and codes they feed in; a new test
    // value without it would escape this check.
    for (const auto& line : capture_.Lines())
      EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
    for (const auto& text : Analytics()) EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  // The network alert was shown (it records whether the service could be reached).
  bool NetworkAlertShown() { return workflow_->errorText().compare(0, 10, "CDN_SERVER") == 0; }
  bool Logged(uint64_t level, const std::string& part) {
    // The level must match exactly, while the text may stand anywhere in the line.
    for (const auto& line : capture_.Lines())
      if (line.level == level && line.message.find(part) != std::string::npos) return true;
    return false;
  }

  // Not owned by the fixture. A test that puts another profile into the context must use a pointer
  // to the new one from then on.
  RecordingUserProfile* profile_ = nullptr;
};

std::string Encoded(const std::string& url) {
  std::string text = url;
  // The escaping changes its argument in place, hence the copy above. Applying Encoded() twice
  // gives the doubly escaped form that nested redirects need.
  StringUtils::EscapeURLString(text);
  return text;
}

TEST_F(SignInViewsTest, TheSignInViewIsMadeHiddenWithItsCallbacksAndTheInterceptOrigin) {
  Start();
  const HtmlViewInitData init = View(mediator_->kavixHtmlView())->initData();
  EXPECT_FALSE(init.showOnInit);
  // The view gets the bare origin, without a path or a closing slash.
  EXPECT_EQ(init.interceptOrigin, I);
  EXPECT_NE(init.loadCompleteCallbackFnPtr, nullptr);
  EXPECT_NE(init.loadErrorCallbackFnPtr, nullptr);
  EXPECT_NE(init.loadWarningCallbackFnPtr, nullptr);
  // What the view hands over reaches the mediator.
  View(mediator_->kavixHtmlView())->injectLoadComplete(I + "/?device_token=SECRETT");
  // The redirect went in through the delegate, so this proves that the callback is connected to
  // the mediator and not merely set.
  EXPECT_EQ(workflow_->currentState(), WS::SIGNIN_COMPLETE);
  EXPECT_EQ(profile_->deviceToken, "SECRETT");
}

// Each row is one address and its whole outcome, including what must stay untouched, so a change
// to the order in which parameters or paths are tested shows up as a changed row.
TEST_F(SignInViewsTest, RedirectsAreClassifiedByExactOriginPathAndParameter) {
  const std::string idp = "https://idp.example/signin?a=1";
  struct Case {
    std::string what;
    std::string url;
    // What handleLoadComplete() returns. In this table it is false for the favicon and for a
    // redirect to the origin's root that carries nothing usable.
    bool answer;
    int32_t state;
    int32_t screen;
    const char* token;       // deviceToken afterwards
    const char* exchanged;   // the code exchanged, "" none
    const char* events;      // the service events, in order
    const char* analytics;   // text some analytics call holds, "" none required
    const char* signInLoad;  // the sign-in view's last load, "" none
    const char* type3Load;   // the type3 view's last load, "" none
  };
  // Begins with the full text of the origin, so a plain prefix comparison would accept it. The row
  // expects it to be treated like any ordinary page, with its token ignored.
  const std::string lookalike = "https://signin-redirect.velmora-services.invalid.evil.example";
  // A token wins over a code, and an empty token counts as none, so the error behind it is
  // reported. Parameters match by whole name: "error_code" is neither a code nor an error, and a
  // token inside the value of "x" is not found. The reported error is all the text after "error=",
  // further parameters included. Host case and an explicit port 443 do not matter, but port 8443
  // or plain http makes a different origin. The type3 path must match exactly, whereas
  // "/delegation_starting" is still handled as a delegation start.
  const Case cases[] = {
      {"token", I + "/?device_token=SECRETT&x=y", true, WS::SIGNIN_COMPLETE, 7, "SECRETT", "", "",
       "", "", ""},
      {"token before code", I + "/?code=SECRETC&device_token=SECRETT", true, WS::SIGNIN_COMPLETE,
       7, "SECRETT", "", "", "", "", ""},
      {"explicit port", "https://SIGNIN-redirect.velmora-services.invalid:443/?device_token=SECRETT",
       true, WS::SIGNIN_COMPLETE, 7, "SECRETT", "", "", "", "", ""},
      {"code", I + "/?code=SECRETC&state=x", true, WS::SIGNIN_COMPLETE, 9, "FROMCODE", "SECRETC",
       "", "sendEvent  Workflow success device-token-from-auth-code", "", ""},
      {"error", I + "/?error=access_denied&error_description=x", true, WS::START_SIGNIN_WORKFLOW,
       kScreenBefore, "", "", "btx-TAVI-error",
       "errorParamValue=access_denied&error_description=x", "", ""},
      {"error_code is not a code", I + "/?error_code=E1&error=denied", true,
       WS::START_SIGNIN_WORKFLOW, kScreenBefore, "", "", "btx-TAVI-error",
       "errorParamValue=denied", "", ""},
      {"empty token falls through", I + "/?device_token=&error=denied", true,
       WS::START_SIGNIN_WORKFLOW, kScreenBefore, "", "", "btx-TAVI-error", "", "", ""},
      {"token inside another parameter", I + "/?x=device_token=NOTATOKEN", false, kBefore,
       kScreenBefore, "", "", "btx-unidentified-quenta-redirect",
       "unidentified-quenta-redirect:", "", ""},
      {"empty token", I + "/?device_token=", false, kBefore, kScreenBefore, "", "",
       "btx-unidentified-quenta-redirect", "", "", ""},
      {"favicon", I + "/favicon.ico", false, kBefore, kScreenBefore, "", "", "", "", "", ""},
      {"lookalike host", lookalike + "/?device_token=SECRETT", true, kBefore, 4, "", "",
       "btx-tavi-load-end", "", "", ""},
      {"another port", I + ":8443/?device_token=SECRETT", true, kBefore, 4, "", "",
       "btx-tavi-load-end", "", "", ""},
      {"plain http", "http://signin-redirect.velmora-services.invalid/?device_token=SECRETT", true,
       kBefore, 4, "", "", "btx-tavi-load-end", "", "", ""},
      {"type3", I + "/type3?redirect_uri=" + Encoded(idp), true, WS::SHOWING_TYPE3_SIGNIN_SCREEN,
       5, "", "", "", "", "", "https://idp.example/signin?a=1"},
      {"short type3", I + "/type3", true, kBefore, kScreenBefore, "", "", "", "", "", ""},
      {"empty redirect_uri", I + "/type3?redirect_uri=", true, kBefore, kScreenBefore, "", "", "",
       "", "", ""},
      {"longer type3 path", I + "/type3x?redirect_uri=" + Encoded(idp), true, kBefore,
       kScreenBefore, "", "", "", "", "", ""},
      {"plain-http type3 page", I + "/type3?redirect_uri=" + Encoded("http://idp.example/s"), true,
       WS::START_SIGNIN_WORKFLOW, kScreenBefore, "", "", "", "", "", ""},
      {"delegation start, longer path",
       I + "/delegation_starting?internal_url=" + Encoded("https://id.example/wait") +
           "&external_url=" + Encoded("https://id.example/social"),
       true, kBefore, kScreenBefore, "", "", "btx-tavi-social-start", "social-tavi", "https://id.example/wait",
       ""},
      {"delegation start, file: page",
       I + "/delegation_start?internal_url=" + Encoded("file:///etc/passwd"), true, kBefore,
       kScreenBefore, "", "", "btx-tavi-social-start", "kavixHtmlLoadError", "", ""},
      {"delegation end", I + "/delegation_end?internal_url=" + Encoded("https://id.example/done"),
       true, kBefore, kScreenBefore, "", "", "btx-tavi-social-end", "", "https://id.example/done", ""},
      {"delegation end restarts", I + "/delegation_end", true, kBefore, 3, "", "",
       "btx-tavi-social-end,btx-tavi-load-start", "", "https://id.example/signin", ""},
      {"delegation error", I + "/delegation_error", true, WS::START_SIGNIN_WORKFLOW, kScreenBefore,
       "", "", "btx-tavi-social-error", "tavi-social-error", "", ""},
      {"the sign-in page", "https://id.example/signin", true, kBefore, 4, "", "",
       "btx-tavi-load-end", "load-end tavi-page tavi", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    // Only the row where a delegation ends without an address needs this page: sign-in starts
    // again there, and this address is what it loads.
    profile_->taviUrl = "https://id.example/signin";
    EXPECT_EQ(mediator_->handleLoadComplete(c.url, false), c.answer);
    // A code is exchanged on the worker, so without this wait that row could still see the old
    // state and no token.
    ASSERT_TRUE(Drain());
    EXPECT_EQ(workflow_->currentState(), c.state);
    EXPECT_EQ(workflow_->currentScreen(), c.screen);
    EXPECT_EQ(profile_->deviceToken, c.token);
    const auto exchanges = profile_->recorder.calls();
    // Stays empty when no exchange was asked for, which shows that a token arriving next to a code
    // makes the exchange unnecessary.
    std::string exchanged;
    for (const auto& call : exchanges)
      if (call.name == "fetchDeviceTokenFromAuthCode") exchanged = call.args[0];
    EXPECT_EQ(exchanged, c.exchanged);
    EXPECT_EQ(ServiceEvents(), c.events);
    // An empty expectation demands nothing; it does not claim that no analytics were sent.
    if (*c.analytics != '\0') {
      bool found = false;
      for (const auto& text : Analytics()) found = found || text.find(c.analytics) != std::string::npos;
      EXPECT_TRUE(found) << c.analytics;
    }
    EXPECT_EQ(LastLoad(mediator_->kavixHtmlView()), c.signInLoad);
    EXPECT_EQ(LastLoad(mediator_->kavixType3HtmlView()), c.type3Load);
    // Rows that are ignored or refused must leave this line too, and the next check makes sure
    // that it does not show the token.
    EXPECT_TRUE(Logged(10, "handleLoadComplete: "));
    ExpectNoSecrets();
    // The next row's Start() needs a clean slate; otherwise state, events and loads would add up
    // over the rows.
    ApplicationContext::destroyInstance();
  }
}

// A token inside the address a type3 redirect carries, escaped once or twice, is redacted in
// every line that logs such an address; the rest of the address stays readable.
TEST_F(SignInViewsTest, TokensNestedInARedirectStayOutOfTheLog) {
  const std::string provider = "https://idp.example/cb?device_token=SECRETT&x=1";
  const std::string once = I + "/type3?redirect_uri=" + Encoded(provider);
  // The second pass escapes the percent signs of the first, so "%3A" becomes "%253A". Redacting
  // after a single unescape would miss a token wrapped like this.
  const std::string twice = I + "/type3?redirect_uri=" + Encoded(Encoded(provider));
  struct Case {
    const char* what;
    // Held as a function because the views do not exist until Start() has run; the lambda looks up
    // the mediator when it is called, not when the table is built.
    std::function<void()> load;
    uint64_t level;
    const char* line;
  };
  const Case cases[] = {
      {"load complete", [&] { mediator_->handleLoadComplete(once, false); }, 10,
       "handleLoadComplete: "},
      {"load complete, escaped twice", [&] { mediator_->handleLoadComplete(twice, false); }, 10,
       "handleLoadComplete: "},
      {"warning",
       [&] { View(mediator_->kavixHtmlView())->injectLoadWarning(2, once, twice, -1100); }, 40,
       "Warning in kavix html type: "},
      {"error", [&] { View(mediator_->kavixHtmlView())->injectLoadError(2, twice, 500); }, 50,
       "Error in kavix html type: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    c.load();
    ASSERT_TRUE(Drain());
    bool logged = false;
    // One and the same line must hold the provider's host and the parameter's name. Dropping the
    // whole address from the log would hide the token too, but it would fail here.
    for (const auto& line : capture_.Lines())
      logged = logged || (line.level == c.level && line.message.find(c.line) != std::string::npos &&
                          line.message.find("idp.example") != std::string::npos &&
                          line.message.find("device_token") != std::string::npos);
    EXPECT_TRUE(logged) << c.line;
    ExpectNoSecrets();
    ApplicationContext::destroyInstance();
  }
}

TEST_F(SignInViewsTest, RefusedOrMalformedTargetsProduceNoOutcomeAndSayWhy) {
  struct Case {
    std::string url;
    const char* logged;  // level 40 or 50 line
    bool insecureAlert;
    bool networkAlert;
  };
  // The outcomes differ by where the bad address sits. A type3 redirect without a page, or with a
  // longer path, is only logged; an unacceptable type3 page raises the insecure-address alert; an
  // unacceptable internal page of a delegation ends in the network alert; an external address the
  // browser will not open is only logged.
  const Case cases[] = {
      {I + "/type3", "Ignoring a type3 redirect without a sign-in page", false, false},
      {I + "/type3x?redirect_uri=https%3A%2F%2Fidp.example", "Ignoring a type3 redirect", false,
       false},
      {I + "/type3?redirect_uri=" + Encoded("javascript:alert(1)"), "Refusing to load", true, false},
      {I + "/delegation_start?internal_url=" + Encoded("http://id.example/"), "Refusing to load",
       false, true},
      {I + "/delegation_start?external_url=" + Encoded("javascript:alert(1)"),
       "The browser did not open", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Start();
    mediator_->handleLoadComplete(c.url, false);
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(Logged(40, c.logged) || Logged(50, c.logged));
    EXPECT_EQ(PageData("showErrorAlert").find("vli.error.kavix.insecureUrl") != std::string::npos,
              c.insecureAlert);
    // The insecure-address alert also turns web sign-on mode on, and the other rows must leave it
    // off.
    EXPECT_EQ(mediator_->webSSOMode.load(), c.insecureAlert);
    EXPECT_EQ(NetworkAlertShown(), c.networkAlert);
    // Compares both ways: the detail must be set when the network alert is expected and must not
    // be set otherwise.
    EXPECT_EQ(workflow_->errorDetail() == "kavixHtmlLoadError", c.networkAlert);
    ApplicationContext::destroyInstance();
  }
}

TEST_F(SignInViewsTest, TheType3WindowShowsTheProviderAndDeliversOnlyAnExactToken) {
  struct Case {
    std::string url;
    const char* token;
    // Compared only in rows that expect a window call: 2 once the provider's page is shown, 0
    // after a token has closed the window.
    int32_t viewState;
    const char* windowCall;  // "" none
  };
  // The token counts only at the origin's root path. The same parameter under "/callback", an
  // empty value, a token inside another parameter and the bare origin are all ignored.
  const Case cases[] = {
      {"https://idp.example/login", "", 2, "showType3Window"},
      {I + "/?device_token=SECRETT&x=1", "SECRETT", 0, "hideType3Window"},
      {I + "/callback?device_token=SECRETT", "", 1, ""},
      {I + "/?device_token=", "", 1, ""},
      {I + "/?x=device_token=NOTATOKEN", "", 1, ""},
      {I, "", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Start();
    // Gives a known starting view, so that the later change to 2 or 0 comes from the load under
    // test.
    mediator_->showKavixView();  // viewState 1
    backend_.clear();
    // The redirect comes first because it is what opens the type3 view; the delegate used below is
    // taken from that view.
    mediator_->handleLoadComplete(I + "/type3?redirect_uri=" + Encoded("https://idp.example/"),
                                  false);
    EXPECT_TRUE(backend_.called("setType3WindowTitle "));
    const HtmlViewInitData init = View(mediator_->kavixType3HtmlView())->initData();
    EXPECT_EQ(init.interceptOrigin, I);
    // The view must sit in the type3 window's own parent, or the provider's page would appear in
    // the wrong window.
    EXPECT_EQ(init.parentViewPtr, backend_.type3ViewParent());
    // Cleared a second time, after the redirect has made its own window calls, so that the checks
    // below see only what the injected load caused.
    backend_.clear();
    // Through the view, as the toolkit reports it.
    View(mediator_->kavixType3HtmlView())->injectLoadComplete(c.url);
    EXPECT_EQ(profile_->deviceToken, c.token);
    EXPECT_EQ(workflow_->currentState(), *c.token ? WS::SIGNIN_COMPLETE
                                                  : WS::SHOWING_TYPE3_SIGNIN_SCREEN);
    // A token from this view leads to screen 6, whereas the same token in the sign-in view leads
    // to 7. Without a token the screen stays at 5, where the redirect put it.
    EXPECT_EQ(workflow_->currentScreen(), *c.token ? 6 : 5);
    if (*c.windowCall != '\0') {
      EXPECT_TRUE(backend_.called(c.windowCall));
      EXPECT_EQ(mediator_->viewState(), c.viewState);
    } else {
      // An ignored redirect must not touch the window at all, neither showing nor hiding it; the
      // log line is its only trace.
      EXPECT_TRUE(backend_.calls().empty());
      EXPECT_TRUE(Logged(40, "Ignoring a type3 redirect without a device token"));
    }
    ExpectNoSecrets();
    ApplicationContext::destroyInstance();
  }
}

// A profile whose code exchange waits until the test lets it go (or five seconds pass).
class SlowExchangeProfile : public RecordingUserProfile {
 public:
  // Holds the calling thread until release(), then notes which thread it was. The result itself
  // still comes from the base class, so the settings of the recording profile apply.
  bool fetchDeviceTokenFromAuthCode(const std::string& code) override {
    {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      changed.notify_all();
      // The wait gives up the mutex, which lets release() take it. The time limit matters if the
      // exchange ever ran on the main thread: that thread could not reach release(), and the test
      // would hang instead of failing.
      changed.wait_for(lock, std::chrono::seconds(5), [this] { return released; });
      thread = std::this_thread::get_id();
      finished = true;
    }
    return RecordingUserProfile::fetchDeviceTokenFromAuthCode(code);
  }
  // Starting the sign-in asks for this address, so the length of the list is the number of
  // restarts and its entries are the threads they ran on.
  std::string getTAVIUrl(std::string& error) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      restartThreads.push_back(std::this_thread::get_id());
    }
    return RecordingUserProfile::getTAVIUrl(error);
  }
  // Setting the flag under the mutex keeps the waiter from missing it between its check and its
  // sleep. A release that comes before the exchange works as well, because the waiter tests the
  // flag first.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // Written on the worker under the mutex. It stays false until the wait is over, which shows that
  // the caller came back before the exchange was done.
  bool finished = false;
  std::thread::id thread;
  std::vector<std::thread::id> restartThreads;
};

TEST_F(SignInViewsTest, TheCodeExchangeAndItsRestartsRunOnTheWorker) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "exchanged" : "exchange failed");
    Start();
    auto slow = std::make_unique<SlowExchangeProfile>();
    // The context takes ownership a few lines below, so this plain pointer is the test's only way
    // to the profile, and it ends with destroyInstance().
    SlowExchangeProfile* profile = slow.get();
    // Set again here because Start() configured the profile that is being replaced.
    profile->codeExchangeResult = succeeds;
    profile->deviceTokenFromCode = "FROMCODE";
    context_->userProfile = std::move(slow);
    // Undoes the setting from Start(), so that the failing case can use all three restarts.
    workflow_->networkRetryCount = 0;

    // The main thread's callback hands the exchange over and returns at once.
    EXPECT_TRUE(mediator_->handleLoadComplete(I + "/?code=SECRETC", false));
    {
      // The worker may be inside the exchange at this moment, so the flag has to be read under the
      // mutex.
      std::lock_guard<std::mutex> lock(profile->mutex);
      EXPECT_FALSE(profile->finished);
    }
    // The screen changes at once on the main thread, while the state waits for the result of the
    // exchange.
    EXPECT_EQ(workflow_->currentScreen(), 9);
    EXPECT_EQ(workflow_->currentState(), kBefore);
    // Has to come before Drain(), which would otherwise sit out the five seconds of the waiting
    // exchange.
    profile->release();
    ASSERT_TRUE(Drain());
    EXPECT_NE(profile->thread, std::this_thread::get_id());
    if (succeeds) {
      EXPECT_EQ(workflow_->currentState(), WS::SIGNIN_COMPLETE);
      EXPECT_EQ(profile->deviceToken, "FROMCODE");
      EXPECT_TRUE(profile->restartThreads.empty());
    } else {
      // Three restarts of the sign-in, then the network alert; all off the main thread.
      EXPECT_EQ(profile->restartThreads.size(), 3u);
      // The restarts run on the very thread that did the exchange, not merely on some thread other
      // than the main one.
      for (const auto& id : profile->restartThreads) EXPECT_EQ(id, profile->thread);
      EXPECT_TRUE(NetworkAlertShown());
      EXPECT_TRUE(Logged(50, "Unable to fetch device token from authorisation code"));
      // Position 0 means that the failure is the first service event; those of the restarts may
      // follow it.
      EXPECT_EQ(ServiceEvents().find("btx-webSSO-fetchTokenFromCode-failed"), 0u);
    }
    ExpectNoSecrets();
    ApplicationContext::destroyInstance();
  }
}

TEST_F(SignInViewsTest, SignInRestartsFromTheViewsRunOffTheMainThread) {
  // A failing sign-in page on the sign-in screen (restarts, then the alert), the end of a
  // social sign-in without a page, and a failing type3 page.
  const char* const kinds[] = {"page fails", "delegation end", "type3 page fails"};
  // The copy into a std::string makes the comparisons below compare text and not pointers.
  for (const std::string kind : kinds) {
    SCOPED_TRACE(kind);
    Start();
    // Used here only for its list of restart threads. No code is exchanged in this test, so
    // nothing waits and no release is needed.
    auto slow = std::make_unique<SlowExchangeProfile>();
    SlowExchangeProfile* profile = slow.get();
    context_->userProfile = std::move(slow);
    // The end of a delegation keeps the used-up count and still restarts once, which shows that
    // this first restart does not depend on the count.
    workflow_->networkRetryCount = kind == "page fails" ? 0 : 3;
    // Screen 4 is the one recorded once the sign-in page has loaded; the failing page is meant to
    // be seen from there.
    workflow_->setCurrentScreen(4);
    if (kind == "page fails")
      View(mediator_->kavixHtmlView())->injectLoadError(2, "https://id.example/signin", 503);
    else if (kind == "delegation end")
      View(mediator_->kavixHtmlView())->injectLoadComplete(I + "/delegation_end");
    else {
      mediator_->handleLoadComplete(I + "/type3?redirect_uri=" + Encoded("https://idp.example/"),
                                    false);
      workflow_->networkRetryCount = 0;
      View(mediator_->kavixType3HtmlView())->injectLoadError(2, "https://idp.example/", 500);
    }
    ASSERT_TRUE(Drain());
    // Starting from 0 the failures use up three restarts; the end of a delegation makes its one
    // restart and then finds the count already at its limit.
    const size_t restarts = kind == "delegation end" ? 1 : 3;
    EXPECT_EQ(profile->restartThreads.size(), restarts);
    for (const auto& id : profile->restartThreads) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(NetworkAlertShown());  // no sign-in page in the end
    ApplicationContext::destroyInstance();
  }
}

TEST_F(SignInViewsTest, LoadErrorsLockTheirViewAndPickTheirAlert) {
  Start();
  // A failing sign-in page locks the view: a later token is ignored until sign-in starts over.
  View(mediator_->kavixHtmlView())->injectLoadError(2, "https://id.example/signin?code=SECRETC", 500);
  ASSERT_TRUE(Drain());
  EXPECT_TRUE(mediator_->kavixLoadFailed);
  EXPECT_TRUE(NetworkAlertShown());
  EXPECT_EQ(workflow_->errorDetail(), "kavixHtmlLoadError");
  // The address is one that delivers a token elsewhere; only the failed load before it makes the
  // answer false.
  EXPECT_FALSE(mediator_->handleLoadComplete(I + "/?device_token=SECRETT", false));
  EXPECT_TRUE(Logged(40, "Ignoring handleLoadComplete as kavix html view is in error state"));
  EXPECT_EQ(profile_->deviceToken, "");
  // Gives the new sign-in a page it can load. A failed load at this point would lock the view
  // again and the token below would be ignored.
  profile_->taviUrl = "https://id.example/signin";
  mediator_->showSignInView();
  EXPECT_TRUE(mediator_->handleLoadComplete(I + "/?device_token=SECRETT", false));
  EXPECT_EQ(profile_->deviceToken, "SECRETT");
  // A failing sub-resource aimed at the origin is only logged.
  profile_->deviceToken.clear();
  // The accepted token has just moved the state on, so it is put back to the marker together with
  // the token before the warning is tried.
  workflow_->setCurrentState(kBefore);
  View(mediator_->kavixHtmlView())
      ->injectLoadWarning(2, "https://id.example/signin", I + "/?device_token=SECRETT", -1100);
  EXPECT_EQ(profile_->deviceToken, "");
  EXPECT_EQ(workflow_->currentState(), kBefore);
  EXPECT_TRUE(Logged(40, "Warning in kavix html type: Main Url: https://id.example/signin"));
  ExpectNoSecrets();
  ApplicationContext::destroyInstance();

  struct Type3Case {
    int32_t type;
    int32_t code;
    // Whether the error puts the type3 view into its failed state, in which a later token is
    // ignored.
    bool locks;
    int32_t errorCode;  // 206: the network alert
    bool insecureAlert;
  };
  // Codes 401 and -1 leave the view usable. Codes -1202 and -1022 raise the insecure-address
  // alert, -1004 with type 1 gives error 212, and 500 ends in the network alert.
  const Type3Case cases[] = {
      {2, 401, false, 0, false},  {0, -1, false, 0, false},   {2, -1202, true, 0, true},
      {2, -1022, true, 0, true},  {1, -1004, true, 212, false}, {2, 500, true, 206, false},
  };
  for (const Type3Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.code));
    Start();
    mediator_->handleLoadComplete(I + "/type3?redirect_uri=" + Encoded("https://idp.example/"),
                                  false);
    // The address carries a port, a path and a token, so that the alert checks below can show how
    // much of it is kept: only the scheme and the host.
    View(mediator_->kavixType3HtmlView())
        ->injectLoadError(c.type, "https://idp.example:8443/login?token=SECRETT", c.code);
    ASSERT_TRUE(Drain());
    EXPECT_EQ(mediator_->type3LoadFailed.load(), c.locks);
    // Rows with 206 are recognised by the alert's text on the next line and not by the workflow's
    // code.
    EXPECT_EQ(c.errorCode == 206 ? 206 : workflow_->errorCode(), c.errorCode);
    EXPECT_EQ(NetworkAlertShown(), c.errorCode == 206);
    const std::string alert = PageData("showErrorAlert");
    EXPECT_EQ(alert.find("vli.error.kavix.insecureUrl") != std::string::npos, c.insecureAlert);
    EXPECT_EQ(mediator_->webSSOMode.load(), c.insecureAlert);
    if (c.insecureAlert) {
      EXPECT_NE(alert.find("\"errorParam\":\"https://idp.example\""), std::string::npos) << alert;
      EXPECT_EQ(workflow_->errorDetail(), "vli.error.kavix.insecureUrl : https://idp.example");
      // The view's own error code is kept as text, for example "-1202", next to the detail that
      // names the address.
      EXPECT_EQ(workflow_->errorText(), std::to_string(c.code));
    }
    if (c.locks) {
      // A locked view sends the workflow back to the start of sign-in, except where the network
      // alert has taken over.
      EXPECT_EQ(workflow_->currentState() == WS::START_SIGNIN_WORKFLOW, c.errorCode != 206);
    }
    // A locked view delivers nothing; an unlocked one still does.
    View(mediator_->kavixType3HtmlView())->injectLoadComplete(I + "/?device_token=SECRETT");
    EXPECT_EQ(profile_->deviceToken, c.locks ? "" : "SECRETT");
    ExpectNoSecrets();
    ApplicationContext::destroyInstance();
  }
}

TEST_F(SignInViewsTest, AMainPageThatCannotReachItsHostAsksForTheProxy) {
  struct Case {
    int32_t type;
    const char* url;
    int32_t errorCode;
  };
  // All three rows use the same code, -1004. Only type 1 together with a remote address asks for
  // the proxy; a local file, or the same remote address with type 2, leaves the error code at 0.
  const Case cases[] = {
      {1, "https://remote.example/page", 212},
      {1, "file:///bundle/index.html", 0},
      {2, "https://remote.example/page", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Start();
    MainView()->injectLoadError(c.type, c.url, -1004);
    // Read without waiting for the worker: the main view's error is dealt with inside the callback
    // itself.
    EXPECT_EQ(workflow_->errorCode(), c.errorCode);
    const auto names = PageNames();
    // Counts the messages, so a second alert for the same error would fail as well.
    EXPECT_EQ(std::count(names.begin(), names.end(), "showProxyAlert"), c.errorCode == 212 ? 1 : 0);
    EXPECT_TRUE(Logged(50, "Error in main html type: "));
    ApplicationContext::destroyInstance();
  }
}

TEST_F(SignInViewsTest, ShowSignInViewLoadsThePageOrEndsInTheNetworkAlert) {
  struct Case {
    const char* what;
    bool nullProfile;
    bool webSSO;
    bool urlsFound;
    std::string taviUrl;
    const char* load;    // the sign-in view's last load
    const char* events;  // service events
    bool alert;          // the network alert
    const char* detail;  // its detail
    int32_t screen;
  };
  // A missing profile, an insecure page and web sign-on without addresses all end in the network
  // alert, with different details. The web sign-on rows use screen 8, the others 3, and in web
  // mode the ordinary page's address is not loaded even though one is set.
  const Case cases[] = {
      {"null profile", true, false, false, "", "", "", true,
       "getTAVIUrl-failed : sign-in service not available", 3},
      {"ordinary page", false, false, false, "https://id.example/signin", "https://id.example/signin",
       "btx-tavi-load-start", false, "", 3},
      {"insecure page", false, false, false, "http://id.example/signin", "", "btx-tavi-load-start",
       true, "kavixHtmlLoadError", 3},
      {"web sign-on", false, true, true, "https://id.example/signin", "https://id.example/wait", "",
       false, "", 8},
      {"web sign-on without addresses", false, true, false, "https://id.example/signin", "",
       "btx-webSSO-getUrls-failed", true, "", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    // The settings stand in the other branch because profile_ no longer belongs to the context
    // once the null profile is in.
    if (c.nullProfile) context_->userProfile = std::make_unique<NullUserProfile>();
    else {
      profile_->taviUrl = c.taviUrl;
      profile_->webSSOUrlsFound = c.urlsFound;
      profile_->webSSOInternalUrl = "https://id.example/wait";
      profile_->webSSOExternalUrl = "https://id.example/browser";
      profile_->webSSODebugId = "debug-1";
    }
    mediator_->webSSOMode = c.webSSO;
    // Both flags start as if left over from an earlier attempt, so that the checks below prove
    // that showing the view resets them.
    mediator_->kavixLoadFailed = true;
    mediator_->socialSignInStarted = true;
    mediator_->showSignInView();
    ASSERT_TRUE(Drain());
    EXPECT_EQ(LastLoad(mediator_->kavixHtmlView()), c.load);
    EXPECT_EQ(ServiceEvents(), c.events);
    EXPECT_EQ(workflow_->errorDetail(), c.detail);
    EXPECT_EQ(NetworkAlertShown(), c.alert);
    EXPECT_EQ(workflow_->currentScreen(), c.screen);
    EXPECT_FALSE(mediator_->socialSignInStarted);
    // True only for the detail that begins with 'k', "kavixHtmlLoadError": the old flag was
    // cleared, and the refused insecure page set it again.
    EXPECT_EQ(mediator_->kavixLoadFailed.load(), *c.detail == 'k');
    const bool opened = factory_->webSSOHelper->recorder.count("openUrlInExternalBrowser") == 1;
    EXPECT_EQ(opened, c.webSSO && c.urlsFound);
    // Web sign-on mode survives only if the addresses were found; a failed lookup turns it off.
    EXPECT_EQ(mediator_->webSSOMode.load(), c.webSSO && c.urlsFound);
    ApplicationContext::destroyInstance();
  }
}

TEST(SignInWorkerTest, TasksRunInOrderAndNoneAfterStop) {
  // Declared before the list and the mutex, so it is destroyed after them; stop() further down
  // makes sure that no task can still use them by then.
  SignInWorker worker;
  std::vector<int> order;
  std::mutex mutex;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(worker.post([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    }));
  ASSERT_TRUE(worker.waitUntilIdle(milliseconds(10000)));
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  worker.stop();
  // After stop() a task is refused with false and is not run, so the list still has 20 entries and
  // no 99.
  EXPECT_FALSE(worker.post([&] { order.push_back(99); }));
  EXPECT_EQ(order.size(), 20u);
}

}  // namespace
