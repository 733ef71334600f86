// The elevation when it does not go straight: the person refuses the prompt (the page stays on
// the welcome screen and nothing runs as root, and Continue can be pressed again), and the helper
// tool cannot start the child (it cannot install itself, or it refuses the caller), so the
// installer starts its child through the authorization itself.
#include <algorithm>
#include <fstream>

#include <json/reader.h>

#include "PersonFixture.h"

namespace velmora_test {
namespace {

class PersonElevationRoads : public PersonFixture {
 protected:
  // The authority's record, one decision a line.
  std::vector<Json::Value> Decisions() const {
    std::vector<Json::Value> decisions;
    std::ifstream record(authorityRecord_);
    for (std::string line; std::getline(record, line);) {
      Json::Value decision;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::istringstream text(line);
      if (Json::parseFromStream(builder, text, &decision, &errors)) decisions.push_back(decision);
    }
    return decisions;
  }

  // "<op> <decision> <program's file name>" for each decision, in their order.
  std::vector<std::string> DecisionSummary() const {
    std::vector<std::string> summary;
    for (const auto& decision : Decisions()) {
      std::string path = decision["path"].asString();
      path = path.substr(path.rfind('/') + 1);
      summary.push_back(decision["op"].asString() + " " + decision["decision"].asString() +
                        (path.empty() ? "" : " " + path));
    }
    return summary;
  }

  std::string Record() const { return ReadFile(authorityRecord_); }

  // Continue was refused: the page is on the welcome screen again, ready, with no root copy
  // of the installer.
  void ExpectBackOnWelcome(size_t refusals, const std::string& step) {
    ASSERT_TRUE(AwaitLog({"| Setup |", "User cancelled on elevation permission."}, refusals))
        << "refusal " << refusals << " was not taken\n" << Log() << Record();
    ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
    EXPECT_TRUE(RootCopiesOfTheInstaller().empty()) << step;
    EXPECT_TRUE(LogLines({"| Admin |"}).empty()) << step << "\n" << Log();
    Look(step);
  }

  // The child runs as root and has reached the sign-in with its parent; no sign-in service is
  // here, so the network alert's second button quits, and both processes end with 0.
  void ExpectChildThenQuit(const std::string& step) {
    ASSERT_TRUE(AwaitLog({"| Admin |", "Workflow started"}))
        << "the child did not start its workflow\n" << Log() << Record();
    ASSERT_TRUE(AwaitLog({"| Setup |", "Performing operations for state: START_SIGNIN_WORKFLOW"}))
        << Log();
    EXPECT_EQ(1u, RootCopiesOfTheInstaller().size()) << "the installer should run once as root";
    ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.dialog == "error"; },
                                  "the network alert"));
    Look(step);
    ASSERT_NO_FATAL_FAILURE(Click("#alert-secondary"));
    ASSERT_NO_FATAL_FAILURE(Await(
        [](const PageState& state) { return state.dialog == "quitConfirmation"; },
        "the quit confirmation"));
    ASSERT_NO_FATAL_FAILURE(Click("#quit-yes"));
    ASSERT_NO_FATAL_FAILURE(AwaitEnd("quit"));
    EXPECT_EQ(0, exitStatus_) << ReadFile(console_);
    EXPECT_TRUE(AwaitLog({"| Admin |", "Inside main. Application ended with 0"}, 1, 30000))
        << Log();
    for (int waited = 0; waited < 10000 && !RootCopiesOfTheInstaller().empty(); waited += 100)
      usleep(100 * 1000);
    EXPECT_TRUE(RootCopiesOfTheInstaller().empty());
    EXPECT_TRUE(LogLines({"| Admin |", "Error initializing IPC"}).empty()) << Log();
  }
};

class PersonElevationRoadsTest : public PersonElevationRoads, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }
};

// Cancelled at the request for the right, then denied at the helper tool's installation (an
// answer too: no other route is tried), then granted: the third Continue goes on.
TEST_F(PersonElevationRoadsTest, RefusedElevationKeepsTheWelcomeAndContinueGoesOnLater) {
  BundleOptions options;
  options.elevation = true;
  options.copyRightsAnswers = {"cancel", "grant"};
  options.executeAnswers = {"deny", "grant"};
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));

  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(ExpectBackOnWelcome(1, "refused-right"));
  EXPECT_EQ(std::vector<std::string>{"copyRights cancelled"}, DecisionSummary()) << Record();

  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(ExpectBackOnWelcome(2, "refused-helper"));
  const std::vector<std::string> refused = {
      "copyRights cancelled", "copyRights granted",
      "execute denied com.zorvo.zvl.installer.v2"};
  EXPECT_EQ(refused, DecisionSummary()) << Record();
  EXPECT_FALSE(Exists(HelperRunFolder() + "/socket"));

  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_TRUE(AwaitLog({"| Setup |", "User provided credentials on the elevation prompt."}))
      << Log() << Record();
  EXPECT_TRUE(Exists(HelperRunFolder() + "/socket"));
  ASSERT_NO_FATAL_FAILURE(ExpectChildThenQuit("granted-after-refusals"));
}

// Refused once, then the person quits from the welcome screen through the close button.
TEST_F(PersonElevationRoadsTest, RefusedElevationThenQuitEndsTheRun) {
  BundleOptions options;
  options.elevation = true;
  options.copyRightsAnswers = {"deny"};
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(ExpectBackOnWelcome(1, "denied-right"));

  ASSERT_NO_FATAL_FAILURE(CloseWindow());
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", "quitConfirmation"}));
  ASSERT_NO_FATAL_FAILURE(Click("#quit-yes"));
  ASSERT_NO_FATAL_FAILURE(AwaitEnd("quit after a refusal"));
  EXPECT_EQ(0, exitStatus_) << ReadFile(console_);
  EXPECT_EQ(std::vector<std::string>{"copyRights denied"}, DecisionSummary()) << Record();
  EXPECT_TRUE(RootCopiesOfTheInstaller().empty());
}

// Why the helper tool cannot start the child: it cannot install itself (a folder of the user's
// where it goes), or it is installed but refuses a caller without a signature.
struct FallbackCase {
  const char* name;
  bool helperInstalls;
};

std::ostream& operator<<(std::ostream& out, const FallbackCase& row) { return out << row.name; }

class PersonFallbackLaunchTest : public PersonElevationRoads,
                                 public ::testing::TestWithParam<FallbackCase> {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }
};

// The installer runs its child through the authorization instead, under a channel name of its
// own; the child joins it and the workflow goes on.
TEST_P(PersonFallbackLaunchTest, ChildStartedThroughTheAuthorizationJoinsTheWorkflow) {
  const FallbackCase& row = GetParam();
  BundleOptions options;
  options.elevation = true;
  options.authorityRunsInstaller = true;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  if (row.helperInstalls) {
    ASSERT_EQ(0, unlink((program_ + ".p7s").c_str()));
  } else {
    const std::string planted = root_ + "/Library/PrivilegedHelperTools";
    MakeFolders(planted);
    ASSERT_EQ(0, chown(planted.c_str(), user_->uid, user_->gid));
  }
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));

  ASSERT_TRUE(AwaitLog({"| Setup |", "AuthorizationExecuteWithPrivileges succeeded."}))
      << "the fallback did not start the child\n" << Log() << Record();
  EXPECT_EQ(1u, LogLines({"| Setup |", "In elevateAndLaunchProcessFallback now"}).size());
  // Written once the launch has returned, which may be after the line above is read.
  EXPECT_TRUE(AwaitLog({"| Setup |", "User provided credentials on the elevation prompt."}));
  EXPECT_EQ(1u, LogLines({"| Setup |", "User provided credentials on the elevation prompt."}).size());
  EXPECT_EQ(row.helperInstalls, Exists(HelperRunFolder() + "/socket"));

  // The helper tool's installation ran (once when it succeeded, each try when it failed); then
  // the installer itself ran once, with the child's command line.
  int helperRuns = 0;
  std::vector<Json::Value> installerRuns;
  for (const auto& decision : Decisions()) {
    if (decision["path"].asString() == program_) {
      installerRuns.push_back(decision);
    } else if (decision["op"] == "execute") {
      ++helperRuns;
      EXPECT_EQ("ran", decision["decision"].asString());
      EXPECT_EQ(row.helperInstalls, decision["exitStatus"].asInt() == 0) << Record();
    }
  }
  if (row.helperInstalls)
    EXPECT_EQ(1, helperRuns) << Record();
  else
    EXPECT_GT(helperRuns, 1) << Record();
  ASSERT_EQ(1u, installerRuns.size()) << Record();
  EXPECT_EQ("ran", installerRuns[0]["decision"].asString());
  EXPECT_FALSE(installerRuns[0]["wait"].asBool());
  const Json::Value& arguments = installerRuns[0]["arguments"];
  ASSERT_EQ(2u, arguments.size());
  const std::string pipeOption = arguments[0].asString();
  ASSERT_EQ(0u, pipeOption.rfind("--pipename=", 0)) << pipeOption;
  EXPECT_EQ("--locale=en_US", arguments[1].asString());

  if (row.helperInstalls) {
    // The name the helper tool was given is not the child's, and its folder is gone: a child the
    // helper might have started after all finds no channel.
    ASSERT_EQ(1u, LogLines({"| Setup |", "Action request passed to VLHelperTool"}).size())
        << Log();
    // The request's document spans lines of the log.
    const std::string log = Log();
    const size_t at = log.find("--pipename=", log.find("Action request passed to VLHelperTool"));
    ASSERT_NE(std::string::npos, at) << log;
    const std::string first = log.substr(at, log.find('<', at) - at);
    EXPECT_NE(first, pipeOption);
    const std::string name = first.substr(std::string("--pipename=").size());
    EXPECT_FALSE(Exists("/tmp/" + name.substr(0, name.find('/')))) << first;
    EXPECT_EQ(1u, LogLines({"| Setup |", "Failure returned by launchElevatedProcessViaHelperTool"})
                      .size()) << Log();
    // 3: the helper tool's answer to a caller without a valid signature.
    EXPECT_NE(std::string::npos, log.find("<output><result>Fail</result><errCode>3</errCode>"))
        << log;
  }

  ASSERT_NO_FATAL_FAILURE(ExpectChildThenQuit(std::string("fallback-") + row.name));
}

INSTANTIATE_TEST_SUITE_P(Routes, PersonFallbackLaunchTest,
                         ::testing::Values(FallbackCase{"helper-not-installed", false},
                                           FallbackCase{"unsigned-caller", true}),
                         [](const ::testing::TestParamInfo<FallbackCase>& info) {
                           std::string name = info.param.name;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
}  // namespace velmora_test
