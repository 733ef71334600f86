// The elevated child's download states over the package service and CDN stand-ins, with the real
// downloader and description reader in a context of recording fakes: the description, the engine
// package downloaded, verified and loaded, and the engine installing the desktop app from the
// CDN; or, with the engine changed after signing, an error and nothing loaded or installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CdnStandIn.h"
#include "FolderKinds.h"
#include "PdmAssetDownloader.h"
#include "RecordingContextTest.h"
#include "ServiceZvlApplication.h"
#include "TestHelpers.h"
#include "WaitUntil.h"
#include "WorkflowManager.h"
#include "platform/Settings.h"

// The engine runs inside this test program, which is no installer bundle: it asks for the
// program's settings here (the engine's download road documents this function).
extern "C" __attribute__((visibility("default"))) const char* velmora_host_platform_settings() {
  static thread_local std::string text;
  text = platform::SerializeSettings(platform::GetSettings());
  return text.c_str();
}

namespace {

namespace WS = WorkflowState;
constexpr int kBoundMs = 60000;

class DownloadedRoadTest : public velmora_test::RecordingContextTest {
 protected:
  void Start(bool alteredEngine) {
    work_ = std::make_unique<velmora_test::TempDir>("downloaded-road");
    velmora_test::CdnStandIn::Options options;
    options.alteredEngine = alteredEngine;
    cdn_ = std::make_unique<velmora_test::CdnStandIn>(work_->path() + "/stand-in", options);
    std::string error;
    ASSERT_TRUE(cdn_->Start(&error)) << error;
    settings_.Change([this](platform::Settings& s) {
      cdn_->Apply(s);
      s.publisherCertificate = DEMO_PUBLISHER_CERT;
      s.publisherIdentity = "Zorvo Systems Incorporated";
      s.tools["codesign"] = CODESIGN_TOOL_PATH;
    });
    ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::VelmoraUtilities, utilities_));
    ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::ZorvoDesktopCommon, desktopCommon_));
    ASSERT_EQ(0u, utilities_.rfind(velmora_test::TempRoot() + "/", 0)) << utilities_;
    velmora_test::RemoveTree(utilities_);
    velmora_test::RemoveTree(desktopCommon_);

    MakeContext(true);
    ASSERT_TRUE(context_->initialize(0, nullptr));
    context_->isChild = true;
    context_->installMode = 0;
    workflow_->makeAssetDownloader = [] { return std::make_unique<PdmAssetDownloader>(); };
    workflow_->setZvlApplication(std::make_unique<ServiceZvlApplication>());
  }

  void TearDown() override {
    if (workflow_ != nullptr) workflow_->waitForInstallThread();
    RecordingContextTest::TearDown();
    if (cdn_) cdn_->Stop();
    if (!utilities_.empty()) velmora_test::RemoveTree(utilities_);
    if (!desktopCommon_.empty()) velmora_test::RemoveTree(desktopCommon_);
  }

  // One step of the workflow, then until an error alert is up or the state is none of the
  // passing ones.
  int32_t StepUntilPast(std::initializer_list<int32_t> passing) {
    workflow_->workflowStep();
    velmora_test::WaitUntil(
        [&] {
          if (!workflow_->alertText().empty()) return true;
          const int32_t state = workflow_->currentState();
          for (int32_t p : passing)
            if (state == p) return false;
          return true;
        },
        kBoundMs);
    return workflow_->currentState();
  }

  std::string App() const { return utilities_ + "/ZVL/Velmora.app/Contents/MacOS/Velmora"; }

  velmora_test::ScopedSettings settings_;
  std::unique_ptr<velmora_test::TempDir> work_;
  std::unique_ptr<velmora_test::CdnStandIn> cdn_;
  std::string utilities_;
  std::string desktopCommon_;
};

TEST_F(DownloadedRoadTest, EngineFromTheCdnInstallsTheDesktopApp) {
  Start(false);
  workflow_->setCurrentState(WS::DOWNLOAD_ZVL_APPLICATION_XML);
  workflow_->workflowStep();
  ASSERT_EQ(workflow_->currentState(), WS::DOWNLOAD_AND_LOAD_BRENK) << workflow_->alertText();
  const auto queries = cdn_->ServiceRequests();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["path"].asString(), "/core/v1/applications");

  EXPECT_EQ(StepUntilPast({WS::DOWNLOAD_AND_LOAD_BRENK, WS::DOWNLOADING_BRENK}), WS::INSTALL_ZVL)
      << workflow_->alertText();
  EXPECT_TRUE(workflow_->isEngineLoaded());
  EXPECT_EQ(cdn_->CdnRequestsFor("/VLBTX/manifest.xml"), 1u);

  EXPECT_EQ(StepUntilPast({WS::INSTALL_ZVL, WS::INSTALLING_ZVL}), WS::POST_ZVL_INSTALL_ADMIN)
      << workflow_->alertText();
  EXPECT_EQ(workflow_->alertText(), "");
  EXPECT_EQ(velmora_test::ReadFile(App()), velmora_test::ReadFile(VELMORA_APP_PATH));
  EXPECT_TRUE(velmora_test::Exists(utilities_ + "/ZVL/Velmora.app/Contents/Info.plist"));
  EXPECT_TRUE(velmora_test::Exists(desktopCommon_ + "/ElevationManager/Zorvo Installer"));
  EXPECT_TRUE(velmora_test::Exists(desktopCommon_ + "/Core/ZorvoBRENK.dylib.p7s"));
  // Every payload came by its manifest, each archive once.
  for (const char* payload : {"VelmoraCore", "VelmoraResources", "ZorvoInstallHelper",
                              "ZorvoDesktopService", "ZorvoMessaging", "ZorvoSetup"}) {
    const std::string folder = std::string("/Velmora/") + payload;
    EXPECT_EQ(cdn_->CdnRequestsFor(folder + "/manifest.xml"), 1u) << payload;
    EXPECT_GE(cdn_->CdnRequestsFor(folder + "/" + payload + ".zip"), 1u) << payload;
  }
  const std::string record = velmora_test::ReadFile(utilities_ + "/BrenkInstalledPackages.xml");
  EXPECT_NE(record.find("<name>VelmoraCore</name>"), std::string::npos) << record;
}

// The engine's download summary reaches the download events: at the end, the whole download at
// the rate measured; when a payload the CDN no longer has fails it, the download manager's codes
// as the sub-code detail.
TEST_F(DownloadedRoadTest, DownloadEventsCarryTheEnginesMeasurements) {
  const struct {
    const char* name;
    bool missingPayload;
    const char* event;
    size_t summaryAt;  // the summary's place among the call's arguments
  } cases[] = {
      {"downloaded", false, "sendBootstrapDownloadEndEvent", 0},
      {"payload missing", true, "sendBootstrapDownloadFatalErrorEvent", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(false);
    if (c.missingPayload) {
      const std::string rules = work_->path() + "/rules.json";
      ASSERT_TRUE(velmora_test::WriteFile(
          rules, R"({"rules": [{"path": "/Velmora/VelmoraResources/VelmoraResources.zip",)"
                 R"( "mode": "status", "status": 404}]})"));
      const velmora_test::ProgramRun posted = velmora_test::RunProgram(
          "/usr/bin/curl", {"-sS", "--fail", "--cacert", velmora_test::CdnStandIn::CaFile(),
                            "--data-binary", "@" + rules, cdn_->cdnOrigin() + "/__control/script"});
      ASSERT_EQ(posted.status, 0) << posted.output;
    }
    const time_t before = time(nullptr);
    workflow_->setCurrentState(WS::DOWNLOAD_ZVL_APPLICATION_XML);
    workflow_->workflowStep();
    ASSERT_EQ(StepUntilPast({WS::DOWNLOAD_AND_LOAD_BRENK, WS::DOWNLOADING_BRENK}), WS::INSTALL_ZVL)
        << workflow_->alertText();
    StepUntilPast({WS::INSTALL_ZVL, WS::INSTALLING_ZVL});
    const time_t after = time(nullptr);
    workflow_->waitForInstallThread();

    const auto calls = factory_->qtrWrapper->recorder.calls();
    const auto sent = std::find_if(calls.begin(), calls.end(), [&](const seams::RecordedCall& call) {
      return call.name == c.event;
    });
    ASSERT_NE(sent, calls.end());
    ASSERT_GT(sent->args.size(), c.summaryAt);
    // "percent/rate/click time/detail/status"
    std::vector<std::string> parts;
    std::istringstream fields(sent->args[c.summaryAt]);
    for (std::string part; std::getline(fields, part, '/');) parts.push_back(part);
    ASSERT_EQ(parts.size(), 5u) << sent->args[c.summaryAt];
    const long long asked = std::atoll(parts[2].c_str());
    EXPECT_GE(asked, static_cast<long long>(before));
    EXPECT_LE(asked, static_cast<long long>(after));
    if (c.missingPayload) {
      EXPECT_LT(std::atof(parts[0].c_str()), 100.0);
      EXPECT_EQ(parts[3].rfind("P:", 0), 0u) << parts[3];
      EXPECT_EQ(parts[4], "201");
      EXPECT_FALSE(velmora_test::Exists(App()));
    } else {
      EXPECT_EQ(std::atof(parts[0].c_str()), 100.0);
      EXPECT_GT(std::atof(parts[1].c_str()), 0.0);
      EXPECT_EQ(parts[3], "");
      EXPECT_TRUE(velmora_test::Exists(App()));
    }
    // The next case starts from nothing: context, stand-ins and installed folders go.
    TearDown();
    workflow_ = nullptr;
    context_ = nullptr;
  }
}

TEST_F(DownloadedRoadTest, EngineChangedAfterSigningIsNeitherLoadedNorRun) {
  Start(true);
  workflow_->setCurrentState(WS::DOWNLOAD_ZVL_APPLICATION_XML);
  workflow_->workflowStep();
  ASSERT_EQ(workflow_->currentState(), WS::DOWNLOAD_AND_LOAD_BRENK) << workflow_->alertText();

  StepUntilPast({WS::DOWNLOAD_AND_LOAD_BRENK, WS::DOWNLOADING_BRENK});
  EXPECT_NE(workflow_->currentState(), WS::INSTALL_ZVL);
  // The signature check found no valid chain: the engine's own alert.
  EXPECT_EQ(workflow_->alertText().substr(1), "42");
  EXPECT_FALSE(workflow_->isEngineLoaded());
  EXPECT_EQ(cdn_->CdnRequestsFor("/VLBTX/manifest.xml"), 1u);
  EXPECT_FALSE(velmora_test::Exists(utilities_));
  EXPECT_FALSE(velmora_test::Exists(desktopCommon_));
}

}  // namespace
