// The product phase of an in-app install with real processes: a user's process (the probe) with
// the real desktop launcher, messaging library and product-install manager; the desktop-service
// stand-in it starts, whose hub hands the apps messages to the desktop-app stand-in; and the
// desktop-app stand-in answering from its script.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DesktopProductInstallManager.h"
#include "DesktopVLDManager.h"
#include "ServiceProcess.h"
#include "SkelmTestSupport.h"
#include "StandInInstall.h"
#include "TestHelpers.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "platform/JsonText.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "platform/Users.h"

namespace {

using standin_test::BundleFolder;
using velmora_test::ReadRecords;
// Bounds the polling waits: for the hub to come up in Run and for messages to reach the app's
// record.
constexpr int kBoundMs = 20000;
// Counted from the end of the wait for the hub, so one Run can last up to 20000 + 90000 ms before
// it gives up on the probe.
constexpr int kPhaseBoundMs = 90000;
// The final dot belongs to the prefix, so cutting off kApps.size() characters leaves a bare name
// such as "performAppAction".
const std::string kApps = "skelm.SuiteMessage.zvlc.apps.";

// The hub answers nothing itself: each apps message goes on to the desktop app.
std::string ServiceControl() {
  Json::Value control;
  // Longer than the 110000 ms that the two bounds above add up to, so this limit does not fall
  // inside a Run that is still waiting.
  control["exitAfterMs"] = 120000;
  return platform::CompactJson(control);
}

// A null value, such as a key missing from the probe's result, gives an empty list, and the
// comparison in the test then fails in the ordinary way.
std::vector<std::string> Strings(const Json::Value& values) {
  std::vector<std::string> out;
  for (const Json::Value& value : values) out.push_back(value.asString());
  return out;
}

// The names of the messages of the installer's client that reached the hub, in order, without
// their common prefix.
std::vector<std::string> FromInstaller(const std::vector<Json::Value>& service) {
  std::vector<std::string> out;
  for (const Json::Value& line : service) {
    // A record without one of these keys yields null, which equals neither string, so lines of
    // other kinds such as "start" and "hub" drop out here.
    if (line["event"] != "frame" || line["client"] != "VLDI") continue;
    std::string name = line["frame"]["name"].asString();
    if (name.compare(0, kApps.size(), kApps) != 0) continue;
    out.push_back(name.substr(kApps.size()));
  }
  return out;
}

// Takes the first matching frame, whichever client sent it. With no match the result is empty, so
// a search for any tag in it fails.
std::string DataOf(const std::vector<Json::Value>& service, const std::string& name) {
  for (const Json::Value& line : service)
    if (line["event"] == "frame" && line["frame"]["name"] == kApps + name)
      return line["frame"]["data"].asString();
  return std::string();
}

// Checks for a subsequence, not equality: seen {A, X, B} satisfies wanted {A, B} but not {B, A}.
bool InOrder(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  auto at = seen.begin();
  for (const std::string& name : wanted) {
    at = std::find(at, seen.end(), name);
    if (at == seen.end()) return false;
    // Steps past the match, so a name wanted twice has to be seen twice.
    ++at;
  }
  return true;
}

class ProductPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto user = velmora_test::TestUser(velmora_test::ConsoleUserName());
    // Root is needed to give files to another user and to start processes as that user. The skip
    // leaves work_ empty, which TearDown takes as nothing to undo.
    if (geteuid() != 0 || !user) GTEST_SKIP() << "needs root and the console user account";
    user_ = *user;
    skelm_test::TrustTestPublisher(settings_);
    service_ = DesktopVLDManager::desktopServicePath();
    app_ = DesktopVLDManager::desktopAppPath();
    standin_test::InstallStandIn(DESKTOP_SERVICE_PATH, service_, true, user_.name,
                                 CODESIGN_TOOL_PATH);
    standin_test::InstallStandIn(VELMORA_APP_PATH, app_, false, user_.name, CODESIGN_TOOL_PATH);
    serviceRecord_ = BundleFolder(service_) + "/desktop-service.jsonl";
    appRecord_ = BundleFolder(app_) + "/launches.jsonl";
    appMessages_ = BundleFolder(app_) + "/apps-messages.jsonl";
    for (const std::string& path : {serviceRecord_, appRecord_, appMessages_}) {
      ASSERT_TRUE(velmora_test::WriteFile(path, ""));
      ASSERT_EQ(chown(path.c_str(), user_.uid, user_.gid), 0);
    }
    // Has to be in place before Run, because the probe is what starts the service. The app's
    // script differs per test and is written by Run instead.
    ASSERT_TRUE(velmora_test::WriteFile(BundleFolder(service_) + "/desktop-service.control",
                                        ServiceControl()));
    library_ = skelm_test::InstallLibrary(SKELM_WRAPPER_PATH);
    // From here on TearDown does its full clean-up, since it goes by work_ being set.
    work_ = velmora_test::TempRoot() + "/product-phase";
    velmora_test::MakeFolders(work_);
    ASSERT_EQ(chown(work_.c_str(), user_.uid, user_.gid), 0);
    // The user's process checks signatures against the publisher's root: a copy it may read.
    certificate_ = work_ + "/publisher-root.pem";
    ASSERT_TRUE(velmora_test::CopyFile(skelm_test::Pki().Get("root").certPath, certificate_, 0644));
  }

  void TearDown() override {
    if (work_.empty()) return;
    // Apart from the probe, these processes are not held as children, so their pids come from what
    // they recorded. The records must therefore be read before they are unlinked below.
    std::vector<pid_t> pids;
    for (const Json::Value& line : ReadRecords(appRecord_))
      if (!line.isMember("handedTo")) pids.push_back(static_cast<pid_t>(line["pid"].asInt64()));
    for (const Json::Value& line : ReadRecords(serviceRecord_)) {
      if (line["event"] != "start") continue;
      pids.push_back(static_cast<pid_t>(line["pid"].asInt64()));
      // The service's start record holds its arguments. The 36 characters after the option name a
      // folder under /tmp; rmdir removes it only when it is empty, and its outcome is ignored.
      for (const Json::Value& argument : line["arguments"]) {
        const std::string text = argument.asString();
        const std::string option = "--helperBridgeName=";
        if (text.compare(0, option.size(), option) == 0)
          rmdir(("/tmp/" + text.substr(option.size(), 36)).c_str());
      }
    }
    // Positive only if Run started the probe and did not see it end; otherwise the number could by
    // now belong to another process.
    if (probePid_ > 0) pids.push_back(probePid_);
    // All are signalled before any is waited for, so they shut down side by side and not one after
    // another.
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids)
      EXPECT_TRUE(velmora_test::WaitUntil([pid] { return standin_test::Ended(pid); }, 10000))
          << pid;
    // The probe is a direct child of the test, so its exit has to be collected or it stays behind
    // as a zombie.
    if (probePid_ > 0) {
      platform::SpawnResult ended;
      platform::WaitForChild(probePid_, &ended);
    }
    // Files go only after the waits above, so that a process still shutting down does not write
    // into them again.
    velmora_test::RemoveTree(work_);
    for (const std::string& path : {serviceRecord_, appRecord_, appMessages_})
      unlink(path.c_str());
    unlink((BundleFolder(app_) + "/desktop-app.control").c_str());
  }

  // Runs the phase with the app's script; the probe's result, null when it did not end. The
  // acknowledgement has the product's own round: a shorter one resends the registration on a
  // loaded machine, which only the test of the resends wants.
  Json::Value Run(const std::string& appControl,
                  int32_t ackRoundMs = DesktopProductInstallManager::kDefaultAckRoundMs,
                  const std::string& expectedEnd = "TERMINATE_BTX") {
    // Written before anything is started, so the app finds its script whenever it comes up.
    EXPECT_TRUE(velmora_test::WriteFile(BundleFolder(app_) + "/desktop-app.control", appControl));
    const std::string output = work_ + "/result.json";
    platform::SpawnRequest probe;
    probe.path = PRODUCT_PHASE_PROBE_PATH;
    // The arguments are positional: their order is a contract with the probe, which writes its
    // result to the last one.
    probe.arguments = {velmora_test::TempRoot(), user_.name,
                       certificate_, CODESIGN_TOOL_PATH, library_,
                       work_, std::to_string(ackRoundMs), output};
    platform::SpawnResult started;
    if (!platform::SpawnAsUser(probe, user_, false, &started)) return Json::Value();
    // Stored at once, so that TearDown stops the probe if Run returns early further down.
    probePid_ = started.pid;
    // The desktop app joins the hub once the service has it up, as its apps component would.
    const bool hub = velmora_test::WaitUntil(
        [&] {
          for (const Json::Value& line : ReadRecords(serviceRecord_))
            if (line["event"] == "hub") return true;
          return false;
        },
        kBoundMs);
    EXPECT_TRUE(hub);
    // Without a hub the app is not started, but the probe is still waited for, so its logs can
    // show what went wrong.
    if (hub) {
      platform::SpawnRequest app;
      app.path = app_;
      app.outputToNull = true;
      platform::SpawnResult appStarted;
      EXPECT_TRUE(platform::SpawnAsUser(app, user_, false, &appStarted));
      // The app is not waited for here; TearDown finds its pid through the launch record.
      if (appStarted.pid > 0) platform::DetachChild(appStarted.pid);
    }
    platform::SpawnResult ended;
    // On a timeout probePid_ keeps its value, which leaves the running probe to TearDown.
    if (platform::WaitForChildFor(probePid_, kPhaseBoundMs, &ended) != platform::WaitOutcome::Ended)
      return Json::Value();
    // The child has been collected and its pid may be reused, so TearDown must not signal it.
    probePid_ = -1;
    const std::string text = velmora_test::ReadFile(output);
    Json::Value result;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Text that is not JSON, an empty file included, counts as no result, just like a probe that
    // did not end.
    if (!reader->parse(text.data(), text.data() + text.size(), &result, nullptr))
      return Json::Value();
    // Adds the probe's logs to the failure but still returns the result, so the test's own checks
    // run as well.
    if (result["final"] != expectedEnd)
      ADD_FAILURE() << platform::CompactJson(result["logs"]);
    return result;
  }

  std::vector<Json::Value> Service() const { return ReadRecords(serviceRecord_); }
  // Relies on every recorded name starting with kApps; unlike FromInstaller, it filters nothing.
  std::vector<std::string> AppReceived() const {
    std::vector<std::string> out;
    for (const Json::Value& line : ReadRecords(appMessages_))
      out.push_back(line["name"].asString().substr(kApps.size()));
    return out;
  }
  // Compares whole entries, so a log line has to be given with its level, as in "30|...".
  static size_t Count(const Json::Value& values, const std::string& text) {
    size_t n = 0;
    for (const Json::Value& value : values) n += value.asString() == text;
    return n;
  }
  // Calls are recorded as the name, a bar and the arguments. Comparing one character past the name
  // includes the bar, so "show" would not match "showErrorAlert|...".
  static std::vector<std::string> ViewCalls(const Json::Value& result, const std::string& name) {
    std::vector<std::string> out;
    for (const Json::Value& call : result["view"])
      if (call.asString().compare(0, name.size() + 1, name + "|") == 0)
        out.push_back(call.asString());
    return out;
  }

  platform::UserInfo user_;
  velmora_test::ScopedSettings settings_;
  std::string service_, app_, serviceRecord_, appRecord_, appMessages_, library_, work_,
      certificate_;
  // -1 means there is no probe to stop or collect.
  pid_t probePid_ = -1;
};

TEST_F(ProductPhaseTest, StatusMessagesCarryThePhaseToTheDesktopApp) {
  // The step at 80 carries another sapCode, QXSP, and must not show up as progress of PHSP. The
  // last two steps give no number at all.
  const Json::Value result = Run(R"({"announceAppsView":false,"sapCode":"PHSP",
      "onRegistration":[{"afterMs":300,"status":"Waiting","progress":0},
                        {"afterMs":50,"status":"inProgress","progress":40,"cancelable":false},
                        {"afterMs":50,"status":"inProgress","progress":80,"sapCode":"QXSP"},
                        {"afterMs":50,"status":"Extracting","command":"launch"},
                        {"afterMs":50,"status":"Completed"}]})");
  ASSERT_FALSE(result.isNull());
  EXPECT_EQ(result["final"].asString(), "TERMINATE_BTX");
  // Other messages may be handled in between; only the order of these five is fixed.
  EXPECT_TRUE(InOrder(Strings(result["handled"]),
                      {"LAUNCH_ZDS", "INSTALL_ASYNC_PRODUCT", "INSTALL_PRODUCT",
                       "POST_PRODUCT_INSTALL", "LAUNCH_VLD"}))
      << platform::CompactJson(result["handled"]);
  // The page saw the component's own progress only, then the phase's end.
  EXPECT_EQ(ViewCalls(result, "updateProductProgress"),
            (std::vector<std::string>{"updateProductProgress|0", "updateProductProgress|40",
                                      "updateProductProgress|100"}));
  EXPECT_EQ(result["clicks"].asInt(), 0);
  EXPECT_EQ(FromInstaller(Service()),
            (std::vector<std::string>{"registerForStatusMessages", "deregisterForStatusMessages"}));
  // The hub handed both on to the app.
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] {
        // Polled because the app may record the last message only after the probe has ended.
        return AppReceived() == std::vector<std::string>{"registerForStatusMessages",
                                                         "deregisterForStatusMessages"};
      },
      kBoundMs));
  // Log texts are matched exactly, so their spelling here must stay as the product writes it.
  EXPECT_EQ(Count(result["logs"], "30|Inside processPlindoBLMsg, Regsiter ACK received."), 1u);
  // Comes from the one step with "cancelable": false.
  EXPECT_EQ(Count(result["logs"], "30|Cancel Button state updated 0"), 1u);
}

TEST_F(ProductPhaseTest, AFailedInstallIsRetriedUntilItCompletes) {
  // "onRegistration" plays after the registration; the first list in "actions" answers the first
  // action, which here is the retry.
  const Json::Value result = Run(R"({"announceAppsView":false,"sapCode":"PHSP",
      "onRegistration":[{"afterMs":300,"status":"inProgress","progress":30},
                        {"afterMs":50,"status":"Failed","errorCode":121}],
      "actions":[[{"afterMs":100,"status":"inProgress","progress":50},
                  {"afterMs":50,"status":"Completed"}]]})");
  ASSERT_FALSE(result.isNull());
  EXPECT_EQ(result["final"].asString(), "TERMINATE_BTX");
  // The single click is the answer to the error alert, and it is what sends performAppAction.
  EXPECT_EQ(result["clicks"].asInt(), 1);
  const auto alerts = ViewCalls(result, "showErrorAlert");
  ASSERT_EQ(alerts.size(), 1u);
  // "showErrorAlert" has 14 characters, so its bar is at index 14. Searching from 15 finds the
  // next bar, and the cut keeps the name and first argument only.
  EXPECT_EQ(alerts[0].substr(0, alerts[0].find('|', 15)), "showErrorAlert|vli.error.product.writeError");
  EXPECT_EQ(ViewCalls(result, "updateProductProgress"),
            (std::vector<std::string>{"updateProductProgress|30", "updateProductProgress|50",
                                      "updateProductProgress|100"}));
  const auto service = Service();
  EXPECT_EQ(FromInstaller(service),
            (std::vector<std::string>{"registerForStatusMessages", "performAppAction",
                                      "deregisterForStatusMessages"}));
  const std::string action = DataOf(service, "performAppAction");
  EXPECT_NE(action.find("<command>install</command>"), std::string::npos) << action;
  EXPECT_NE(action.find("<sapCode>PHSP</sapCode>"), std::string::npos) << action;
  // The hub passed the action on to the app as it was sent.
  bool handedOn = false;
  // Sender and data are compared too, so a message rebuilt on the way would not pass.
  for (const Json::Value& line : ReadRecords(appMessages_))
    handedOn |= line["name"] == kApps + "performAppAction" && line["data"] == action &&
                line["from"] == "VLDI";
  EXPECT_TRUE(handedOn);
}

TEST_F(ProductPhaseTest, AConfirmationIsAnsweredOnceAndTheInstallGoesOn) {
  // The script offers two buttons and continues only after an action arrives. It ends with
  // "alreadyInstalled", which has to finish the phase just as "Completed" does.
  const Json::Value result = Run(R"({"announceAppsView":false,"sapCode":"PHSP",
      "onRegistration":[{"afterMs":300,"status":"needConfirmation","confirmation":{
          "type":"PLRUninstallInfo","id":"conf-7","version":"3",
          "uninstallProductName":"Old Reader",
          "buttons":[{"id":"b-no","value":"cancel"},{"id":"b-yes","value":"continue"}]}}],
      "actions":[[{"afterMs":100,"status":"inProgress","progress":60},
                  {"afterMs":50,"status":"alreadyInstalled"}]]})");
  ASSERT_FALSE(result.isNull());
  EXPECT_EQ(result["final"].asString(), "TERMINATE_BTX");
  EXPECT_EQ(result["clicks"].asInt(), 1);
  EXPECT_EQ(ViewCalls(result, "showConfirmationDialog").size(), 1u);
  const auto service = Service();
  // The answer travels as confirmAppAction alone; a performAppAction beside it would break this
  // exact comparison.
  EXPECT_EQ(FromInstaller(service),
            (std::vector<std::string>{"registerForStatusMessages", "confirmAppAction",
                                      "deregisterForStatusMessages"}));
  const std::string confirm = DataOf(service, "confirmAppAction");
  // The value sent is the id of the "continue" button, b-yes, and not its value. The command
  // starts with a small letter although the type does not.
  for (const char* part : {"<confirmationType>PLRUninstallInfo</confirmationType>",
                           "<confirmationValue>b-yes</confirmationValue>",
                           "<confirmationID>conf-7</confirmationID>",
                           "<command>plrUninstallInfo</command>"})
    EXPECT_NE(confirm.find(part), std::string::npos) << part << " in " << confirm;
}

TEST_F(ProductPhaseTest, WithoutAnAcknowledgementThePhaseEndsInTheConnectionError) {
  // The short round keeps the test brief: 25 rounds of 100 ms come to about 2.5 seconds. The
  // expected end is passed so that Run does not report this error as a failure.
  const Json::Value result =
      Run(R"({"announceAppsView":false,"registrationAck":false})", /*ackRoundMs=*/100,
          "PRODUCT_INSTALL_ERROR");
  ASSERT_FALSE(result.isNull());
  EXPECT_EQ(result["final"].asString(), "PRODUCT_INSTALL_ERROR");
  EXPECT_EQ(Count(result["logs"], "40|Inside plindoBLAckWaitingThreadProc, PlindoBL register Ack TimeOUT"),
            25u);
  // As many registrations as timeouts: the last timeout sends no further one, and no
  // deregistration follows.
  EXPECT_EQ(FromInstaller(Service()),
            std::vector<std::string>(25, "registerForStatusMessages"));
  const auto alerts = ViewCalls(result, "showErrorAlert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].substr(0, alerts[0].find('|', 15)), "showErrorAlert|vli.error.product.noProgress");
}

}  // namespace
