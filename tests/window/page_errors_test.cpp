// The page's own errors: an error it did not catch, one its message handlers caught and a
// rejected promise nobody handled each go out once as "logMessage" and as an error line, with
// the page's wording and place only. Reporting survives a bridge that throws: it never loops,
// never throws into the page's own code, and loses no message waiting for the page's start.
#include "PageFixture.h"
#include "platform/StdRegex.h"

namespace velmora_test {
namespace {

class PageErrorsTest : public PageTest {
 protected:
  static std::vector<std::string> LogMessages(const std::vector<PageMessage>& messages) {
    std::vector<std::string> texts;
    for (const PageMessage& m : messages)
      if (m.name == "logMessage") texts.push_back(m.data);
    return texts;
  }

  // Every way out of the page throws from now on; with again, each try also sets off a new
  // error of its own a moment later.
  void BreakTheBridge(bool again) {
    const std::string handler = Compact(Json::Value(GtkWebViewDelegate::bridgeHandlerName()));
    ASSERT_EQ(1, host_->Eval(
        "(function () { var h = window.webkit.messageHandlers[" + handler + "];"
        " var owner = Object.prototype.hasOwnProperty.call(h, 'postMessage') ? h : Object.getPrototypeOf(h);"
        " window.__owner = owner; window.__post = owner.postMessage; window.__tries = 0;"
        " owner.postMessage = function () { window.__tries += 1;" +
        std::string(again ? " setTimeout(function () { throw new Error('set off again'); }, 0);" : "") +
        " throw new Error('bridge down'); }; return 1; })()").asInt());
  }
  void MendTheBridge() {
    host_->Eval("window.__owner.postMessage = window.__post; 1");
  }
  int Tries() { return host_->Eval("window.__tries").asInt(); }

  // Lets the page's timers run: true once a chain of hops, each queued behind the timers that
  // were due, has ended.
  bool Hops(int count) {
    host_->Eval("window.__hops = 0; (function hop() { if (++window.__hops < " + std::to_string(count) +
                ") setTimeout(hop, 0); })(); 1");
    return host_->WaitFor("window.__hops >= " + std::to_string(count));
  }
};

TEST_F(PageErrorsTest, EachErrorIsSentAsLogMessageWithWordingAndPlaceOnly) {
  struct Case {
    std::string what;
    std::string breakIt;  // a script run in the page first
    std::function<void()> trigger;
    std::string expected;  // a pattern of the whole text
  };
  const Case cases[] = {
      {"in a listener of the page", "VelmoraPage.showNode = null;", [] { host_->Click("#help-button"); },
       "page error: TypeError: .*showNode.* at topbar\\.js:[0-9]+"},
      // The engine tells the window the wording only for scripts it takes for its own, which the
      // page's file addresses are not.
      {"not caught", "",
       [] { host_->Eval("setTimeout(function () { throw new SyntaxError('nobody caught'); }, 0); 1"); },
       "page error: (.*nobody caught.*|Script error\\.) at [^ ]+:[0-9]+"},
      {"caught by the message handlers", "VelmoraPage.setEmail = null;",
       [] { host_->Send("updateUserProfile", R"({"email":"secret.person@example.com"})"); },
       "page error: TypeError: .*setEmail.* at main\\.js:[0-9]+"},
      {"a rejected promise", "",
       [] { host_->Eval("Promise.reject(new RangeError('rejected on purpose')); 1"); },
       "page error: RangeError: rejected on purpose at [^ ]+:[0-9]+"},
      // What a promise was rejected with may be data: only the fact is told.
      {"a promise rejected with a text", "",
       [] { host_->Eval("Promise.reject('SECRET-TOKEN'); 1"); }, "page error: unhandled rejection at page:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host_->Fresh("en_US"));
    if (!c.breakIt.empty()) host_->Eval(c.breakIt + " 1");
    c.trigger();
    ASSERT_TRUE(SpinUntil([&] { return !LogMessages(host_->messages()).empty(); })) << "nothing was sent";
    host_->Settle();
    const std::vector<std::string> sent = LogMessages(host_->Take());
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(std::regex_match(sent[0], std::regex(c.expected))) << sent[0];
    EXPECT_EQ(std::string::npos, sent[0].find("secret.person")) << sent[0];
    EXPECT_EQ(std::string::npos, sent[0].find("SECRET-TOKEN")) << sent[0];
    // The same line at the error level, through the bridge's own log.
    EXPECT_EQ(sent, host_->TakeErrors());
  }
}

// A bridge that throws, and whose every failed send sets off another error: the page reports a
// bounded number of times, then stops, and goes on working.
TEST_F(PageErrorsTest, ReportingNeverLoopsWhenSendingThrowsAndSetsOffNewErrors) {
  BreakTheBridge(true);
  host_->Eval("setTimeout(function () { throw new Error('first'); }, 0); 1");
  ASSERT_TRUE(SpinUntil([&] { return Tries() > 0; })) << "the error was not reported";
  // Quiet: a round of timers in which nobody tried to send.
  bool quiet = false;
  for (int round = 0; round < 20 && !quiet; ++round) {
    const int before = Tries();
    ASSERT_TRUE(Hops(10));
    quiet = Tries() == before;
  }
  EXPECT_TRUE(quiet) << "still reporting after " << Tries() << " tries";

  MendTheBridge();
  host_->Send("showWelcomeScreen", R"({"showElevationInfo":false,"showSSOInfo":false})");
  host_->Settle();
  EXPECT_EQ("welcome", host_->State()["screen"].asString());
  ASSERT_TRUE(host_->Click("#welcome-continue"));
  const std::vector<PageMessage> sent = host_->Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ("welcomeContinue", sent.back().name);
  host_->TakeErrors();
}

// A handler that fails while the bridge throws: the report is lost, but the messages that waited
// for the page's start behind it are still shown, and reporting works again once the bridge does.
TEST_F(PageErrorsTest, AFailedReportLosesNoMessageOfThePage) {
  std::string started;
  ASSERT_TRUE(host_->Reload(&started));
  host_->Eval("VelmoraPage.setEmail = null; 1");
  BreakTheBridge(false);
  host_->Send("updateUserProfile", R"({"email":"person@example.com"})");
  host_->Send("showWelcomeScreen", R"({"showElevationInfo":false,"showSSOInfo":false})");
  host_->Send(started == "documentReady" ? "initialize" : "reinitialize", Compact(InitializeData("en_US")));
  EXPECT_TRUE(host_->WaitFor("document.body.dataset.screen === 'welcome'")) << host_->State();
  EXPECT_GT(Tries(), 0);

  MendTheBridge();
  host_->Take();
  host_->Send("updateUserProfile", R"({"email":"person@example.com"})");
  EXPECT_TRUE(SpinUntil([&] { return !LogMessages(host_->messages()).empty(); }))
      << "no report once the bridge works again";
  host_->TakeErrors();
}

}  // namespace
}  // namespace velmora_test
