// The downloaded install as a person meets it: Continue, the elevation through the test
// authority and the helper tool, the sign-in and the privacy notice; then the elevated child
// fetches the description from the package service stand-in and the engine package from the CDN
// stand-in, verifies and loads the engine, which installs the desktop app from the CDN; the
// Install Helper takes over and the desktop app starts as the console user. With the engine
// changed after signing, the page shows the error alert and nothing is loaded or installed.
#include "PersonFixture.h"

namespace velmora_test {
namespace {

class PersonDownloadTest : public PersonFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }

  bool AwaitLog(const std::vector<std::string>& parts, int boundMs = 60000) {
    for (int waited = 0; waited <= boundMs; waited += 100) {
      if (!LogLines(parts).empty()) return true;
      usleep(100 * 1000);
    }
    return false;
  }

  // The bundle with elevation and the stand-ins, up to the download: Continue, the elevated
  // child, the sign-in and the privacy notice when it is shown.
  void RunUpToTheDownload(CdnStandIn& cdn) {
    std::string error;
    ASSERT_TRUE(cdn.Start(&error)) << error;
    BundleOptions options;
    options.elevation = true;
    options.signIn = true;
    options.cdn = &cdn;
    ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
    ASSERT_NO_FATAL_FAILURE(Start("en_US"));
    ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
    ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
    // The sign-in page signs in by itself; the profile makes the privacy notice show.
    ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
    ASSERT_NO_FATAL_FAILURE(Click("#privacy-continue"));
  }

  std::string Utilities() const { return root_ + "/Applications/Utilities/Zorvo Velmora"; }
  std::string DesktopCommon() const {
    return root_ + "/Library/Application Support/Zorvo/Zorvo Desktop Common";
  }
};

TEST_F(PersonDownloadTest, DownloadedInstallEndsWithTheDesktopAppStartedForTheUser) {
  CdnStandIn cdn(dir_.path() + "/stand-in");
  ASSERT_NO_FATAL_FAILURE(RunUpToTheDownload(cdn));

  ASSERT_TRUE(AwaitLog({"| Admin |", "Successfully downloaded application xml"})) << Log();
  ASSERT_TRUE(AwaitLog({"| Admin |", "Brenk validation successful"})) << Log();
  ASSERT_NO_FATAL_FAILURE(Await({"progress", ""}));
  Look("download-progress");
  ASSERT_TRUE(AwaitLog({"| Admin |", "Launching Zorvo Installer"}, 120000)) << Log();

  const auto user = TestUser("velmora-user");
  ASSERT_TRUE(user);
  const std::string launches = root_ + "/Users/velmora-user/.velmora-records/launches.jsonl";
  for (int waited = 0; waited <= 60000 && !Exists(launches); waited += 100) usleep(100 * 1000);
  ASSERT_TRUE(Exists(launches)) << Log();
  const std::string launch = ReadFile(launches);
  EXPECT_NE(launch.find("\"euid\":" + std::to_string(user->uid)), std::string::npos) << launch;
  ASSERT_NO_FATAL_FAILURE(AwaitEnd("downloaded install"));
  EXPECT_EQ(0, exitStatus_) << ReadFile(console_) << Log();

  // What was installed came from the CDN stand-in, the engine verified before it was loaded.
  EXPECT_TRUE(Exists(Utilities() + "/ZVL/Velmora.app/Contents/MacOS/Velmora"));
  EXPECT_TRUE(Exists(DesktopCommon() + "/ElevationManager/Zorvo Installer"));
  EXPECT_EQ(1u, cdn.ServiceRequests().size());
  EXPECT_EQ(1u, cdn.CdnRequestsFor("/VLBTX/manifest.xml"));
  for (const char* payload : {"VelmoraCore", "VelmoraResources", "ZorvoInstallHelper",
                              "ZorvoDesktopService", "ZorvoMessaging", "ZorvoSetup"})
    EXPECT_EQ(1u, cdn.CdnRequestsFor(std::string("/Velmora/") + payload + "/manifest.xml"))
        << payload;
  ExpectNoPageErrors();
}

TEST_F(PersonDownloadTest, AlteredEnginePackageShowsTheErrorAlertAndInstallsNothing) {
  CdnStandIn::Options altered;
  altered.alteredEngine = true;
  CdnStandIn cdn(dir_.path() + "/stand-in", altered);
  ASSERT_NO_FATAL_FAILURE(RunUpToTheDownload(cdn));

  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.dialog == "error"; },
                                "the error alert"));
  Look("download-altered-engine");
  EXPECT_FALSE(LogLines({"| Admin |", "could not get the CANameChain of the library"}).empty())
      << Log();
  EXPECT_TRUE(LogLines({"Loading Brenk from path"}).empty()) << Log();
  EXPECT_EQ(1u, cdn.CdnRequestsFor("/VLBTX/manifest.xml"));
  EXPECT_FALSE(Exists(root_ + "/private/var/log/ZorvoBRENK-loads.jsonl"));
  EXPECT_FALSE(Exists(Utilities()));
  EXPECT_FALSE(Exists(DesktopCommon() + "/Core"));
  EXPECT_EQ(0u, cdn.CdnRequestsFor("/Velmora/VelmoraCore/manifest.xml"));

  // The alert's quitting button, then the confirmation when one is asked for.
  const auto quit = driver().run(
      "main",
      "(function () { var ids = ['alert-primary', 'alert-secondary'];"
      " for (var i = 0; i < ids.length; ++i) { var b = document.getElementById(ids[i]);"
      " if (!b.hidden && b.dataset.action !== 'onConfirm') return '#' + ids[i]; } return ''; })()");
  ASSERT_TRUE(quit && quit->isString() && !quit->asString().empty()) << "the alert offers no quit";
  ASSERT_NO_FATAL_FAILURE(Click(quit->asString()));
  std::optional<PageState> state;
  for (int waited = 0; waited <= 10000; waited += 100) {
    state = State();
    if (!state || state->dialog == "quitConfirmation" || state->screen == "quitting") break;
    usleep(100 * 1000);
  }
  if (state && state->dialog == "quitConfirmation") {
    ASSERT_NO_FATAL_FAILURE(Click("#quit-yes"));
  }
  ASSERT_NO_FATAL_FAILURE(AwaitEnd("altered engine"));
  ExpectNoPageErrors();
}

}  // namespace
}  // namespace velmora_test
