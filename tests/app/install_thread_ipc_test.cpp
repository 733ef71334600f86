// The terminating state and the install thread: the installer locks stay held until the engine
// has returned. The engine is a signed stand-in that stays in its workflow until released,
// loaded the way the installer loads the engine of an ESD; the locks are the real machine-wide
// ones, so these tests run one at a time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ApplicationContext.h"
#include "InstallerLocks.h"
#include "RecordingContextTest.h"
#include "SystemLevelMutex.h"
#include "TestHelpers.h"
#include "TestPki.h"
#include "WorkflowManager.h"
#include "WaitUntil.h"

namespace {

namespace WS = WorkflowState;
using velmora_test::Exists;

const char kPublisher[] = "Zorvo Systems Incorporated";

const velmora_test::TestPki& TestPki() { return velmora_test::PublisherPki(); }

bool InstallerLockIsFree() {
  QuentaUtils::SystemLevelMutex probe(InstallerLocks::kInstallerLockId);
  return probe.TryLock();
}

// Waits (bounded) until the check holds.
bool Eventually(const std::function<bool()>& check) {
  return velmora_test::WaitUntil(check, 60000);
}

class InstallThreadTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    settings_.Change([](platform::Settings& s) {
      s.publisherCertificate = TestPki().Get("root").certPath;
      s.publisherIdentity = kPublisher;
      s.tools["codesign"] = CODESIGN_TOOL_PATH;
    });
    // An ESD: the engine beside the bundle, signed by the publisher.
    velmora_test::MakeFolders(esd_.path() + "/resources");
    const std::string engine = esd_.path() + "/resources/ZorvoBRENK.dylib";
    ASSERT_TRUE(velmora_test::CopyFile(BLOCKING_ENGINE_PATH, engine, 0755));
    std::string output;
    ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, TestPki().Get("publisher"), engine,
                                           &output))
        << output;
    MakeContext(true, esd_.path() + "/Install.app");
    context_->isSilent = true;
    context_->installMode = 1;
    workflow_->terminateDelayMs = 0;
  }

  void TearDown() override {
    // Whatever happened, the engine is let go before the context goes.
    velmora_test::WriteFile(signals_.path() + "/release", "");
    if (terminate_.valid()) terminate_.wait();
    RecordingContextTest::TearDown();
  }

  velmora_test::ScopedSettings settings_;
  velmora_test::TempDir esd_{"install-thread-esd"};
  velmora_test::TempDir signals_{"install-thread-signals"};
  std::future<void> terminate_;
};

TEST_F(InstallThreadTest, LocksStayHeldUntilTheEngineHasReturned) {
  ASSERT_TRUE(workflow_->acquireInstallerLocks());
  ASSERT_TRUE(workflow_->downloadAndLoadBrenk());
  ASSERT_TRUE(workflow_->isEngineLoaded());
  workflow_->zvlApplication().applicationXml = signals_.path();
  workflow_->setCurrentState(WS::INSTALL_ZVL);
  workflow_->workflowStep();
  ASSERT_TRUE(Eventually([&] { return Exists(signals_.path() + "/entered"); }));

  // The run ends while the engine is still in its workflow.
  workflow_->setCurrentState(WS::TERMINATE_BTX);
  terminate_ = std::async(std::launch::async, [this] { workflow_->workflowStep(); });
  ASSERT_TRUE(Eventually([&] {
    return capture_.Logged(30, "Waiting for the install thread to return from the engine");
  }));
  EXPECT_FALSE(Exists(signals_.path() + "/returning"));
  EXPECT_FALSE(InstallerLockIsFree());
  EXPECT_FALSE(context_->isShuttingDown);

  ASSERT_TRUE(velmora_test::WriteFile(signals_.path() + "/release", ""));
  ASSERT_TRUE(Eventually([&] {
    return terminate_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_TRUE(Exists(signals_.path() + "/returning"));
  EXPECT_TRUE(context_->isShuttingDown);
  EXPECT_TRUE(InstallerLockIsFree());
}

}  // namespace
