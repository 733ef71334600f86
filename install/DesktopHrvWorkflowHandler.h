#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "DesktopApp.h"

class XMLParser;

// One log collection at a time: downloads the log-collection tool into a private working
// folder, checks its signer, writes its configuration and the user's token, runs it (as the
// console user when this process is root) and reports the outcome to the ingest analytics.
//
// The run goes on a worker thread of its own. It is ended through a stop flag: the download
// ends with the context's shut-down, the tool is signalled by the pid it was started with (no
// other process is ever signalled) and the thread is joined.
class DesktopHrvWorkflowHandler : public HrvWorkflowHandler {
 public:
  // Result codes of a run; any other value is the tool's own exit status.
  enum Code : int32_t {
    kSuccess = 0,
    kDownloadFailed = 1,
    kToolMissing = 2,
    kNoSignerChain = 3,
    kWrongSigner = 4,
    kTokenFileFailed = 5,
    kConfigFailed = 6,
    kLaunchFailed = 9,
    kNoUploadedLog = 10,
    kClosedByUser = 11,
    kFolderFailed = 12,
  };

  static constexpr const char* kToolRelativePath = "Harvell.app/Contents/MacOS/Harvell";
  static constexpr const char* kTokenFileName = "KAVIXToken.tmp";
  static constexpr const char* kConfigFileName = "hrvConfig.xml";

  DesktopHrvWorkflowHandler();
  ~DesktopHrvWorkflowHandler() override;
  DesktopHrvWorkflowHandler(const DesktopHrvWorkflowHandler&) = delete;
  DesktopHrvWorkflowHandler& operator=(const DesktopHrvWorkflowHandler&) = delete;

  void startHrvWorkflow(const std::string& errorCode) override;
  void shutDown() override;

  // True once the tool was started: its pid, as decimal text, is then known.
  bool getHRVProcessID();
  std::string toolProcessId() const;
  // A run is going (started and not yet reported).
  bool isRunning() const { return running_; }
  // The working folder of the last run; empty before one.
  std::string workingFolder() const;

 protected:
  // Reads the signer chain of the executable; false when none could be read.
  virtual bool readSignerChain(const std::string& path, std::string& chain);
  // The tool's own log folder: the console user's Logs folder joined with "HRV".
  virtual bool getHRVLogsFolder(std::string& path);

  void downloadHRVandCollectLogs();
  int32_t downloadHRV(std::string& toolPath);
  int32_t createHRVConfigFile(std::string& path);
  bool getHRVConfigXml(const std::string& tokenPath, XMLParser& document);
  int32_t launchHRVBinary(const std::string& toolPath, const std::string& configPath);
  int32_t getUploadedLogFileName(std::string& name);
  void performPostHRvWorkflowActions(int32_t code);

  std::atomic<pid_t> toolPid_{-1};  // the started tool; -1 before

 private:
  bool prepareWorkingFolder();
  // Creates the file afresh (never through a link), mode 0600, with the text; owned by the
  // console user when this process is root.
  bool writePrivateFile(const std::string& path, const std::string& text);
  bool handOverToConsoleUser(const std::string& path, int fd);
  void removeTokenFile();
  // Waits for the started tool; on stop it is signalled by its pid until it has ended.
  int32_t waitForTool(pid_t pid);
  void run();

  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;  // guards the texts below and the thread handle
  std::thread worker_;
  std::string errorCode_;
  int64_t startTime_ = 0;
  std::string folder_;
  std::string tokenPath_;
  std::string uploadedLogName_;
  bool finished_ = false;
};
