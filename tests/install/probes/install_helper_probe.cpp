// One side of the Install Helper handshake in a process of its own, under the settings of the
// bundle it lies in (Contents/MacOS of an Install.app).
//
//   install_helper_probe <report file> launch <pipe name>
//       The elevated child: finds and starts the Install Helper, greets it and hands it on to the
//       pipe name.
//   install_helper_probe <report file> greet <stop file>
//       The user's process: makes a channel name, reports it, waits for the Install Helper there
//       and greets it; keeps the channel open until the stop file exists (at most a minute).
//
// Report lines, tab-separated: "name <pipe name>", "log <level> <message>", "result <0|1>".
// Exit status: 0 done; 2 bad usage.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "LogCallback.h"
#include "LogCapture.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "PipeInstallHelperInterface.h"
#include "WaitUntil.h"

namespace {

constexpr uint32_t kConnectMs = 60000;
constexpr uint32_t kReadMs = 3000;

class Report {
 public:
  explicit Report(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}
  ~Report() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void Line(const std::string& text) {
    if (file_ == nullptr) return;
    std::fprintf(file_, "%s\n", text.c_str());
    std::fflush(file_);
  }
  void Logs(const velmora_test::CapturingTarget& capture) {
    for (const velmora_test::LogLine& line : capture.Lines())
      if (line.tag == "InstallHelperInterface")
        Line("log\t" + std::to_string(line.level) + "\t" + line.message);
  }

 private:
  FILE* file_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  Report report(argv[1]);
  const std::string mode = argv[2];
  velmora_test::CapturingTarget capture("install-helper-probe-log");
  quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture);
  quenta::Logger logger("install-helper-probe-log");
  quenta::SetProgramLogger(&logger);
  PipeInstallHelperInterface helper(kConnectMs, kReadMs, kReadMs);
  if (mode == "launch") {
    const bool launched = helper.launchInstallHelper(argv[3]);
    report.Logs(capture);
    report.Line(std::string("result\t") + (launched ? "1" : "0"));
    return 0;
  }
  if (mode != "greet") return 2;
  std::string name;
  if (!PipeInstallHelperInterface::makePipeName(name)) {
    report.Line("result\t0");
    return 0;
  }
  report.Line("name\t" + name);
  const bool greeted = helper.performHandshake(name);
  report.Logs(capture);
  report.Line(std::string("result\t") + (greeted ? "1" : "0"));
  const std::string stop = argv[3];
  if (greeted) {
    velmora_test::WaitUntil(
        [&] {
          struct stat info;
          return stat(stop.c_str(), &info) == 0;
        },
        60000, 20);
  }
  return 0;
}
