// Server faults through the manager's API that take long by nature: connections that die one
// by one until the engine gives up on the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileDownloadManager.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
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
  velmora_test::CapturingTarget engineLog("Varro");
  ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &engineLog));
  const Outcome outcome = Run(ByText(pdm::kPdmPackageByText), 120000);
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &engineLog);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status.code, -45) << outcome.status.message;
  EXPECT_TRUE(outcome.status.retryable);
  EXPECT_EQ(outcome.progress.state, pdm::kPdmPausedOnError);
  // Counted where the engine decides: on a loaded machine a connection can be given up before
  // the server's thread has even taken it, so the server's record may hold fewer.
  size_t cancelled = 0;
  for (const std::string& message : engineLog.Messages())
    if (message.find("seems to be hanged") != std::string::npos) ++cancelled;
  EXPECT_GT(cancelled, 100u);
  EXPECT_FALSE(Gets(kAsset).empty());
  ExpectPartialKept();

  ReplaceRules("[]");
  const Outcome again = Run(ByText(pdm::kPdmPackageByText));
  ASSERT_TRUE(again.finished);
  EXPECT_EQ(again.status.code, 0) << again.status.message;
  ExpectExactTree({"pkg.zip", "validation.xml"});
}

}  // namespace
}  // namespace fault_test
