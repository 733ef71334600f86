// The in-app installer of a product, end to end as a person meets it: the demo's signed bundle
// configured as the installer of one product. After welcome, elevation, sign-in and the suite's
// install, the installer starts the desktop service, asks the desktop app's apps component to
// install the product, follows its status messages to the end and launches the app.
#include <signal.h>
#include <unistd.h>

#include <json/reader.h>

#include "PersonFixture.h"
#include "WaitUntil.h"

namespace velmora_test {
namespace {

constexpr char kCataloguePath[] = "/core/v5/products/all";
constexpr char kApps[] = "skelm.SuiteMessage.zvlc.apps.";

// One version of the product, for every machine and system.
constexpr char kCatalogue[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<channels><channel name="vlm"><products><product version="26.1"><platforms>
<platform id="macuniversal">
<systemCompatibility><operatingSystem><range>10.0-</range></operatingSystem></systemCompatibility>
<languageSet bundleId="com.zorvo.pixelstudio"><locales><locale name="en_US"/></locales></languageSet>
</platform></platforms></product></products></channel></channels>)";

// The apps component acknowledges the registration and begins the product's install by itself,
// which fails; the install the person asks for again goes through.
constexpr char kAppControl[] = R"({"announceAppsView":false,"sapCode":"PHSP",
  "onRegistration":[{"afterMs":300,"status":"inProgress","progress":30},
                    {"afterMs":100,"status":"Failed","errorCode":121}],
  "actions":[[{"afterMs":200,"status":"inProgress","progress":60},
              {"afterMs":100,"status":"Completed"}]]})";

class PersonInAppTest : public PersonFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }

  void TearDown() override {
    // The suite's processes outlive the installer: the service and the app, ended by their ids.
    StopInstalledPrograms();
    if (appPid_ > 0) {
      kill(appPid_, SIGTERM);
      int status = 0;
      for (int waited = 0; waited < 10000 && waitpid(appPid_, &status, WNOHANG) == 0; waited += 100)
        usleep(100 * 1000);
    }
    catalogue_.Stop();
  }

  std::string Suite() const { return root_ + "/Applications/Utilities/Zorvo Velmora"; }

  // The product catalogue at the product service's address.
  void ServeCatalogue() {
    const std::string body = dir_.path() + "/catalogue.xml";
    ASSERT_TRUE(WriteFile(body, kCatalogue));
    Json::Value route;
    route["path"] = kCataloguePath;
    route["method"] = "GET";
    route["bodyFile"] = body;
    route["status"] = 200;
    route["contentType"] = "application/xml";
    Json::Value script;
    script["routes"].append(route);
    const std::string path = dir_.path() + "/catalogue.json";
    ASSERT_TRUE(WriteFile(path, Json::writeString(Json::StreamWriterBuilder(), script)));
    catalogueRecord_ = dir_.path() + "/catalogue.jsonl";
    std::string error;
    ASSERT_TRUE(catalogue_.Start(VELMORA_SERVICES_PATH,
                                 {"--script", path, "--record", catalogueRecord_,
                                  "--exit-on-stdin-eof"},
                                 &error))
        << error;
  }

  // The suite brings up its apps component once the service's hub is there, as the user's
  // session would: the installed app, as the user, under the run's settings.
  void StartAppsComponent() {
    const std::string hub = root_ + "/Users/" + user_->name + "/.skelm/hub";
    ASSERT_TRUE(WaitUntil([&] { return !LogLines({"Launched ZDS to install Async products."}).empty(); },
                          120000))
        << "the desktop service was not launched\n" << Log();
    ASSERT_TRUE(WaitUntil([&] { return Exists(hub); }, 10000))
        << "no hub at " << hub << "\n"
        << ReadFile(root_ + "/Library/Application Support/Zorvo/Zorvo Desktop Common/ZDS/"
                            "desktop-service.jsonl")
        << Log();
    const std::string settings = bundle_ + "/Contents/Resources/platform.json";
    const std::string app = Suite() + "/ZVL/Velmora.app/Contents/MacOS/Velmora";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string record = "VELMORA_APP_RECORD=" + LaunchRecord();
      const std::string path = "PATH=/usr/bin:/bin";
      char* envp[] = {const_cast<char*>(record.c_str()), const_cast<char*>(path.c_str()), nullptr};
      const char* argv[] = {app.c_str(), "--settings", settings.c_str(), "--showwindow=false",
                            nullptr};
      if (setgroups(0, nullptr) != 0 || setgid(user_->gid) != 0 || setuid(user_->uid) != 0)
        _exit(120);
      execve(argv[0], const_cast<char* const*>(argv), envp);
      _exit(121);
    }
    appPid_ = pid;
  }

  ServiceProcess catalogue_;
  std::string catalogueRecord_;
  pid_t appPid_ = -1;
};

// An installer of a product never installs the suite from a folder beside it: it downloads it.
TEST_F(PersonInAppTest, InstallsTheSuiteThenTheProductThroughTheAppAndLaunchesIt) {
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  CdnStandIn cdn(dir_.path() + "/cdn");
  std::string error;
  ASSERT_TRUE(cdn.Start(&error)) << error;
  BundleOptions options;
  options.elevation = true;
  options.cdn = &cdn;
  options.signIn = true;
  options.sapCode = "PHSP";
  options.configValues = {
      {"version", "26.1"},
      {"productName", "Pixel Studio"},
      {"isInAppInstaller", "true"},
      {"productServiceUrl", "http://127.0.0.1:" + std::to_string(catalogue_.port()) +
                                kCataloguePath + "?channel=vlm&amp;channel=sti"}};
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  ASSERT_TRUE(WriteFile(dir_.path() + "/shared/desktop-app.control", kAppControl, 0644));
  ASSERT_EQ(0, chown((dir_.path() + "/shared/desktop-app.control").c_str(), user_->uid, user_->gid));

  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  ASSERT_NO_FATAL_FAILURE(Await({"welcome", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#welcome-continue"));
  ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
  ASSERT_NO_FATAL_FAILURE(Click("#privacy-continue"));
  // The survey during the install, then the onboarding cards take its place; the person pages
  // through them.
  ASSERT_NO_FATAL_FAILURE(AnswerTheSurvey());
  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.screen == "onboarding"; },
                                "the onboarding"));
  Look("onboarding");
  EXPECT_EQ("Welcome", driver().run("main", "document.getElementById('onboarding-title').textContent")
                           .value_or(Json::Value()).asString());
  ASSERT_NO_FATAL_FAILURE(Click("#onboarding-next"));
  ASSERT_NO_FATAL_FAILURE(AwaitFrames());
  EXPECT_EQ("Your apps", driver().run("main", "document.getElementById('onboarding-title').textContent")
                             .value_or(Json::Value()).asString());
  ASSERT_NO_FATAL_FAILURE(StartAppsComponent());
  // The failed install shows its alert; the person asks for it again.
  ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return !state.dialog.empty(); },
                                "the product's error alert"));
  ASSERT_NO_FATAL_FAILURE(Click("#alert-primary"));
  ASSERT_TRUE(Reaped(120000)) << "the installer still runs after 2 minutes\n" << Log();
  EXPECT_EQ(0, exitStatus_) << ReadFile(console_) << Log();

  // The catalogue was asked for the product.
  bool asked = false;
  for (const Json::Value& line : Records(catalogueRecord_))
    asked |= line.toStyledString().find("PHSP") != std::string::npos;
  EXPECT_TRUE(asked) << ReadFile(catalogueRecord_);

  // The product phase, in order: the app's report of the product ends it while the desktop
  // service may still deploy its own products.
  std::vector<std::string> states;
  for (const std::string& line : LogLines({"Performing operations for state: "}))
    states.push_back(line.substr(line.find("state: ") + 7));
  std::vector<std::string> wanted = {"LAUNCH_ZDS", "INSTALL_ASYNC_PRODUCT",
                                     "POST_PRODUCT_INSTALL", "LAUNCH_VLD"};
  auto at = states.begin();
  for (const std::string& state : wanted) {
    at = std::find(at, states.end(), state);
    ASSERT_NE(states.end(), at) << state << " missing or out of order\n" << Log();
    ++at;
  }

  // The apps component was asked for the product's status, then to install the product.
  const std::string messages = dir_.path() + "/shared/apps-messages.jsonl";
  std::vector<std::string> received;
  std::string action;
  for (const Json::Value& line : Records(messages)) {
    const std::string name = line["name"].asString();
    if (line["from"] != "VLDI" || name.rfind(kApps, 0) != 0) continue;
    received.push_back(name.substr(sizeof kApps - 1));
    if (received.back() == "performAppAction") action = line["data"].asString();
  }
  EXPECT_EQ((std::vector<std::string>{"registerForStatusMessages", "performAppAction",
                                      "deregisterForStatusMessages"}),
            received)
      << ReadFile(messages);
  EXPECT_NE(std::string::npos, action.find("<command>install</command>")) << action;
  EXPECT_NE(std::string::npos, action.find("<sapCode>PHSP</sapCode>")) << action;

  // The installer's launch reached the running app as the user's (a hand-over refuses others).
  ASSERT_TRUE(WaitUntil([&] {
    for (const Json::Value& line : Records(LaunchRecord()))
      if (line.isMember("handedTo")) return true;
    return false;
  }, 10000)) << ReadFile(LaunchRecord()) << Log();
  for (const Json::Value& line : Records(LaunchRecord())) {
    EXPECT_EQ(user_->uid, line["uid"].asUInt());
    EXPECT_EQ(user_->uid, line["euid"].asUInt());
  }
  EXPECT_TRUE(LogLines({"| Admin |", "[ERROR]"}).empty()) << Log();

  // At the services: the onboarding fetched once, the survey's answers posted once.
  size_t onboarding = 0, answers = 0;
  for (const Json::Value& request : signIn_->Requests()) {
    const std::string path = request["path"].asString();
    onboarding += path.rfind("/qcs/v3/users/me/surfaces/vldi/contents/onboarding/context/PHSP", 0) == 0;
    answers += path == "/int/v1/users/me/surfaces/vldi/context/PHSP/answers";
  }
  EXPECT_EQ(1u, onboarding);
  EXPECT_EQ(1u, answers);
  ExpectNoSecretsInTheLogs();
  ExpectNoPageErrors();
}

}  // namespace
}  // namespace velmora_test
