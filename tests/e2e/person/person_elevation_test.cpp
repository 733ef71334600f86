// Continue on the welcome screen as the console user, with an authorization that grants the
// right: the helper tool, installed and started through it, starts the installer again as root,
// the two processes connect and the workflow goes on to the sign-in; quitting through the page
// ends both.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "PersonFixture.h"

namespace velmora_test {
namespace {

class PersonElevationTest : public PersonFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }
};

TEST_F(PersonElevationTest, ContinueStartsTheChildAsRootAndQuittingEndsBoth) {
  BundleOptions options;
  options.elevation = true;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));

  ASSERT_TRUE(AwaitLog({"| Setup |", "User provided credentials on the elevation prompt."}))
      << "the elevated child was not started\n" << Log() << ReadFile(authorityRecord_);
  ASSERT_TRUE(AwaitLog({"| Admin |", "Workflow started"}))
      << "the child did not start its workflow\n" << Log();
  // The child, installing as root, holds root's installer lock file whatever becomes of the
  // System V set its user's installer holds: a root installer started now finds it taken.
  {
    const std::string lockFile = root_ + "/private/var/run/velmora/installer.lock";
    const int fd = open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    EXPECT_GE(fd, 0) << lockFile;
    if (fd >= 0) {
      EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the elevated child holds no root lock";
      close(fd);
    }
  }
  ASSERT_TRUE(AwaitLog({"| Setup |", "Performing operations for state: START_SIGNIN_WORKFLOW"}))
      << Log();
  const std::vector<pid_t> children = RootCopiesOfTheInstaller();
  EXPECT_EQ(1u, children.size()) << "the installer should run once as root";
  // The helper tool was installed through the authorization and serves.
  EXPECT_TRUE(Exists(HelperRunFolder() + "/socket"));
  EXPECT_NE(std::string::npos, ReadFile(authorityRecord_).find("--grant-pid="));
  Look("after-elevation");

  // No sign-in service here: the sign-in ends in the network alert, whose second button quits.
  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.dialog == "error"; },
                                "the network alert"));
  ASSERT_NO_FATAL_FAILURE(Click("#alert-secondary"));
  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.dialog == "quitConfirmation"; },
                                "the quit confirmation"));
  ASSERT_NO_FATAL_FAILURE(Click("#quit-yes"));
  ASSERT_NO_FATAL_FAILURE(AwaitEnd("quit"));
  EXPECT_EQ(0, exitStatus_) << ReadFile(console_);
  // The child learns that its parent went and ends by itself, successfully.
  EXPECT_TRUE(AwaitLog({"| Admin |", "Inside main. Application ended with 0"}, 1, 30000)) << Log();
  for (int waited = 0; waited < 10000 && !RootCopiesOfTheInstaller().empty(); waited += 100)
    usleep(100 * 1000);
  EXPECT_TRUE(RootCopiesOfTheInstaller().empty());
  EXPECT_TRUE(LogLines({"| Admin |", "Error initializing IPC"}).empty()) << Log();
}

}  // namespace
}  // namespace velmora_test
