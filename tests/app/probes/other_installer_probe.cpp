// A second installer in a process of its own, for the channel tests: makes an application
// context of recording fakes under the test's root, connects to the installer listening on the
// channel and prints what came of it.
//
//   other_installer_probe <root> <console user or ""> <channel name> <sapCode>
//
// Output, one line each, fields separated by tabs:
//   open <result of the last open attempt>
//   waited <ms from the start until the handler was done>
//   state <workflow state> / uiaction <ui action> / errortext <text> / alert <alert text>
//   <recorded call> <arguments...>   every analytics event and page call, in order
// Exit status: 0 done; 2 bad usage; 3 the handler was still busy after a minute.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationContext.h"
#include "OtherInstallerHandler.h"
#include "RecordingContextFactory.h"
#include "platform/Settings.h"

namespace {

// How often the handler is looked at: the measured wait is at most this much too long.
constexpr int kPollMs = 5;

void Print(const std::string& name, const std::vector<std::string>& fields) {
  std::string line = name;
  for (const auto& field : fields) line += "\t" + field;
  std::printf("%s\n", line.c_str());
}

void PrintCalls(const seams::CallRecorder& recorder) {
  for (const auto& call : recorder.calls()) Print(call.name, call.args);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: other_installer_probe <root> <console user> <channel> <sapCode>\n");
    return 2;
  }
  platform::Settings settings;
  settings.root = argv[1];
  settings.consoleUser = argv[2];
  platform::InstallSettings(settings);

  velmora_test::RecordingContextFactory* fakes = velmora_test::ConfigureRecordingContext(false);
  ApplicationContext* context = ApplicationContext::getInstance();
  context->configXml.setValue("sapCode", argv[4]);
  context->initialize(0, nullptr);

  int status = 0;
  {
    OtherInstallerHandler handler;
    handler.setChannelName(argv[3]);
    const auto started = std::chrono::steady_clock::now();
    handler.start(OtherInstallerHandler::kClient);
    const auto deadline = started + std::chrono::minutes(1);
    while (handler.isReaderActive() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (handler.isReaderActive()) status = 3;
    Print("open", {std::to_string(handler.lastOpenResult())});
    Print("waited", {std::to_string(waited.count())});
  }

  WorkflowManager* workflow = context->workflowManager.get();
  Print("state", {std::to_string(workflow->currentState())});
  Print("uiaction", {std::to_string(workflow->currentUIAction())});
  Print("errortext", {workflow->errorText()});
  Print("alert", {workflow->alertText()});
  if (fakes->ingestWrapper != nullptr) PrintCalls(fakes->ingestWrapper->recorder);
  if (fakes->viewMediator != nullptr) PrintCalls(fakes->viewMediator->recorder);
  std::fflush(stdout);

  ApplicationContext::destroyInstance();
  return status;
}
