// The view handle over its toolkit object, percent-decoding, and the proxy credentials the
// views share.

#include <gtest/gtest.h>

#include "HTMLViewProxyManager.h"
#include "HeadlessWebViewDelegate.h"
#include "HtmlView.h"

namespace {

// Decoding is all or nothing: a percent sign needs two hex digits after it, and the decoded bytes
// must form valid UTF-8. In "%%41" the first percent sign is followed by "%4", which is no hex
// pair, so the text is refused although "%41" alone would be fine. A plus sign stays a plus sign.
TEST(URLDecodeTest, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    const char* text;
    bool ok;
    const char* decoded;
  };
  const Case cases[] = {
      {"a%20b%2Fc", true, "a b/c"},
      {"%C3%A9t%c3%a9", true, "\xC3\xA9t\xC3\xA9"},
      {"plain+text", true, "plain+text"},
      {"", true, ""},
      {"100%", false, nullptr},
      {"%4", false, nullptr},
      {"%G0", false, nullptr},
      {"%%41", false, nullptr},
      {"%C3", false, nullptr},        // a cut character
      {"%C0%AF", false, nullptr},     // an overlong '/'
      {"%ED%A0%80", false, nullptr},  // a surrogate
      {"%FF", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string decoded = "untouched";
    EXPECT_EQ(URLDecode(c.text, decoded), c.ok);
    // A refused text must leave the output as it was, so callers can keep a default in it.
    EXPECT_EQ(decoded, c.ok ? c.decoded : "untouched");
  }
}

class HtmlViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures this fixture, so TearDown has to replace it before the fixture goes
    // away.
    HtmlView::setDelegateFactory([this]() -> std::unique_ptr<WebViewDelegate> {
      auto view = std::make_unique<HeadlessWebViewDelegate>();
      // The handle takes ownership of the delegate. This raw pointer follows the newest one and is
      // good only while the handle still holds it.
      last_ = view.get();
      return view;
    });
  }
  void TearDown() override { HtmlView::setDelegateFactory(nullptr); }
  HeadlessWebViewDelegate* last_ = nullptr;
};

TEST_F(HtmlViewTest, CreateLoadsTheAddressAndDestroyLetsGoOfTheCredentials) {
  HtmlView view;
  std::string result;
  EXPECT_FALSE(view.setUrl("file:///x"));  // empty handle
  EXPECT_FALSE(view.executeScript("1", 0, result));

  HtmlViewInitData init;
  init.initUrl = "file:///bundle/index.html";
  ASSERT_TRUE(view.create(init));
  // Kept aside because creating the second view overwrites last_.
  HeadlessWebViewDelegate* first = last_;
  EXPECT_EQ(first->calls(),
            (std::vector<std::string>{"createWebView", "setUrl file:///bundle/index.html"}));

  view.setAuthProxy("user", "secret");
  ASSERT_TRUE(HTMLViewProxyManager::hasInstance());
  // Holds the credentials themselves, not the manager, so they can still be read below after the
  // manager is gone.
  const auto taken = HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->credentials();
  // A second view with the same credentials; the manager lives until the last view goes.
  HtmlView other;
  ASSERT_TRUE(other.create(HtmlViewInitData()));
  EXPECT_EQ(last_->calls(), std::vector<std::string>{"createWebView"});  // no address, no load
  other.setAuthProxy("user", "secret");
  // Views are counted one by one: equal credentials do not merge two views into one entry.
  EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->getWebViewInstances().size(), 2u);
  EXPECT_TRUE(view.destroy());
  EXPECT_TRUE(view.isEmpty());
  EXPECT_TRUE(HTMLViewProxyManager::hasInstance());
  other.destroy();
  EXPECT_FALSE(HTMLViewProxyManager::hasInstance());
  // A challenge still in flight keeps what it took.
  EXPECT_EQ(taken->user, "user");
  EXPECT_EQ(taken->password, "secret");
}

TEST_F(HtmlViewTest, WithoutAToolkitNothingIsCreated) {
  HtmlView::setDelegateFactory(nullptr);
  HtmlView view;
  EXPECT_FALSE(view.create(HtmlViewInitData()));
  EXPECT_TRUE(view.isEmpty());
}

TEST(ProxyHandlerTest, ProxyCredentialsAnswerOnlyTheProxy) {
  const ProxyCredentials set{"user", "secret"};
  const ProxyCredentials none;
  using HTMLViewProxyHandler::ChallengeAnswer;
  EXPECT_EQ(HTMLViewProxyHandler::answerChallenge(true, set), ChallengeAnswer::kUseProxyCredentials);
  EXPECT_EQ(HTMLViewProxyHandler::answerChallenge(false, set), ChallengeAnswer::kPassToPage);
  // Without credentials even a proxy challenge goes to the page.
  EXPECT_EQ(HTMLViewProxyHandler::answerChallenge(true, none), ChallengeAnswer::kPassToPage);

  struct Request {
    const char* url;
    bool processed;
    bool taken;
  };
  const Request requests[] = {{"http://a/", false, true},  {"HTTPS://a/", false, true},
                              {"https://a/", true, false}, {"file:///a", false, false},
                              {"httpx://a", false, false}, {"http:", false, false}};
  for (const Request& r : requests)
    EXPECT_EQ(HTMLViewProxyHandler::canInitWithRequest(r.url, r.processed), r.taken) << r.url;

  using HTMLViewProxyHandler::RedirectAnswer;
  struct Redirect {
    bool hasResponse;
    bool http;
    int status;
    RedirectAnswer answer;
  };
  // Handing back needs all three: a response, HTTP, and a status from 300 to 399. The rows 299,
  // 399 and 400 pin both edges, and the others drop one condition each.
  const Redirect redirects[] = {{false, true, 302, RedirectAnswer::kContinue},
                                {true, true, 302, RedirectAnswer::kHandBackToView},
                                {true, true, 399, RedirectAnswer::kHandBackToView},
                                {true, true, 400, RedirectAnswer::kContinue},
                                {true, true, 299, RedirectAnswer::kContinue},
                                {true, false, 302, RedirectAnswer::kContinue}};
  for (const Redirect& r : redirects)
    EXPECT_EQ(HTMLViewProxyHandler::onRedirect(r.hasResponse, r.http, r.status), r.answer) << r.status;
}

}  // namespace
