// A bundle configured for the test workflow: the installer takes itself for the administrator.
// It acquires no locks, makes no checks and shows no welcome screen; it blesses the helper tool
// through the authorization but starts no elevated child, and goes straight to the sign-in.
#include "PersonFixture.h"

namespace velmora_test {
namespace {

class PersonTestWorkflowTest : public PersonFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }
};

TEST_F(PersonTestWorkflowTest, GoesStraightToTheSignInWithoutAChildAndQuitsWithZero) {
  BundleOptions options;
  options.elevation = true;
  options.sapCode = "TEST";
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));

  // No sign-in service here: the sign-in ends in the network alert.
  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.dialog == "error"; },
                                "the network alert of the sign-in"));
  Look("test-workflow-signin");
  const auto performed = [this](const std::string& state) {
    return LogLines({"| Setup |", "Performing operations for state: " + state}).size();
  };
  EXPECT_GT(performed("SHOW_WELCOME_SCREEN"), 0u) << Log();
  EXPECT_GT(performed("START_SIGNIN_WORKFLOW"), 0u) << Log();
  for (const char* skipped : {"ACQUIRE_LOCKS", "CHECK_FOR_NETWORK", "SHOWING_WELCOME_SCREEN"})
    EXPECT_EQ(0u, performed(skipped)) << skipped << "\n" << Log();
  EXPECT_EQ(1u, LogLines({"| Setup |", "Admin and not child process. No need for IPC"}).size())
      << Log();

  // The helper tool was blessed for this process; no copy of the installer runs as root.
  const std::string record = ReadFile(authorityRecord_);
  EXPECT_NE(std::string::npos, record.find("\"decision\":\"ran\"")) << record;
  EXPECT_EQ(std::string::npos, record.find("/Contents/MacOS/Install\"")) << record;
  EXPECT_TRUE(Exists(HelperRunFolder() + "/socket"));
  EXPECT_TRUE(RootCopiesOfTheInstaller().empty());
  EXPECT_TRUE(LogLines({"| Admin |"}).empty()) << Log();

  ASSERT_NO_FATAL_FAILURE(Click("#alert-secondary"));
  ASSERT_NO_FATAL_FAILURE(Await(
      [](const PageState& state) { return state.dialog == "quitConfirmation"; },
      "the quit confirmation"));
  ASSERT_NO_FATAL_FAILURE(Click("#quit-yes"));
  ASSERT_NO_FATAL_FAILURE(AwaitEnd("quit from the test workflow"));
  EXPECT_EQ(0, exitStatus_) << ReadFile(console_);
  ExpectNoPageErrors();
}

}  // namespace
}  // namespace velmora_test
