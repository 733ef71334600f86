// The welcome screen as a person meets it, in each locale: the window opens on it, Tab reaches
// every control of the screen and the top bar with a visible focus ring, and Enter on Continue
// asks for administrator rights (refused here: the welcome stays).
#include <set>

#include "PersonFixture.h"

namespace velmora_test {
namespace {

// A control's name in both scripts below: its id, or its tag and text.
constexpr const char* kKeyOf =
    "function keyOf(e) { return e.id ? '#' + e.id :"
    " e.tagName.toLowerCase() + ':' + (e.textContent || '').trim().slice(0, 30); }";

class PersonWelcomeTest : public PersonFixture, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }

  // The element with the keyboard focus, and whether it shows a focus ring.
  std::optional<Json::Value> Focus() {
    return driver_.run("main", std::string("(function () { ") + kKeyOf +
                                   " var e = document.activeElement;"
                                   " if (!e || e === document.body) return {key: '', ring: false};"
                                   " var s = getComputedStyle(e);"
                                   " return {key: keyOf(e), ring: s.outlineStyle !== 'none' &&"
                                   " parseFloat(s.outlineWidth) > 0}; })()");
  }

  // One Tab press; the focus it led to (polled: the key reaches the page a little later).
  Json::Value Tab(const std::string& before) {
    Keys({"Tab"});
    Json::Value focus;
    for (int waited = 0; waited <= 2000; waited += 50) {
      const auto now = Focus();
      if (now) focus = *now;
      if (now && (*now)["key"].asString() != before) break;
      usleep(50 * 1000);
    }
    return focus;
  }
};

TEST_P(PersonWelcomeTest, OpensOnWelcomeTabReachesEveryControlEnterContinues) {
  ASSERT_NO_FATAL_FAILURE(MakeBundle({}));
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  const long long welcomeSeen = NowMs();
  // Reported, not asserted: when the page had loaded (and so sent "documentReady").
  const auto loaded = driver_.run(
      "main",
      "(function () { var n = performance.getEntriesByType('navigation')[0];"
      " return n ? performance.timeOrigin + n.domContentLoadedEventEnd : 0; })()");
  const long long readyMs =
      loaded && loaded->asDouble() > 0 ? static_cast<long long>(loaded->asDouble()) - started_ : -1;
  std::printf("[ person ] %s: start to \"documentReady\" %lld ms, start to the welcome screen seen %lld ms\n",
              locale_.c_str(), readyMs, welcomeSeen - started_);
  RecordProperty("documentReadyMs", std::to_string(readyMs));

  const Json::Value welcome = Look("welcome");
  EXPECT_EQ("welcome-continue", welcome["primary"]["id"].asString());

  // Every control a person can see on the welcome screen and in the top bar.
  const auto controls = driver_.run(
      "main", std::string("(function () { ") + kKeyOf +
                  " var found = [], all = document.querySelectorAll('#topbar button, #topbar a, "
                  "#topbar input, #screen-welcome button, #screen-welcome a, #screen-welcome input');"
                  " for (var i = 0; i < all.length; ++i) { var e = all[i], r = e.getBoundingClientRect();"
                  " if (e.disabled || !e.getClientRects().length || r.width < 2 || r.height < 2 ||"
                  " getComputedStyle(e).visibility === 'hidden') continue; found.push(keyOf(e)); }"
                  " return found; })()");
  ASSERT_TRUE(controls && controls->isArray()) << driver_.lastError();
  ASSERT_GE(controls->size(), 2u) << "the welcome screen and top bar show no controls";

  // Tab around until every control had its turn or twice as many presses as controls passed.
  std::set<std::string> reached;
  std::string order;
  std::string last = (*Focus())["key"].asString();
  const size_t presses = controls->size() * 2 + 2;
  for (size_t press = 0; press < presses && reached.size() < controls->size(); ++press) {
    const Json::Value focus = Tab(last);
    last = focus["key"].asString();
    order += (order.empty() ? "" : " > ") + (last.empty() ? std::string("(none)") : last);
    if (last.empty()) continue;
    reached.insert(last);
    EXPECT_TRUE(focus["ring"].asBool()) << GetParam() << ": " << last << " has no visible focus ring";
  }
  std::printf("[ person ] %s: focus order %s\n", locale_.c_str(), order.c_str());
  for (const auto& control : *controls)
    EXPECT_TRUE(reached.count(control.asString()))
        << GetParam() << ": Tab never reached " << control.asString() << "; order: " << order;

  // Enter on Continue: the request for administrator rights is refused by this machine's
  // gateway; that is logged at the error level and the welcome stays.
  for (size_t press = 0; press < presses && last != "#welcome-continue"; ++press)
    last = Tab(last)["key"].asString();
  ASSERT_EQ("#welcome-continue", last);
  ASSERT_NO_FATAL_FAILURE(AwaitFrames());
  Look("welcome-continue-focused");
  const std::vector<std::string> refusal = {"[ERROR]", "User cancelled on elevation permission."};
  EXPECT_TRUE(LogLines(refusal).empty());
  ASSERT_NO_FATAL_FAILURE(Keys({"Return"}));
  bool refused = false;
  for (int waited = 0; waited <= 30000 && !refused; waited += 100) {
    refused = !LogLines(refusal).empty();
    if (!refused) usleep(100 * 1000);
  }
  EXPECT_TRUE(refused) << "Enter on Continue did not ask for administrator rights\n" << Log();
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  Look("after-continue");
  ExpectNoPageErrors();
}

INSTANTIATE_TEST_SUITE_P(Locales, PersonWelcomeTest, ::testing::Values("en_US", "de_DE"));

}  // namespace
}  // namespace velmora_test
