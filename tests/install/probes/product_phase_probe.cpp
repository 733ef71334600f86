// The product phase of an in-app install in a user's process of its own: a context of recording
// fakes with the real desktop launcher, messaging and product-install manager, driven by the
// workflow from LAUNCH_ZDS until it launches the desktop app or reports the connection error.
// An alert of the product phase (an error or a confirmation) is answered with the retry action,
// as the page's button would.
//
//   product_phase_probe <root> <console user> <publisher certificate> <codesign tool>
//                       <messaging library> <work folder> <ack round ms> <output file>
//
// The output file gets one JSON object:
//   {"reached":true,"final":"TERMINATE_BTX","handled":["LAUNCH_ZDS",…],"clicks":1,
//    "view":["showErrorAlert|key|…",…],"logs":["40|Inside …",…]}
// Exit status: 0 done; 2 bad usage; 4 the phase did not end in time.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "ApplicationContext.h"
#include "DesktopProductInstallManager.h"
#include "DesktopVLDManager.h"
#include "HelperTool.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "NativeSkelmWrapperHelper.h"
#include "RecordingContextFactory.h"
#include "WorkflowManager.h"
#include "WorkflowStateRecord.h"
#include "WaitUntil.h"
#include "WorkflowTypes.h"
#include "platform/JsonText.h"
#include "platform/Settings.h"

namespace {

namespace WS = WorkflowState;
constexpr int kPhaseBoundMs = 60000;
constexpr char kHandledPrefix[] = "Performing operations for state: ";

// Keeps the product-information folders in the work folder instead of "/tmp".
class WorkFolderManager : public DesktopVLDManager {
 public:
  WorkFolderManager(std::string folder) : DesktopVLDManager(60000, 15000), folder_(std::move(folder)) {}

 protected:
  std::string productInfoBaseFolder() override { return folder_; }

 private:
  std::string folder_;
};

bool ProductState(int32_t state) {
  return state == WS::INSTALLING_ASYNC_PRODUCT || state == WS::INSTALL_PRODUCT ||
         state == WS::INSTALLING_PRODUCT;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: product_phase_probe <root> <user> <certificate> <codesign> <library> "
                 "<work folder> <ack round ms> <output>\n");
    return 2;
  }
  platform::Settings settings;
  settings.root = argv[1];
  settings.consoleUser = argv[2];
  settings.publisherCertificate = argv[3];
  settings.publisherIdentity = "Zorvo Systems Incorporated";
  settings.tools["codesign"] = argv[4];
  platform::InstallSettings(settings);
  const std::string library = argv[5];
  const std::string work = argv[6];
  const int32_t ackRoundMs = static_cast<int32_t>(std::stol(argv[7]));
  const std::string output = argv[8];

  velmora_test::CapturingTarget capture("YRTB_Logs");
  quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture);

  velmora_test::RecordingContextFactory* fakes = velmora_test::ConfigureRecordingContext(false);
  ApplicationContext* context = ApplicationContext::getInstance();
  context->configXml.setValue("sapCode", "PHSP");
  context->configXml.setValue("version", "26.1");
  context->configXml.setValue("productName", "Pixel Studio");
  context->configXml.setValue("isInAppInstaller", "true");
  context->initialize(0, nullptr);
  WorkflowManager& workflow = *context->workflowManager;
  workflow.installHelper = std::make_unique<RecordingInstallHelperInterface>();
  context->skelmWrapperHelper = std::make_unique<NativeSkelmWrapperHelper>(library);
  context->vldManager = std::make_unique<WorkFolderManager>(work);
  context->productInstallManager = std::make_unique<DesktopProductInstallManager>(
      ackRoundMs, DesktopProductInstallManager::kDefaultAckResends,
      DesktopProductInstallManager::kDefaultResponseRoundMs);

  Json::Value result;
  result["clicks"] = 0;
  workflow.setCurrentState(WS::LAUNCH_ZDS);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPhaseBoundMs);
  bool reached = false;
  while (std::chrono::steady_clock::now() < end) {
    const int32_t state = workflow.currentState();
    if (state == WS::TERMINATE_BTX || state == WS::PRODUCT_INSTALL_ERROR) {
      reached = true;
      break;
    }
    if (ProductState(state) && workflow.currentUIAction() == UIAction::kWaitingForUser) {
      workflow.setCurrentUIAction(UIAction::kRetry);
      result["clicks"] = result["clicks"].asInt() + 1;
    }
    workflow.workflowStep();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The connection error is set before its alert goes up, and the wait for the user before the
  // page is asked to show it: the alert is part of the result, so wait for the page's call.
  if (workflow.currentState() == WS::PRODUCT_INSTALL_ERROR)
    velmora_test::WaitUntil(
        [&] { return fakes->viewMediator->recorder.count("showErrorAlert") > 0; }, 10000);
  result["reached"] = reached;
  result["final"] = WorkflowStateName(workflow.currentState());
  result["view"] = Json::Value(Json::arrayValue);
  for (const auto& call : fakes->viewMediator->recorder.calls()) {
    std::string text = call.name;
    for (const std::string& arg : call.args) text += "|" + arg;
    result["view"].append(text);
  }
  ApplicationContext::destroyInstance();
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture);

  result["handled"] = Json::Value(Json::arrayValue);
  result["logs"] = Json::Value(Json::arrayValue);
  for (const auto& line : capture.Lines()) {
    if (line.message.compare(0, sizeof kHandledPrefix - 1, kHandledPrefix) == 0)
      result["handled"].append(line.message.substr(sizeof kHandledPrefix - 1));
    result["logs"].append(std::to_string(line.level) + "|" + line.message);
  }
  FILE* file = std::fopen(output.c_str(), "w");
  if (file != nullptr) {
    std::fputs(platform::CompactJson(result).c_str(), file);
    std::fclose(file);
  }
  return reached ? 0 : 4;
}
