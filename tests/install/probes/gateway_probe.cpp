// One side of the message gateway in a process of its own, with an application context of
// recording fakes under the test's root.
//
//   gateway_probe <root> <console user> parent <connect ms> <name file>
//       The user's process. Its launcher starts nothing: it makes the channel's name and folder
//       and writes the name to the file; whoever runs the probe starts the child with that name
//       (as root: gateway_probe ... child --pipename=<name>). Once connected it sends a page
//       message, a workflow record, the proxy credentials, progress, a bad version and a good
//       one, waits for the child's request to start log collection and ends.
//   gateway_probe <root> <console user> child --pipename=<name>
//       The elevated child. Once it has the parent's version it sends a page message, a
//       workflow record, progress, a version, the log-collection manifest and the request to
//       start log collection, then waits for the channel to end.
//   gateway_probe <root> <console user> listen --pipename=<name>
//       The elevated child that only listens until the channel ends.
//
// Output, one line each, fields separated by tabs:
//   connected
//   value <name> <text>        what the packets changed
//   call <recorded call> <arguments...>   page and log-collection calls, in order
//   log <level> <message>      the gateway's log lines
// Exit status: 0 done; 2 bad usage; 3 the gateway did not start; 4 a wait ran out.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationContext.h"
#include "ChannelMessageGateway.h"
#include "CommBridge.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "RecordingContextFactory.h"
#include "StringUtils.h"
#include "WorkflowStateRecord.h"
#include "platform/Settings.h"
#include "WaitUntil.h"

namespace {

void Print(const std::string& name, const std::vector<std::string>& fields) {
  std::string line = name;
  for (const auto& field : fields) line += "\t" + field;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool WaitFor(const std::function<bool()>& condition, int boundMs = 30000) {
  return velmora_test::WaitUntil(condition, boundMs);
}

std::string Base64(const std::string& bytes) {
  std::string text;
  StringUtils::utilEncodeDataInBase64(bytes.data(), static_cast<int>(bytes.size()), text, nullptr);
  return text;
}

std::string StatePayload(WorkflowManager& workflow, int32_t errorCode) {
  WorkflowStateRecord record = workflow.stateRecord();
  record.errorCode = errorCode;
  return Base64(EncodeWorkflowState(record));
}

std::string ProgressPayload(int32_t percent) {
  ProgressRecord progress;
  progress.progressPercent = percent;
  return Base64(EncodeProgress(progress));
}

// Starts nothing: the channel as the real launcher makes it, its name for whoever runs us.
class NamingLauncher : public ElevatedChildLauncher {
 public:
  explicit NamingLauncher(std::string nameFile) : nameFile_(std::move(nameFile)) {}
  bool launchElevatedChild(MessageGateway& gateway) override {
    std::string a, b;
    StringUtils::CreateGUIDString(a);
    StringUtils::CreateGUIDString(b);
    const std::string name = a + "/" + b;
    if (quenta::CommBridge::prepareChannelFolder(name) != 0) return false;
    gateway.setPipeName(name);
    // Whole or not at all: written aside, then renamed.
    const std::string part = nameFile_ + ".part";
    FILE* file = std::fopen(part.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fputs(name.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written && std::rename(part.c_str(), nameFile_.c_str()) == 0;
  }
  bool blessHelperTool() override { return false; }

 private:
  std::string nameFile_;
};

void PrintResults(ApplicationContext& context, velmora_test::RecordingContextFactory& fakes,
                  ChannelMessageGateway& gateway, velmora_test::CapturingTarget& capture) {
  WorkflowManager& workflow = *context.workflowManager;
  Print("value", {"zvlVersion", context.zvlVersion});
  Print("value", {"proxyUser", context.proxyUser});
  Print("value", {"proxyRemember", context.proxyRemember ? "true" : "false"});
  Print("value", {"hrvManifestUrl", context.featuresData->hrvManifestUrl});
  Print("value", {"errorCode", std::to_string(workflow.stateRecord().errorCode)});
  Print("value", {"progress", std::to_string(workflow.progressRecord().progressPercent)});
  Print("value", {"sessionId", context.sessionId});
  Print("value", {"failureReason", gateway.failureReason()});
  Print("value", {"state", std::to_string(gateway.isOtherProcessActive.load())});
  if (fakes.viewMediator != nullptr)
    for (const auto& call : fakes.viewMediator->recorder.calls())
      Print("call", [&] {
        std::vector<std::string> fields = {call.name};
        fields.insert(fields.end(), call.args.begin(), call.args.end());
        return fields;
      }());
  if (auto* hrv = dynamic_cast<RecordingHrvWorkflowHandler*>(context.hrvWorkflowHandler.get()))
    for (const auto& call : hrv->recorder.calls()) Print("call", {call.name, call.args.at(0)});
  for (const auto& line : capture.Lines())
    if (line.tag == "MessageGateway") Print("log", {std::to_string(line.level), line.message});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: gateway_probe <root> <console user> parent|child|listen ...\n");
    return 2;
  }
  const std::string role = argv[3];
  std::string pipeName;
  std::string nameFile;
  uint32_t connectMs = 60000;
  if (role == "parent" && argc == 6) {
    connectMs = static_cast<uint32_t>(std::stoul(argv[4]));
    nameFile = argv[5];
  } else if ((role == "child" || role == "listen") && argc == 5 &&
             std::string(argv[4]).rfind("--pipename=", 0) == 0) {
    pipeName = std::string(argv[4]).substr(11);
  } else {
    std::fprintf(stderr, "usage: gateway_probe <root> <console user> parent|child|listen ...\n");
    return 2;
  }
  const bool child = role != "parent";

  platform::Settings settings;
  settings.root = argv[1];
  settings.consoleUser = argv[2];
  platform::InstallSettings(settings);

  velmora_test::CapturingTarget capture("YRTB_Logs");
  quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture);

  velmora_test::RecordingContextFactory* fakes = velmora_test::ConfigureRecordingContext(geteuid() == 0);
  ApplicationContext* context = ApplicationContext::getInstance();
  context->isChild = child;
  context->sessionId = child ? "" : "session-from-parent";
  context->viewMediator = fakes->createViewMediatorSilent();
  ChannelMessageGateway::Timeouts timeouts;
  timeouts.connectMs = connectMs;
  auto owned = std::make_unique<ChannelMessageGateway>(
      *context, child ? nullptr : std::make_unique<NamingLauncher>(nameFile), timeouts);
  ChannelMessageGateway& gateway = *owned;
  context->messageGateway = std::move(owned);
  WorkflowManager& workflow = *context->workflowManager;

  int status = 0;
  if (!gateway.InitMessageGateway({{"pipename", pipeName}})) {
    status = 3;
  } else if (!WaitFor(
                 [&] {
                   return gateway.isOtherProcessActive == MessageGateway::kConnected ||
                          !gateway.failureReason().empty();
                 },
                 static_cast<int>(connectMs) + 5000) ||
             gateway.isOtherProcessActive != MessageGateway::kConnected) {
    status = 4;
  } else {
    Print("connected", {});
    if (role == "parent") {
      gateway.sendMessageToOtherViewMediator("retryClicked", "{}", true);
      gateway.sendPacket(ChannelMessageGateway::kWorkflowState, StatePayload(workflow, 1111));
      context->proxyUser = "proxy-user";
      context->proxyPassword = "proxy-secret";
      context->proxyRemember = true;
      gateway.sendProxyData();
      gateway.sendPacket(ChannelMessageGateway::kProgress, ProgressPayload(55));
      gateway.sendPacket(ChannelMessageGateway::kZvlVersion, "5.x");
      gateway.sendZvlVersion("5.6.7");
      if (!WaitFor([&] {
            return context->hrvWorkflowHandler != nullptr &&
                   dynamic_cast<RecordingHrvWorkflowHandler&>(*context->hrvWorkflowHandler)
                           .recorder.count("startHrvWorkflow") > 0;
          }))
        status = 4;
    } else if (role == "child") {
      if (!WaitFor([&] { return context->zvlVersion == "5.6.7"; })) status = 4;
      gateway.sendMessageToOtherViewMediator("showMainScreen", "{}", false);
      gateway.sendPacket(ChannelMessageGateway::kWorkflowState, StatePayload(workflow, 2222));
      gateway.sendPacket(ChannelMessageGateway::kProgress, ProgressPayload(66));
      gateway.sendZvlVersion("2.0");
      gateway.sendFeaturesData("https://cdn.example/hrv.xml");
      workflow.setHrvErrorCode("42");
      gateway.startHrvWorkflow();
      gateway.waitForIPCChannelToTerminate();
    } else {
      gateway.waitForIPCChannelToTerminate();
    }
  }
  // The parent's values are read before its context (and so its channel) goes; the child's
  // after its channel ended.
  gateway.shutDown();
  PrintResults(*context, *fakes, gateway, capture);
  ApplicationContext::destroyInstance();
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture);
  return status;
}
