// Deployment events with real processes: the desktop service stand-in plays its script over root's
// messaging hub, the built messaging library hands each event to the context, and the products
// manager moves the page and ends the asynchronous phase, restarting the real launcher's
// desktop-service wait on the way.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <json/json.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeploymentEvent.h"
#include "DesktopAsyncProductInstallManager.h"
#include "DesktopVLDManager.h"
#include "NativeSkelmWrapperHelper.h"
#include "RecordingContextTest.h"
#include "ServiceProcess.h"
#include "SkelmTestSupport.h"
#include "TestHelpers.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"
#include "platform/JsonText.h"
#include "platform/Process.h"

namespace {

namespace WS = WorkflowState;
constexpr char kDeploymentEvent[] = "skelm.SuiteMessage.any.zvlc.app.ProductDeploymentEvent";

using deployment_test::Event;

class DeploymentEventsTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service stand-in hosts root's hub under the test root";
    skelm_test::TrustTestPublisher(settings_);
    MakeContext();
    auto page = std::make_unique<RecordingViewMediator>();
    page_ = page.get();
    context_->viewMediator = std::move(page);
    context_->productInstallManager = std::make_unique<RecordingProductInstallManager>();
    auto vld = std::make_unique<DesktopVLDManager>(60000, 15000);
    vld_ = vld.get();
    context_->vldManager = std::move(vld);
    context_->asyncProductInstallManager = std::make_unique<DesktopAsyncProductInstallManager>();

    // The service in its bundle, with the test's settings beside it.
    folder_ = velmora_test::TempRoot() + "/async-events/ZDS";
    velmora_test::RemoveTree(folder_);
    const std::string contents = folder_ + "/Zorvo Desktop Service.app/Contents";
    velmora_test::MakeFolders(contents + "/MacOS");
    velmora_test::MakeFolders(contents + "/Resources");
    service_ = contents + "/MacOS/Zorvo Desktop Service";
    ASSERT_TRUE(velmora_test::CopyFile(DESKTOP_SERVICE_PATH, service_, 0755));
    platform::Settings settings;
    settings.root = velmora_test::TempRoot();
    ASSERT_TRUE(velmora_test::WriteFile(contents + "/Resources/platform.json",
                                        platform::SerializeSettings(settings)));
  }

  void TearDown() override {
    if (waiter_.joinable()) {
      workflow_->setCurrentState(WS::POST_PRODUCT_INSTALL);
      vld_->resetZDSTimer();
      waiter_.join();
    }
    if (servicePid_ > 0) {
      kill(servicePid_, SIGTERM);
      platform::SpawnResult ended;
      platform::WaitForChild(servicePid_, &ended);
    }
    RecordingContextTest::TearDown();
    velmora_test::RemoveTree(velmora_test::TempRoot() + "/async-events");
  }

  // The service plays the events, in order, to the installer once it says hello.
  void StartService(const std::vector<std::string>& payloads) {
    Json::Value control;
    control["exitAfterMs"] = 60000;
    int64_t after = 0;
    for (const std::string& payload : payloads) {
      Json::Value event;
      event["afterMs"] = static_cast<Json::Int64>(after++);
      event["name"] = kDeploymentEvent;
      event["data"] = payload;
      event["target"] = "VLDI";
      control["events"].append(event);
    }
    ASSERT_TRUE(velmora_test::WriteFile(folder_ + "/desktop-service.control",
                                        platform::CompactJson(control)));
    platform::SpawnRequest request;
    request.path = service_;
    request.outputToNull = true;
    platform::SpawnResult started;
    ASSERT_TRUE(platform::Spawn(request, false, &started));
    servicePid_ = started.pid;
    Json::Value hub;
    ASSERT_TRUE(velmora_test::WaitUntil(
        [&] {
          for (const Json::Value& line : velmora_test::ReadRecords(Record()))
            if (line["event"] == "hub") hub = line;
          return !hub.isNull();
        },
        skelm_test::kBoundMs));
    ASSERT_TRUE(hub.isMember("socket")) << platform::CompactJson(hub);
  }

  std::string Record() const { return folder_ + "/desktop-service.jsonl"; }
  std::vector<int> Page() const {
    std::vector<int> values;
    for (const auto& call : page_->recorder.calls())
      if (call.name == "updateAsyncProgress") values.push_back(std::stoi(call.args.at(0)));
    return values;
  }
  size_t Count(uint64_t level, const std::string& message) const {
    size_t count = 0;
    for (const auto& line : capture_.Lines())
      count += line.level == level && line.message == message ? 1 : 0;
    return count;
  }

  velmora_test::ScopedSettings settings_;
  RecordingViewMediator* page_ = nullptr;
  DesktopVLDManager* vld_ = nullptr;
  std::string folder_, service_;
  pid_t servicePid_ = -1;
  std::thread waiter_;
};

TEST_F(DeploymentEventsTest, ServiceEventsEndTheAsynchronousPhase) {
  StartService({Event("ASYNC", "Start"), Event("ASYNC", "Progress", "40"),
                Event("ASYNC", "progress", "50"), Event("OTHER", "Progress", "55"),
                Event("ASYNC", "Progress", "60"), Event("ASYNC", "End"),
                Event("ASYNC", "Error")});
  workflow_->setCurrentState(WS::INSTALLING_ASYNC_PRODUCT);
  // The launcher's desktop-service wait, as a successful launch starts it.
  waiter_ = std::thread(&DesktopVLDManager::zdsWaitingThreadProc, vld_);
  context_->skelmWrapperHelper =
      std::make_unique<NativeSkelmWrapperHelper>(skelm_test::InstallLibrary(SKELM_WRAPPER_PATH));
  ASSERT_TRUE(context_->skelmWrapperHelper->initialize());

  // The last event arrives after the phase has ended.
  const std::string late = "Got progress message after Async product installation is done.";
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return Count(40, late) == 1; }, skelm_test::kBoundMs))
      << velmora_test::ReadFile(Record());
  EXPECT_EQ(workflow_->currentState(), WS::INSTALL_PRODUCT);
  EXPECT_EQ(Page(), (std::vector<int>{46, 64}));
  EXPECT_EQ(Count(30, "Async Progress 40"), 1u);
  EXPECT_EQ(Count(30, "Async Progress 60"), 1u);
  // Start, the two progress events and End each restarted the wait; the others did not.
  EXPECT_EQ(Count(30, "inside resetZDSTimer."), 4u);
  EXPECT_GE(Count(30, "inside resetZDSTimer, Timer Reset."), 1u);
  EXPECT_EQ(Count(50, "inside zdsWaitingThreadProc, Async Progress waiting timeout."), 0u);
}

}  // namespace
