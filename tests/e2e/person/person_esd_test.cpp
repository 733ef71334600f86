// Interactive runs of the demo ESD folder, end to end as a person meets them: welcome, Continue,
// the elevation through the test authority, the sign-in, the privacy notice, then the install
// from the folder by the elevated child, the Install Helper and the products, and the desktop
// app launched as the console user. OEM-ESD hands the child no engine of the folder; an update
// finds the suite's folders already there and tells the app so.
#include <json/reader.h>

#include "PersonFixture.h"
#include "WaitUntil.h"

namespace velmora_test {
namespace {

struct EsdRoad {
  const char* name;
  std::vector<std::string> arguments;
  bool suiteThere;      // the suite's folders exist before the run: an update
  bool engineHandedOn;  // the child's start carries the folder's engine (ESD, not OEM-ESD)
};

// By name: the road's test name holds what it prints, so it reads the same in every run.
void PrintTo(const EsdRoad& road, std::ostream* out) { *out << road.name; }

class PersonEsdTest : public PersonFixture, public ::testing::TestWithParam<EsdRoad> {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }
};

TEST_P(PersonEsdTest, InstallsFromTheFolderAndLaunchesTheApp) {
  const EsdRoad& road = GetParam();
  BundleOptions options;
  options.esd = true;
  options.signIn = true;
  options.arguments = road.arguments;
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  const std::string suite = root_ + "/Applications/Utilities/Zorvo Velmora";
  if (road.suiteThere) MakeFolders(suite);
  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#privacy-continue"));
  // The content service's survey may come over the progress; this person does not answer it.
  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) {
    return state.screen == "progress" || state.screen == "launching" || state.screen == "survey";
  }, "the install's progress"));
  // The elevated child installs and hands over; with a survey offered the user's process waits
  // for the person to open the app, then launches it and ends.
  ASSERT_NO_FATAL_FAILURE(OpenTheAppWhenComplete(120000));
  ASSERT_TRUE(Reaped(30000)) << "the installer still runs after 2 minutes\n" << Log();
  EXPECT_EQ(0, exitStatus_) << ReadFile(console_) << Log();

  EXPECT_TRUE(Exists(suite + "/ZVL/Velmora.app/Contents/MacOS/Velmora")) << Log();
  const std::string common = root_ + "/Library/Application Support/Zorvo/Zorvo Desktop Common";
  EXPECT_TRUE(Exists(common + "/ElevationManager/install-helper.jsonl"))
      << "the Install Helper was not started\n" << Log();
  for (const char* product : {"DemoSketch", "DemoNotes"})
    EXPECT_TRUE(Exists(root_ + "/Library/Application Support/Zorvo/KQBox/installed/" + product))
        << product;
  EXPECT_EQ(road.engineHandedOn, !LogLines({"ESD mode: passing BRENK path"}).empty());
  EXPECT_TRUE(LogLines({"| Admin |", "[ERROR]"}).empty()) << Log();

  // The app, launched once as the console user, is told whether this was an update.
  const std::vector<Json::Value> launches = Launches();
  ASSERT_FALSE(launches.empty()) << ReadFile(LaunchRecord()) << Log();
  const Json::Value& launch = launches.front();
  EXPECT_EQ(user_->uid, launch["euid"].asUInt());
  EXPECT_EQ(user_->uid, launch["uid"].asUInt());
  ExpectTheLaunchToldTheEventsWorkflowIds(launch);
  std::string productInfo;
  for (const Json::Value& argument : launch["arguments"])
    if (argument.asString().rfind("--inputXmlPath=", 0) == 0)
      productInfo = argument.asString().substr(15);
  ASSERT_FALSE(productInfo.empty()) << launch.toStyledString();
  const std::string mode = road.suiteThere ? "update" : "fresh";
  EXPECT_NE(std::string::npos,
            ReadFile(productInfo).find("<context_vld_installation_mode>" + mode + "<"))
      << ReadFile(productInfo);
  // The product information stays for the app: the test takes it away.
  const std::string folder = productInfo.substr(0, productInfo.rfind('/'));
  ASSERT_EQ(41u, folder.size()) << productInfo;  // "/tmp/<GUID>"
  RemoveTree(folder);

  // Unanswered, the survey sent nothing.
  for (const Json::Value& request : signIn_->Requests())
    EXPECT_EQ(request["path"].asString().find("/answers"), std::string::npos) << request["path"];

  ExpectNoSecretsInTheLogs();
  ExpectNoPageErrors();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, PersonEsdTest,
    ::testing::Values(EsdRoad{"Esd", {}, false, true},
                      EsdRoad{"OemEsd", {"--delayLaunch=true"}, false, false},
                      EsdRoad{"Update", {}, true, true}),
    [](const ::testing::TestParamInfo<EsdRoad>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora_test
