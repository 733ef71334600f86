// pdm-get: downloads one package (or one file) with the package download manager.
//
//   pdm-get [--settings FILE] [--kind 0|1|2|3] [--file-name NAME] [--head-url URL]
//           [--no-signature] [--single-stream] [--cobalto] [--new-adaptive] [--no-adaptive]
//           [--threads N] [--verbose] SOURCE DEST
//
// SOURCE is the manifest's URL (kind 0, the default) or the file's URL (kind 1), or a manifest
// file whose text is handed over (kinds 2 and 3; at most pdm::kMaxManifestBytes, 64 MiB, like a
// downloaded one). DEST is the folder the package is unpacked
// into (kinds 0, 2, 3) or the file is downloaded into (kind 1). --settings installs that
// platform settings file first; without it the folder "pdm-root" in the working folder stands
// for the system's root. Prints "progress <percent> <state>" for every progress notification and
// last "status <code> <retryable> <message>". Exit status 0 when the workflow completed without
// error, 1 otherwise, 2 for bad arguments, 130 when cancelled by SIGINT or SIGTERM. Warnings and
// errors of the manager go to standard error (every line with --verbose). --threads asks the
// engine for that many connections (1 to 15, 12 by default; with --new-adaptive 1 to 50, 40 by
// default). --cobalto, --new-adaptive and --no-adaptive choose among the engine's read and
// connection-count behaviours; without them the engine keeps its defaults, as the installer does.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "FileOperations.h"
#include "LogTargetBase.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "ManifestParser.h"
#include "PDM.h"
#include "PdmLoggerHolder.h"
#include "ToolSettings.h"
#include "platform/Settings.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr int kCancelled = 130;
constexpr const char* kLoggerName = "pdm-get";

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

constexpr const char* kUsageText =
    "usage: pdm-get [OPTION]... SOURCE DEST\n"
    "Downloads a package (or a file) with the package download manager into DEST.\n"
    "  --kind 0|1|2|3    SOURCE is the manifest's URL (0, default), the file's URL\n"
    "                    (1), a manifest file (2), or a manifest file unpacked while\n"
    "                    it downloads (3); a manifest of more than 64 MiB is refused\n"
    "  --settings FILE   the platform settings (default: ./pdm-root is the root)\n"
    "  --file-name NAME  the downloaded file's name (default: from the URL)\n"
    "  --head-url URL    make the HEAD requests for URL's path instead\n"
    "  --no-signature    skip the check of the file's signature (FILE.p7s)\n"
    "  --single-stream   one connection, without asking for the size first\n"
    "  --cobalto         read each segment whole before writing it, no pauses\n"
    "                    between reads\n"
    "  --new-adaptive    the connection count's faster schedule (three steps a\n"
    "                    second) and up to 50 connections\n"
    "  --no-adaptive     every connection from the start, their count kept\n"
    "  --threads N       connections, 1 to 15, or to 50 with --new-adaptive\n"
    "                    (default 12, or 40 with --new-adaptive)\n"
    "  --verbose         every line of the manager on standard error, not only\n"
    "                    warnings and errors\n"
    "  --help            print this help and exit\n"
    "Prints \"progress PERCENT STATE\" lines and last \"status CODE RETRYABLE MESSAGE\".\n"
    "Exit status: 0 complete, 1 failed, 2 usage error, 130 stopped by SIGINT or\n"
    "SIGTERM.\n";

int Usage(const std::string& reason) {
  std::fprintf(stderr, "pdm-get: %s\n%s", reason.c_str(), kUsageText);
  return kUsage;
}

// The manager's lines on standard error.
class StderrTarget : public quenta::LogTargetBase {
 public:
  explicit StderrTarget(int level) {
    SetName(kLoggerName);
    level_ = level;
  }
  bool OpenFile(std::ofstream&) override { return true; }
  bool Open() override { return true; }
  bool Close() override { return true; }
  bool Log(int level, const char*, const char*, const char* tag, const char*, const char*,
           const char*, const char* format, va_list args, int64_t, bool) override
      __attribute__((format(printf, 9, 0))) {
    if (level < level_) return true;
    std::lock_guard<std::mutex> hold(lock_);
    const char* name = level >= 50 ? "ERROR" : level >= 40 ? "WARN" : level >= 30 ? "INFO" : "TRACE";
    std::fprintf(stderr, "pdm-get: %s %s%s", name, tag != nullptr ? tag : "",
                 tag != nullptr && *tag != '\0' ? ": " : "");
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    return true;
  }
  bool WriteHeader(int, const char*, const char*, const char*, const char*,
                   const quenta::LogHeader*, bool) override {
    return true;
  }

 private:
  std::mutex lock_;
};

class Printer : public zorvo::PackageDownloadManager::IPdmIntercept {
 public:
  int32_t notify(int32_t* kind, void* data, uint64_t size) override {
    if (kind == nullptr || data == nullptr) return 0;
    if (*kind == 0 && size >= sizeof(pdm::PdmProgress)) {
      const auto* progress = static_cast<const pdm::PdmProgress*>(data);
      std::printf("progress %d %d\n", progress->percent, progress->state);
      std::fflush(stdout);
    }
    return 0;
  }
};

bool Finished(int32_t state, int32_t kind) {
  if (state == pdm::kPdmPausedOnError || state == pdm::kPdmFatal) return true;
  if (kind == pdm::kPdmPackageOverlapped)
    return state == pdm::kPdmExtracted || state == pdm::kPdmExtractionFailed;
  return state == pdm::kPdmCompleted;
}

}  // namespace

int main(int argc, char** argv) {
  pdm::PdmInitData data;
  data.kind = pdm::kPdmPackageByUrl;
  std::string settingsFile;
  bool verbose = false;
  std::string positional[2];
  int positionals = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (argument == "--help") {
      std::fputs(kUsageText, stdout);
      return 0;
    } else if (argument == "--settings") {
      if (!value(&settingsFile) || settingsFile.empty()) return Usage("--settings needs a file");
    } else if (argument == "--kind") {
      if (!value(&text) || text.size() != 1 || text[0] < '0' || text[0] > '3')
        return Usage("--kind needs 0, 1, 2 or 3");
      data.kind = text[0] - '0';
    } else if (argument == "--file-name") {
      if (!value(&data.fileName) || data.fileName.empty())
        return Usage("--file-name needs a name");
    } else if (argument == "--head-url") {
      if (!value(&data.headUrl) || data.headUrl.empty()) return Usage("--head-url needs a URL");
    } else if (argument == "--no-signature") {
      data.validateSignature = false;
    } else if (argument == "--single-stream") {
      data.preference.isSingleStreamFileDownload = true;
    } else if (argument == "--cobalto") {
      data.preference.CobaltoDownload = true;
    } else if (argument == "--new-adaptive") {
      data.preference.useNewAdaptiveAlgorithm = true;
    } else if (argument == "--no-adaptive") {
      data.adaptiveConnectionCount = false;
    } else if (argument == "--threads") {
      char* end = nullptr;
      const long threads = value(&text) ? std::strtol(text.c_str(), &end, 10) : 0;
      if (text.empty() || end == nullptr || *end != '\0' || threads < 1 || threads > 50)
        return Usage("--threads needs a count from 1 to 50");
      data.preference.threadCount = static_cast<uint64_t>(threads);
    } else if (argument == "--verbose") {
      verbose = true;
    } else if (!argument.empty() && argument[0] == '-') {
      return Usage("unknown option " + argument);
    } else if (positionals < 2) {
      positional[positionals++] = argument;
    } else {
      return Usage("one source and one folder only");
    }
  }
  if (positionals != 2) return Usage("a source and a folder are needed");
  // The engine would keep its own count for more than 15 on the old schedule.
  if (data.preference.threadCount > 15 && !data.preference.useNewAdaptiveAlgorithm)
    return Usage("--threads above 15 needs --new-adaptive");

  if (!settingsFile.empty()) {
    platform::Settings settings;
    std::string error;
    if (!platform::LoadSettingsFile(settingsFile, &settings, &error)) {
      std::fprintf(stderr, "pdm-get: cannot use the settings %s: %s\n", settingsFile.c_str(),
                   error.c_str());
      return kFailure;
    }
    platform::InstallSettings(settings);
  } else if (!dle_cli::InstallToolSettings("pdm-get", "pdm-root", "")) {
    return kFailure;
  }

  const bool byText = data.kind == pdm::kPdmPackageByText ||
                      data.kind == pdm::kPdmPackageOverlapped;
  if (byText) {
    // The manager's cap: a longer manifest is refused before it is read.
    if (!FileUtils::ReadTextFile(positional[0], data.initiatorData, pdm::kMaxManifestBytes)) {
      struct stat info;
      const bool tooLong = stat(positional[0].c_str(), &info) == 0 &&
                           static_cast<uint64_t>(info.st_size) > pdm::kMaxManifestBytes;
      std::fprintf(stderr, "pdm-get: cannot read the manifest %s%s\n", positional[0].c_str(),
                   tooLong ? (": larger than " + std::to_string(pdm::kMaxManifestBytes >> 20) +
                              " MiB").c_str()
                           : "");
      return kFailure;
    }
  } else {
    data.initiatorUrl = positional[0];
  }
  // The folder must exist for kinds 2 and 3; the manager makes it for kind 1.
  data.operationUrl = dle_cli::Absolute(positional[1]);
  if (data.operationUrl.empty()) {
    if (data.kind == pdm::kPdmSingleFile || data.kind == pdm::kPdmPackageByUrl) {
      data.operationUrl = positional[1];
      if (data.operationUrl[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) return kFailure;
        data.operationUrl = std::string(cwd) + "/" + data.operationUrl;
      }
      if (data.kind == pdm::kPdmPackageByUrl &&
          !FileUtils::CreateDirectoryWithParentPermissions(data.operationUrl, nullptr, false)) {
        std::fprintf(stderr, "pdm-get: cannot make the folder %s\n", data.operationUrl.c_str());
        return kFailure;
      }
    } else {
      std::fprintf(stderr, "pdm-get: no folder %s: %s\n", positional[1].c_str(),
                   std::strerror(errno));
      return kFailure;
    }
  }

  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  StderrTarget target(verbose ? 10 : 40);
  quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target);
  quenta::Logger logger(kLoggerName);
  pdm::PdmLoggerHolder::instance().setLogger(&logger, "pdm-get");

  Printer printer;
  data.intercept = &printer;
  int result = kFailure;
  pdm::PdmStatus status;
  bool cancelled = false;
  {
    pdm::PDM manager;
    int32_t code = manager.Init(data);
    // The manager keeps its own copy of the manifest's text.
    std::string().swap(data.initiatorData);
    if (code != 0) {
      std::fprintf(stderr, "pdm-get: the download was refused (%d)\n", code);
    } else if ((code = manager.Start()) != 0) {
      std::fprintf(stderr, "pdm-get: the download cannot start (%d)\n", code);
    } else {
      pdm::PdmProgress progress;
      for (;;) {
        manager.GetProgress(progress);
        if (Finished(progress.state, data.kind)) break;
        if (g_stop.load()) {
          cancelled = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      manager.GetStatus(status);
      if (!cancelled) {
        std::printf("status %d %d %s\n", status.code, status.retryable ? 1 : 0,
                    status.message.c_str());
        std::fflush(stdout);
        const bool done = progress.state == pdm::kPdmCompleted ||
                          progress.state == pdm::kPdmExtracted;
        result = done && status.code == 0 ? 0 : kFailure;
      }
    }
    // Leaving the scope cancels a running workflow and waits for it.
  }
  pdm::PdmLoggerHolder::instance().setLogger(nullptr, "");
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target);
  if (cancelled) {
    std::printf("status cancelled\n");
    std::fflush(stdout);
    return kCancelled;
  }
  return result;
}
