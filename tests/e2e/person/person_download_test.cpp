// The downloaded install as a person meets it: Continue, the elevation through the test
// authority and the helper tool, the sign-in and the privacy notice; then the elevated child
// fetches the description from the package service stand-in and the engine package from the CDN
// stand-in, verifies and loads the engine, which installs the desktop app from the CDN; the
// Install Helper takes over and the desktop app starts as the console user. With the engine
// changed after signing, the page shows the error alert and nothing is loaded or installed.
#include <json/reader.h>

#include <atomic>
#include <thread>

#include "PersonFixture.h"
#include "WaitUntil.h"

namespace velmora_test {
namespace {

class PersonDownloadTest : public PersonFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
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

  // The suite's desktop service deploys its asynchronous product after a downloaded install and
  // reports it to the installer. The stand-in reads its script at start, so the script goes into
  // the service's folder once the engine is done with it (the Install Helper, started after the
  // install, has written its first record), seconds before the user's process starts the service.
  // The installer takes the report only once it waits for it, a moment after the service has
  // started: the service starts deploying, then says it is done again and again, further apart.
  void ScriptTheDesktopServiceOnceInstalled() {
    const std::string folder = DesktopCommon() + "/ZDS";
    const std::string helperRecord = DesktopCommon() + "/ElevationManager/install-helper.jsonl";
    scripter_ = std::thread([this, folder, helperRecord] {
      while (!stopScripter_ && !Exists(helperRecord)) usleep(10 * 1000);
      if (stopScripter_) return;
      Json::Value control;
      control["exitAfterMs"] = 60000;
      const auto add = [&control](int afterMs, const std::string& data) {
        Json::Value event;
        event["afterMs"] = afterMs;
        event["name"] = "skelm.SuiteMessage.any.zvlc.app.ProductDeploymentEvent";
        event["data"] = data;
        event["target"] = "VLDI";
        control["events"].append(event);
      };
      add(500, "<message><productCode>ASYNC</productCode><eventType>Start</eventType></message>");
      for (int afterMs = 1000; afterMs <= 32000; afterMs *= 2)
        add(afterMs, "<message><productCode>ASYNC</productCode><eventType>Progress</eventType>"
                     "<progress>100</progress></message>");
      scripted_ = WriteFile(folder + "/desktop-service.control",
                            Json::writeString(Json::StreamWriterBuilder(), control));
    });
  }

  void TearDown() override {
    stopScripter_ = true;
    if (scripter_.joinable()) scripter_.join();
  }

  std::string Utilities() const { return root_ + "/Applications/Utilities/Zorvo Velmora"; }
  std::string DesktopCommon() const {
    return root_ + "/Library/Application Support/Zorvo/Zorvo Desktop Common";
  }

  std::thread scripter_;
  std::atomic<bool> stopScripter_{false};
  std::atomic<bool> scripted_{false};
};

TEST_F(PersonDownloadTest, DownloadedInstallEndsWithTheDesktopAppStartedForTheUser) {
  CdnStandIn cdn(dir_.path() + "/stand-in");
  ASSERT_NO_FATAL_FAILURE(RunUpToTheDownload(cdn));
  ScriptTheDesktopServiceOnceInstalled();
  // The content service's survey comes while the install goes on; the person answers it.
  ASSERT_NO_FATAL_FAILURE(AnswerTheSurvey());

  ASSERT_TRUE(AwaitLog({"| Admin |", "Successfully downloaded application xml"})) << Log();
  ASSERT_TRUE(AwaitLog({"| Admin |", "Brenk validation successful"})) << Log();
  // The elevated child installs and hands over; with the survey answered, the user's process
  // launches the app and ends.
  ASSERT_TRUE(Reaped(90000)) << "the installer still runs after 90 s\n" << Log()
                             << ReadFile(DesktopCommon() + "/ZDS/desktop-service.jsonl");
  EXPECT_TRUE(scripted_);
  // The service's report ended the asynchronous phase, not the wait's time-out.
  EXPECT_TRUE(LogLines({"Async Progress 100"}).size() == 1) << Log();
  EXPECT_TRUE(LogLines({"Async Progress waiting timeout"}).empty()) << Log();
  EXPECT_EQ(0, exitStatus_) << ReadFile(console_) << Log();
  EXPECT_TRUE(Exists(DesktopCommon() + "/ElevationManager/install-helper.jsonl"))
      << "the Install Helper was not started\n" << Log();
  EXPECT_TRUE(LogLines({"| Admin |", "[ERROR]"}).empty()) << Log();

  // The app, launched as the console user.
  const std::vector<Json::Value> launches = Launches();
  ASSERT_FALSE(launches.empty()) << ReadFile(LaunchRecord()) << Log();
  const Json::Value& launch = launches.front();
  EXPECT_EQ(user_->uid, launch["euid"].asUInt());
  EXPECT_EQ(user_->uid, launch["uid"].asUInt());
  ExpectTheLaunchToldTheEventsWorkflowIds(launch);
  // The product information stays for the app: the test takes it away.
  for (const Json::Value& argument : launch["arguments"]) {
    const std::string text = argument.asString();
    if (text.rfind("--inputXmlPath=/tmp/", 0) != 0) continue;
    const std::string folder = text.substr(15, text.rfind('/') - 15);
    if (folder.size() == 41) RemoveTree(folder);  // "/tmp/<GUID>"
  }

  // What was installed came from the CDN stand-in, the engine verified before it was loaded.
  EXPECT_TRUE(Exists(Utilities() + "/ZVL/Velmora.app/Contents/MacOS/Velmora"));
  EXPECT_TRUE(Exists(DesktopCommon() + "/ElevationManager/Zorvo Installer"));
  EXPECT_EQ(1u, cdn.ServiceRequests().size());
  EXPECT_EQ(1u, cdn.CdnRequestsFor("/VLBTX/manifest.xml"));
  for (const char* payload : {"VelmoraCore", "VelmoraResources", "ZorvoInstallHelper",
                              "ZorvoDesktopService", "ZorvoMessaging", "ZorvoSetup"})
    EXPECT_EQ(1u, cdn.CdnRequestsFor(std::string("/Velmora/") + payload + "/manifest.xml"))
        << payload;

  // At the services: the sign-in page, its authorize step and the device-token grant, the
  // organizations, the survey fetched and its answers posted once, and the road's milestones.
  const std::vector<std::string> asked = AskedOfTheServices();
  ExpectSignInThroughThePage(asked);
  std::vector<Json::Value> posted;
  for (const Json::Value& request : signIn_->Requests())
    if (request["path"].asString() == "/int/v1/users/me/surfaces/vldi/context/KVLC/answers")
      posted.push_back(request);
  const std::string order = ::testing::PrintToString(asked);
  EXPECT_EQ(1, std::count(asked.begin(), asked.end(),
                          "GET /qcs/v3/users/me/surfaces/vldi/contents/questionnaire/context/KVLC"))
      << order;
  ASSERT_EQ(1u, posted.size()) << order;
  Json::Value answers;
  ASSERT_TRUE(Json::Reader().parse(posted[0]["body"].asString(), answers)) << posted[0];
  EXPECT_EQ("role", answers["answers"][0]["questionId"].asString()) << posted[0];
  EXPECT_EQ("student", answers["answers"][0]["answer"].asString()) << posted[0];
  ExpectMilestonesAtTheServices({"ZVLC_BOOTSTRAP_DL_START", "ZVLC_BOOTSTRAP_DL_END",
                                 "ZVLC_BOOTSTRAP_INSTALL_START", "ZVLC_BOOTSTRAP_INSTALL_END"});
  // The download's end carries what the engine measured: the whole download at some rate, when
  // the install was asked for (after the person's Continue), no failure detail.
  const std::vector<TrackedEvent> tracked = TrackedEventsIn(signIn_->Requests());
  const auto end = std::find_if(tracked.begin(), tracked.end(), [](const TrackedEvent& event) {
    return event.code == "ZVLC_BOOTSTRAP_DL_END";
  });
  ASSERT_NE(end, tracked.end());
  EXPECT_EQ("100", end->params.at("ZVLC_DL_Complete_BefCancel"));
  EXPECT_GT(std::atoll(end->params.at("QUENTA_DownloadRate").c_str()), 0);
  const long long askedAt = std::atoll(end->params.at("ZVLC_Install_Upgrade_BtnClickTime").c_str());
  EXPECT_GE(askedAt, started_ / 1000);
  EXPECT_LE(askedAt, NowMs() / 1000);
  EXPECT_EQ("", end->params.at("Error_Subcode_Download_Detail"));
  ExpectNoSecretsInTheLogs();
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

  ASSERT_NO_FATAL_FAILURE(Quit("altered engine"));
  ExpectNoPageErrors();
}

}  // namespace
}  // namespace velmora_test
