// Quitting with consent to collect the logs, over the package service and CDN stand-ins: the
// description names the log-collection tool's package, the quit starts the collection, the
// real tool is downloaded, its signer checked and it runs as the console user; its archive is
// named in the analytics report and the token file is gone. The context's other managers are
// recording fakes; the message gateway's part (handing the tool's address and the start on) is
// done here as the real gateway of the user's process does it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "CdnStandIn.h"
#include "DesktopHrvWorkflowHandler.h"
#include "FeaturesData.h"
#include "FolderKinds.h"
#include "PdmAssetDownloader.h"
#include "RecordingContextTest.h"
#include "ServiceZvlApplication.h"
#include "TestHelpers.h"
#include "TestRoot.h"
#include "UserProfile.h"
#include "WaitUntil.h"
#include "WorkflowManager.h"
#include "platform/Settings.h"
#include "platform/Users.h"

namespace {

namespace WS = WorkflowState;
constexpr int kBoundMs = 60000;
const char kToken[] = "token-of-the-signed-in-user";
// The quit confirmation's own error code.
const char kQuitCode[] = "715";

class LogCollectionRoadTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    user_ = velmora_test::TestUser(velmora_test::ConsoleUserName());
    if (getuid() != 0 || !user_) GTEST_SKIP() << "needs root and the velmora-user account";
    cdn_ = std::make_unique<velmora_test::CdnStandIn>(work_.path() + "/stand-in");
    std::string error;
    ASSERT_TRUE(cdn_->Start(&error)) << error;
    settings_.Change([this](platform::Settings& s) {
      cdn_->Apply(s);
      s.publisherCertificate = DEMO_PUBLISHER_CERT;
      s.tools["codesign"] = CODESIGN_TOOL_PATH;
    });
    ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::UserLogs, logs_));
    ASSERT_EQ(0u, logs_.rfind(velmora_test::TempRoot() + "/", 0)) << logs_;
    velmora_test::RemoveTree(logs_ + "/HRV");
  }

  // One process of the run: the elevated child, or the user's process that shows the page.
  void MakeProcess(bool child) {
    if (context_ != nullptr) ApplicationContext::destroyInstance();
    MakeContext(child);
    ASSERT_TRUE(context_->initialize(0, nullptr));
    context_->isChild = child;
    context_->installMode = 0;
    context_->userProfile->accessToken = kToken;
    if (!child) context_->hrvWorkflowHandler = std::make_unique<DesktopHrvWorkflowHandler>();
    workflow_->makeAssetDownloader = [] { return std::make_unique<PdmAssetDownloader>(); };
    workflow_->setZvlApplication(std::make_unique<ServiceZvlApplication>());
    // The feature service switched the collection on for the quit confirmation's code.
    ASSERT_TRUE(context_->featuresData->checkFeatureList(
        "<feature-response><feature-entry id=\"com.zorvo.vli.fg.feature.enableHrv\" "
        "state=\"ENABLED\"><data><![CDATA[{\"errorCodeList\":\"" +
        std::string(kQuitCode) + "\"}]]></data></feature-entry></feature-response>"));
  }

  void TearDown() override {
    if (context_ != nullptr && context_->hrvWorkflowHandler) context_->hrvWorkflowHandler->shutDown();
    RecordingContextTest::TearDown();
    if (cdn_) cdn_->Stop();
  }

  // The analytics event of the collection once it came.
  std::optional<seams::RecordedCall> AwaitReport() {
    std::optional<seams::RecordedCall> found;
    velmora_test::WaitUntil(
        [&] {
          for (const auto& call : factory_->ingestWrapper->recorder.calls())
            if (call.name == "sendEvent" && call.args.at(1) == "Log Collection" &&
                call.args.at(3) == "log")
              found = call;
          return found.has_value();
        },
        kBoundMs, 50);
    return found;
  }

  std::string Logged() const {
    std::string text;
    for (const std::string& message : capture_.Messages()) text += "\n" + message;
    return text;
  }

  velmora_test::TempDir work_{"log-collection-road"};
  velmora_test::ScopedSettings settings_;
  std::unique_ptr<velmora_test::CdnStandIn> cdn_;
  std::optional<platform::UserInfo> user_;
  std::string logs_;
};

TEST_F(LogCollectionRoadTest, QuitWithConsentRunsTheDownloadedToolAsTheConsoleUser) {
  // The child asks for the description with the tool's package and passes its manifest on.
  ASSERT_NO_FATAL_FAILURE(MakeProcess(true));
  workflow_->setCurrentState(WS::DOWNLOAD_ZVL_APPLICATION_XML);
  workflow_->workflowStep();
  ASSERT_EQ(workflow_->currentState(), WS::DOWNLOAD_AND_LOAD_BRENK) << workflow_->alertText() << Logged();
  const auto queries = cdn_->ServiceRequests();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_NE(queries[0]["query"].asString().find("name=VLHRV"), std::string::npos)
      << queries[0].toStyledString();
  RecordingMessageGateway* gateway = factory_->messageGateway;
  ASSERT_EQ(gateway->recorder.count("sendFeaturesData"), 1u);
  std::string manifest;
  for (const auto& call : gateway->recorder.calls())
    if (call.name == "sendFeaturesData") manifest = call.args.at(0);
  EXPECT_EQ(manifest, cdn_->cdnOrigin() + "/VLHRV/manifest.xml");

  // The user's process receives it; there "Yes" on the quit confirmation with the consent box
  // checked starts the collection.
  ASSERT_NO_FATAL_FAILURE(MakeProcess(false));
  context_->featuresData->hrvManifestUrl = manifest;
  ASSERT_TRUE(context_->featuresData->isHrvErrorCode(kQuitCode));
  gateway = factory_->messageGateway;
  workflow_->setHrvErrorCode(kQuitCode);
  workflow_->setCurrentUIAction(UIAction::kQuitWithLogCollection);
  workflow_->workflowStep();
  ASSERT_EQ(gateway->recorder.count("startHrvWorkflow"), 1u);
  auto* handler = static_cast<DesktopHrvWorkflowHandler*>(context_->hrvWorkflowHandler.get());
  handler->startHrvWorkflow(workflow_->hrvErrorCode());
  EXPECT_TRUE(workflow_->isCollectingLogs);

  const std::optional<seams::RecordedCall> report = AwaitReport();
  ASSERT_TRUE(report) << "no report of the collection";
  handler->shutDown();
  const std::string params = report->args.at(5);
  EXPECT_EQ(report->args.at(2), "success") << params;
  EXPECT_NE(params.find(std::string("event.error_code=") + kQuitCode), std::string::npos) << params;

  // The tool's archive, named after the pid it was started with, lies in the user's log folder,
  // the user's own; the report names it.
  const std::string name = report->args.at(4);
  ASSERT_EQ(name.rfind("ZorvoLogs_", 0), 0u) << name;
  const std::string archive = logs_ + "/HRV/HRV_" + handler->toolProcessId() + "_" + name;
  struct stat info {};
  ASSERT_EQ(lstat(archive.c_str(), &info), 0) << archive;
  EXPECT_EQ(info.st_uid, user_->uid);
  EXPECT_GT(info.st_size, 0);

  // Downloaded once from the CDN into a folder of the user's alone; the token file is gone.
  EXPECT_EQ(cdn_->CdnRequestsFor("/VLHRV/manifest.xml"), 1u);
  EXPECT_EQ(cdn_->CdnRequestsFor("/VLHRV/VLHRV.zip"), 1u);
  const std::string folder = handler->workingFolder();
  ASSERT_EQ(lstat(folder.c_str(), &info), 0) << folder;
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, user_->uid);
  EXPECT_TRUE(velmora_test::Exists(folder + "/" + DesktopHrvWorkflowHandler::kToolRelativePath));
  EXPECT_TRUE(velmora_test::Exists(folder + "/" + DesktopHrvWorkflowHandler::kConfigFileName));
  EXPECT_FALSE(velmora_test::Exists(folder + "/" + DesktopHrvWorkflowHandler::kTokenFileName));
  for (const std::string& message : capture_.Messages())
    EXPECT_EQ(message.find(kToken), std::string::npos) << message;
}

}  // namespace
