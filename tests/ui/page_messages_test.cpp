// The page-messages tool: its lines are replayed against the page, so every message a sender
// can send must appear, each with data the page can read.

#include <gtest/gtest.h>
#include <json/value.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SafeJson.h"
#include "TestHelpers.h"

namespace {

using velmora_test::FolderEntries;
using velmora_test::RunProgramWithin;
using velmora_test::TempDir;

// Runs the tool as a separate process and reads its output line by line, gathering names, example
// labels and start-up data; the completeness checks follow once all lines are read.
TEST(PageMessagesToolTest, PrintsEverySendersMessageWithReadableData) {
  // The tool is told to work below this folder, which lets the last check see whether anything was
  // left behind.
  TempDir parent("page-messages");
  const auto run =
      RunProgramWithin(VELMORA_PAGE_MESSAGES_PATH, {"--temp-parent", parent.path()}, 60000);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(0, run.status) << run.output;

  // Names and examples may repeat, so sets fold them; the start-up data stays in a vector because
  // its exact number is checked.
  std::set<std::string> names;
  std::set<std::string> examples;
  std::vector<Json::Value> startups;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    Json::Value message;
    // Each line must be a complete JSON value on its own. The checks up to the member types are
    // fatal because later lines dereference the pointers.
    ASSERT_TRUE(safejson::Parse(line, &message, true)) << line;
    ASSERT_TRUE(message.isObject()) << line;
    const Json::Value* name = safejson::Member(message, "name");
    const Json::Value* data = safejson::Member(message, "data");
    ASSERT_TRUE(name != nullptr && name->isString()) << line;
    ASSERT_TRUE(data != nullptr && data->isString()) << line;
    const std::string text = data->asString();
    Json::Value parsed;
    // The data is a string that itself holds JSON, hence the second parse. Empty data is allowed,
    // for messages that carry none.
    EXPECT_TRUE(text.empty() || safejson::Parse(text, &parsed, true)) << line;
    names.insert(name->asString());
    if (name->asString() == "initialize" || name->asString() == "reinitialize")
      startups.push_back(parsed);
    examples.insert(safejson::Text(message, "example"));
  }

  // A new message for the page needs its name added here, or the comparison of sizes below fails.
  const std::vector<std::string> expected = {
      "showSpinnerScreen", "showReconnectScreen", "showResumeScreen", "showQuittingScreen",
      "showWelcomeScreen", "showWebSSOPollingScreen", "showTAVIScreen", "showMainScreen",
      "showProgressScreen", "showLaunchingScreen", "showGDPRScreen", "updateUserProfile",
      "initMessagingClient", "showErrorAlert", "showProxyAlert", "showQuitConfirmation",
      "showInstallComplete", "loadSurvey", "loadOnboarding", "showOnboardingSpinner",
      "showHRVProgress", "showHRVComplete", "showHRVQuitConfirm", "updateZVLInstallWeightage",
      "updateInstallWeightage", "updateZVLProgress", "updateVCRedistInitProgress",
      "updateProductProgress", "updateAsyncProgress", "updateZdsInitProgress",
      "updateProductExtractProgress", "initialize", "reinitialize", "updateProgress",
      "vcRedistInstallationStart", "showInstallCompleteToast"};
  for (const auto& name : expected) EXPECT_EQ(1u, names.count(name)) << name;
  // With every expected name found above, equal sizes mean that the tool printed no name beyond
  // the list.
  EXPECT_EQ(expected.size(), names.size());

  // Each buttons kind and each screen's feedback choices have an example of their own.
  for (int kind = 0; kind <= 9; ++kind)
    EXPECT_EQ(1u, examples.count("showErrorAlert buttonsKind=" + std::to_string(kind))) << kind;
  for (int screen = 0; screen <= 13; ++screen) {
    // Screen 2 has no plain label: its choices also depend on two flags, so the loops below look
    // for all four combinations.
    if (screen == 2) continue;
    EXPECT_EQ(1u, examples.count("showQuitConfirmationFeedback screen=" + std::to_string(screen)))
        << screen;
  }
  for (const char* sso : {"false", "true"})
    for (const char* elevation : {"false", "true"})
      EXPECT_EQ(1u, examples.count(std::string("showQuitConfirmationFeedback screen=2 ") +
                                   "webSSOMode=" + sso + " showElevationInfo=" + elevation));

  // The start-up data: flags the page compares with "true" are text, the others booleans, and
  // the English table is there.
  ASSERT_EQ(2u, startups.size());
  // Both the first start and the restart must carry the full data, so each goes through the same
  // checks.
  for (const Json::Value& startup : startups) {
    ASSERT_TRUE(startup.isObject());
    for (const char* text : {"applicationName", "sapCode", "platform", "isHighDpi", "locale",
                             "isTestWorkflow", "environment", "autoDeleteAfterInstall"})
      EXPECT_TRUE(startup.isMember(text) && startup[text].isString()) << text;
    // The JSON type matters here: the text "true" would fail, just as a real boolean would fail in
    // the list above.
    for (const char* flag : {"isVLDOnly", "inAppInstaller", "surveyTestFlag"})
      EXPECT_TRUE(startup.isMember(flag) && startup[flag].isBool()) << flag;
    EXPECT_EQ("false", safejson::Text(startup, "isHighDpi"));
    EXPECT_EQ("en_US", safejson::Text(startup, "locale"));
    const Json::Value* map = safejson::Member(startup, "localizationStringMap");
    ASSERT_TRUE(map != nullptr && map->isObject());
    // One known title stands for the whole table; an empty or missing table fails here.
    EXPECT_TRUE((*map)["vli.welcome.title"].isString());
  }

  // Its temporary root is gone with it.
  EXPECT_TRUE(FolderEntries(parent.path()).empty());
}

}  // namespace
