// Server faults through the manager's API that take long by nature: connections that die one
// by one until the engine gives up on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FileDownloadManager.h"
#include "ServerFaultSupport.h"

namespace fault_test {
namespace {

constexpr char kAsset[] = "/pkg/pkg.zip";

class ServerFaultsSlowTest : public ServerFaultTest {};

// Connections that never send a byte: past a hundred of them the download pauses, the user may
// try again, and the next run completes.
TEST_F(ServerFaultsSlowTest, MoreThanAHundredDeadConnectionsPause) {
  dle::EngineTimings timings;
  timings.watchdogSilenceMs = 200;
  dle::SetEngineTimingsForTests(timings);
  ServeDefaultPackage();
  // The HEAD and the range probe are answered; every segment's request then stalls.
  StartServer(R"([{"path": "/pkg/pkg.zip", "from": 3, "mode": "stall", "after": 0}])");
  const Outcome outcome = Run(ByText(pdm::kPdmPackageByText), 120000);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status.code, -45) << outcome.status.message;
  EXPECT_TRUE(outcome.status.retryable);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmPausedOnError);
  // A stalled answer enters the server's record once its thread sees the connection gone,
  // which takes a while on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Gets(kAsset).size() <= 100u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(Gets(kAsset).size(), 100u);
  ExpectPartialKept();

  ReplaceRules("[]");
  const Outcome again = Run(ByText(pdm::kPdmPackageByText));
  ASSERT_TRUE(again.finished);
  EXPECT_EQ(again.status.code, 0) << again.status.message;
  ExpectExactTree({"pkg.zip", "validation.xml"});
}

}  // namespace
}  // namespace fault_test
