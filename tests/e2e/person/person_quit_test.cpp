// Closing the window as a person does, in each locale: the window manager's close button asks
// whether to quit, with the welcome screen's reasons to choose from; "No" (or Escape) goes back
// to the welcome, "Yes" shows the quitting screen and the installer ends.
#include "PersonFixture.h"

namespace velmora_test {
namespace {

// The reasons the welcome screen offers, by what it announced.
struct WelcomeReasons {
  bool elevationNote;
  bool signOnNote;
  const char* options;
};
constexpr WelcomeReasons kWelcomeReasons[] = {
    {false, false, "InstallDifferentApp ChangedMind SomethingElse"},
    {true, false, "DontKnowAdmin NoPermissions InstallDifferentApp ChangedMind SomethingElse"},
    {false, true, "NoZorvoID CantRememberZorvoID InstallDifferentApp ChangedMind SomethingElse"},
    {true, true, "NoZorvoID CantRememberZorvoID DontKnowAdmin InstallDifferentApp SomethingElse"},
};

class PersonQuitTest : public PersonFixture, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }
};

TEST_P(PersonQuitTest, CloseButtonAsksNoOrEscapeReturnsYesEnds) {
  BundleOptions options;
  options.signIn = true;  // the analytics services at the stand-in
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  const auto notes = driver_.run(
      "main",
      "(function () { function shown(id) { var e = document.getElementById(id);"
      " return !!e && e.getClientRects().length > 0; }"
      " return [shown('welcome-elevation-note'), shown('welcome-sso-note')]; })()");
  ASSERT_TRUE(notes && notes->isArray()) << driver_.lastError();
  std::string expected;
  for (const auto& row : kWelcomeReasons)
    if (row.elevationNote == (*notes)[0].asBool() && row.signOnNote == (*notes)[1].asBool())
      expected = row.options;

  const std::string reasons =
      "(function () { var all = document.querySelectorAll("
      "'#dialog-quitConfirmation input[name=\"quit-feedback\"]'), v = [];"
      " for (var i = 0; i < all.length; ++i) if (all[i].getClientRects().length) v.push(all[i].value);"
      " return v.join(' '); })()";
  ASSERT_NO_FATAL_FAILURE(CloseWindow());
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", "quitConfirmation"}));
  Json::Value look = Look("quit-confirmation");
  // The safe answer has the focus: Enter by mistake keeps the installation going.
  EXPECT_EQ("quit-no", look["active"].asString());
  const auto offered = driver_.run("main", reasons);
  ASSERT_TRUE(offered) << driver_.lastError();
  EXPECT_EQ(expected, offered->asString());

  ASSERT_NO_FATAL_FAILURE(Click("#quit-no"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  Look("quit-no");

  // Escape is "No" too.
  ASSERT_NO_FATAL_FAILURE(CloseWindow());
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", "quitConfirmation"}));
  ASSERT_NO_FATAL_FAILURE(Keys({"Escape"}));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));

  ASSERT_NO_FATAL_FAILURE(CloseWindow());
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", "quitConfirmation"}));
  ASSERT_NO_FATAL_FAILURE(ClickToQuit("#quit-yes", "quitting"));
  ExpectNoPageErrors();
  ASSERT_NO_FATAL_FAILURE(AwaitEnd("quit", 0));
  // The quit reached both analytics services, once.
  const RoadEvents events = AwaitEventsAtTheServices("btx-quit-clicked");
  EXPECT_EQ(1, std::count(events.tracked.begin(), events.tracked.end(), "btx-quit-clicked"))
      << ::testing::PrintToString(events.tracked);
  EXPECT_EQ(1, std::count(events.ingested.begin(), events.ingested.end(), "btx-quit-clicked"))
      << ::testing::PrintToString(events.ingested);
}

INSTANTIATE_TEST_SUITE_P(Locales, PersonQuitTest, ::testing::Values("en_US", "de_DE"));

}  // namespace
}  // namespace velmora_test
