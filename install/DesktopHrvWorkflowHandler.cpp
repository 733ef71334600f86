/*
 * Runs a downloaded log-collection tool on a worker thread and reports how it ended.
 * startHrvWorkflow claims running_, records the run's details, remakes the working folder and
 * starts run, which downloads the tool, checks its signer, writes a token file and an XML config,
 * then launches the tool and waits for it. The steps on the worker hand back a code, kSuccess
 * letting the next one begin, and performPostHRvWorkflowActions turns the last code into page
 * state and an event. mutex_ covers the worker handle, paths, names and start time, while stop_,
 * running_ and toolPid_ are used without it. shutDown sets stop_ and joins the worker, which makes
 * waitForTool end the tool.
 */
#include "DesktopHrvWorkflowHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "CryptUtils.h"
#include "Downloads.h"
#include "FeaturesData.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "IngestWrapper.h"
#include "PathUtils.h"
#include "UIBridge.h"
#include "UserProfile.h"
#include "ViewMediatorBase.h"
#include "WorkflowManager.h"
#include "XMLParser.h"
#include "platform/Process.h"
#include "platform/Users.h"

namespace {

const char kTag[] = "HrvWorkflowHandler";
const char kUploadedLogPrefix[] = "ZorvoLogs";
// How long the tool has to end after SIGTERM before it gets SIGKILL.
constexpr int kTermRounds = 30;
// Length of one wait in waitForTool. 30 rounds of 100 ms give the tool about 3 seconds after
// SIGTERM, and a stop request is noticed within about one round.
constexpr int kWaitRoundMs = 100;

ApplicationContext* Context() { return ApplicationContext::instanceIfAny(); }

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// Root never runs the downloaded tool as itself; the folder and files go to this user.
bool RunsAsRoot() { return geteuid() == 0; }

std::optional<platform::UserInfo> ToolUser() {
  std::optional<platform::UserInfo> user = platform::ConsoleUser();
  // A console session owned by root counts as no user, so callers running as root fail instead of
  // launching the tool with uid 0.
  if (!user || user->uid == 0) return std::nullopt;
  return user;
}

}  // namespace

DesktopHrvWorkflowHandler::DesktopHrvWorkflowHandler() = default;

// The worker uses this object's members, and destroying a std::thread that is still joinable would
// end the process, so it is joined first.
DesktopHrvWorkflowHandler::~DesktopHrvWorkflowHandler() { shutDown(); }

void DesktopHrvWorkflowHandler::shutDown() {
  // Set before the join: the worker looks at it between its steps and while the tool runs, and
  // without it the join would last as long as the tool does. From here on startHrvWorkflow refuses
  // new runs.
  stop_ = true;
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined outside it, because the worker locks mutex_ itself and
    // would otherwise never finish. A second call finds an empty handle and returns.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

std::string DesktopHrvWorkflowHandler::toolProcessId() const {
  // Read once, so that the test and the text use the same value. The pid stays set after the tool
  // has ended, which getUploadedLogFileName needs to find the tool's log.
  const pid_t pid = toolPid_;
  return pid > 0 ? std::to_string(pid) : std::string();
}

std::string DesktopHrvWorkflowHandler::workingFolder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return folder_;
}

// Tells that a tool was launched in this run, not that it still runs: the pid is kept until the
// next start resets it.
bool DesktopHrvWorkflowHandler::getHRVProcessID() {
  if (toolPid_ <= 0) return false;
  CoreLog(kTag, 30, "", "%s", "Inside getHRVProcessID, HRV process ID received.");
  return true;
}

// Returns once the worker is started. If the folder cannot be made or no thread can be created,
// the run is finished on the calling thread instead.
void DesktopHrvWorkflowHandler::startHrvWorkflow(const std::string& errorCode) {
  CoreLog(kTag, 30, "", "%s", "Inside startHrvWorkflow, HRV workflow started.");
  if (stop_) {
    CoreLog(kTag, 40, "", "%s", "Inside startHrvWorkflow, shutting down: not started");
    return;
  }
  // Tests and claims in one step, so of two calls at the same time one goes on and the other is
  // ignored.
  if (running_.exchange(true)) {
    CoreLog(kTag, 40, "", "%s", "Inside startHrvWorkflow, a collection is running: ignored");
    return;
  }
  ApplicationContext* context = Context();
  // Marks the collection as wanted. If it is false again when the run ends,
  // performPostHRvWorkflowActions reports the run as closed by the user.
  if (context != nullptr && context->workflowManager) context->workflowManager->isCollectingLogs = true;
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old handle must be emptied and joined before worker_ gets a new thread, since assigning
    // over a joinable std::thread ends the process. The join is short: running_ was already false,
    // so that run had done its work.
    previous = std::move(worker_);  // a finished run's thread
    errorCode_ = errorCode;
    startTime_ = Now();
    finished_ = false;
    uploadedLogName_.clear();
  }
  if (previous.joinable()) previous.join();
  // Without this a run that fails before its launch would still show the earlier tool's pid.
  toolPid_ = -1;

  if (!prepareWorkingFolder()) {
    performPostHRvWorkflowActions(kFolderFailed);
    // run is not reached on this path, so the claim is given back here; otherwise later starts
    // would be ignored.
    running_ = false;
    return;
  }
  if (context != nullptr && context->uiBridge) context->uiBridge->setWindowCloseButtonEnabled(true);
  if (context != nullptr && context->viewMediator) context->viewMediator->showHRVProgress();

  std::thread worker;
  // std::thread throws when the system cannot supply one. The run then takes place right here and
  // blocks the caller until the tool has ended.
  try {
    worker = std::thread(&DesktopHrvWorkflowHandler::run, this);
  } catch (const std::system_error&) {
    CoreLog(kTag, 40, "", "%s", "Inside startHrvWorkflow, failed to create a new Hrv thread.");
    run();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Even a run that has already ended leaves a joinable handle, which the next start or shutDown
  // joins.
  worker_ = std::move(worker);
}

void DesktopHrvWorkflowHandler::run() {
  downloadHRVandCollectLogs();
  // Cleared last, after the result was reported, so a new start cannot replace errorCode_ and
  // startTime_ while they are still being read.
  running_ = false;
}

// The folder is made anew, private to its owner: whatever is at the name (a link included) is
// removed without being followed.
bool DesktopHrvWorkflowHandler::prepareWorkingFolder() {
  ApplicationContext* context = Context();
  const std::string temp = context != nullptr ? context->getTempLocation() : std::string();
  if (temp.empty()) return false;
  const std::string folder = temp + "/HRV";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both paths are stored before anything exists at them, so removeTokenFile has a name to work
    // with even when the run ends before the token is written.
    folder_ = folder;
    tokenPath_ = folder + "/" + kTokenFileName;
  }
  struct stat info;
  if (lstat(folder.c_str(), &info) == 0) {
    // lstat does not follow links, so a link to a folder is not taken for a folder here and goes
    // to unlink, which removes just the link.
    const bool removed = S_ISDIR(info.st_mode)
                             ? FileUtils::DeleteDirectoryAtPath(folder, true, false, nullptr, false,
                                                                false)
                             : unlink(folder.c_str()) == 0;
    if (!removed) return false;
  }
  return FileUtils::CreateOwnFolder(folder, 0700);
}

// Does nothing and succeeds when not running as root, as the files then belong to the right user
// already. An open descriptor is preferred because it is tied to the file itself; with fd -1 the
// path is used, and lchown does not follow a link there.
bool DesktopHrvWorkflowHandler::handOverToConsoleUser(const std::string& path, int fd) {
  if (!RunsAsRoot()) return true;
  const std::optional<platform::UserInfo> user = ToolUser();
  if (!user) {
    CoreLog(kTag, 50, "", "No console user to hand %s to", path.c_str());
    return false;
  }
  const int result = fd >= 0 ? fchown(fd, user->uid, user->gid)
                             : lchown(path.c_str(), user->uid, user->gid);
  return result == 0;
}

bool DesktopHrvWorkflowHandler::writePrivateFile(const std::string& path, const std::string& text) {
  // O_EXCL makes the call fail when something already has the name, so callers must have cleared
  // it before. O_NOFOLLOW refuses a link as the last component.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // fchmod sets the exact mode, which the umask could have narrowed at creation. The owner is
  // changed before the text goes in, and the open descriptor can still write afterwards.
  bool ok = fchmod(fd, 0600) == 0 && handOverToConsoleUser(path, fd) &&
            FileUtils::WriteAll(fd, text.data(), text.size());
  // A write error may show up only at close, so it counts as failure too, and a half-written file
  // is removed.
  if (close(fd) != 0) ok = false;
  if (!ok) unlink(path.c_str());
  return ok;
}

void DesktopHrvWorkflowHandler::removeTokenFile() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = tokenPath_;
  }
  // A file that is not there is no failure: this also runs after downloads that failed before a
  // token was written.
  if (!path.empty() && unlink(path.c_str()) != 0 && errno != ENOENT)
    CoreLog(kTag, 40, "", "Could not remove the token file %s", path.c_str());
}

void DesktopHrvWorkflowHandler::downloadHRVandCollectLogs() {
  CoreLog(kTag, 30, "", "%s", "Inside downloadHRVandCollectLogs.");
  std::string toolPath;
  int32_t code = downloadHRV(toolPath);
  if (code == kSuccess) {
    CoreLog(kTag, 30, "", "%s", "Inside downloadHRVandCollectLogs, HRV downloaded.");
    // Holds the folder going into createHRVConfigFile and the full path of the config file when
    // that succeeds.
    std::string configPath = workingFolder();
    code = createHRVConfigFile(configPath);
    if (code == kSuccess) code = launchHRVBinary(toolPath, configPath);
  }
  // The token is needed only while the tool runs.
  removeTokenFile();
  // Reached with whatever code the steps ended on, so a failed download is reported just like a
  // finished tool.
  performPostHRvWorkflowActions(code);
}

// True means a chain was obtained and is not empty, so downloadHRV does not pass an empty one to
// the publisher check.
bool DesktopHrvWorkflowHandler::readSignerChain(const std::string& path, std::string& chain) {
  // GetCANameChain answers true when no chain was obtained.
  return !CryptUtils::GetCANameChain(path, chain) && !chain.empty();
}

// The tool must be downloaded, be a regular file and carry a fitting signer, in that order.
// toolPath may be filled on a signer failure, so callers go by the code and not by the path.
int32_t DesktopHrvWorkflowHandler::downloadHRV(std::string& toolPath) {
  CoreLog(kTag, 30, "", "%s", "Inside downloadHRV, downloading HRV");
  ApplicationContext* context = Context();
  const std::string folder = workingFolder();
  std::unique_ptr<AssetDownloader> downloader;
  if (context != nullptr && context->workflowManager && context->workflowManager->makeAssetDownloader)
    downloader = context->workflowManager->makeAssetDownloader();
  const std::string manifest =
      context != nullptr && context->featuresData ? context->featuresData->hrvManifestUrl : "";
  // stop_ is read again after the download, which may take long; a stop on either side is reported
  // as kDownloadFailed.
  if (stop_ || !downloader || !downloader->downloadAsset(manifest, folder) || stop_) {
    CoreLog(kTag, 50, "", "%s", "Inside downloadHRV, HRV download fails");
    return kDownloadFailed;
  }
  toolPath = folder + "/" + kToolRelativePath;
  struct stat info;
  // lstat makes a link in the tool's place count as missing, whatever it points to.
  if (lstat(toolPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    toolPath.clear();
    return kToolMissing;
  }
  std::string chain;
  if (!readSignerChain(toolPath, chain)) {
    CoreLog(kTag, 50, "", "Inside downloadHRV, could not get the CANameChain of the HRV %s",
            toolPath.c_str());
    return kNoSignerChain;
  }
  if (CryptUtils::IsZorvoPublisher(chain)) {
    CoreLog(kTag, 30, "", "%s", "Inside downloadHRV, HRV validation successful");
    return kSuccess;
  }
  CoreLog(kTag, 50, "",
          "Inside downloadHRV, HRV validation failed, certificate didnt match to Zorvo certificate! "
          "CANameChain: %s",
          chain.c_str());
  return kWrongSigner;
}

// path comes in as the working folder and leaves as the config file. The token file is written
// first because the config refers to it by path.
int32_t DesktopHrvWorkflowHandler::createHRVConfigFile(std::string& path) {
  ApplicationContext* context = Context();
  // Without a user profile the token is an empty text, and the steps below go on with it.
  const std::string token =
      context != nullptr && context->userProfile ? context->userProfile->accessToken : "";
  const std::string tokenPath = path + "/" + kTokenFileName;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tokenPath_ = tokenPath;
  }
  if (!writePrivateFile(tokenPath, token)) {
    CoreLog(kTag, 50, "", "%s", "Inside createHRVConfigFile, could not make KavixToken file");
    return kTokenFileFailed;
  }
  CoreLog(kTag, 30, "", "%s", "Inside createHRVConfigFile, token file created");

  XMLParser document;
  if (!getHRVConfigXml(tokenPath, document)) return kConfigFailed;
  std::string xml;
  if (!document.getXMLString(xml)) return kConfigFailed;

  // From here on path names the file, even if a step below fails; the caller uses it only after
  // kSuccess.
  path += std::string("/") + kConfigFileName;
  // The file is made afresh: anything planted at the name is removed first, a link never
  // followed.
  struct stat info;
  // The name must be free for writePrivateFile, which does not replace existing files. A folder at
  // this name cannot be unlinked and ends in kConfigFailed.
  if (lstat(path.c_str(), &info) == 0 && unlink(path.c_str()) != 0) {
    CoreLog(kTag, 50, "", "Inside createHRVConfigFile, could not delete symlink xml at path = %s",
            path.c_str());
    return kConfigFailed;
  }
  if (!writePrivateFile(path, xml)) {
    CoreLog(kTag, 40, "", "Inside createHRVConfigFile, could not write xml at path = %s ",
            path.c_str());
    return kConfigFailed;
  }
  CoreLog(kTag, 30, "", "%s", "Inside createHRVConfigFile, configXml file created");
  return kSuccess;
}

bool DesktopHrvWorkflowHandler::getHRVConfigXml(const std::string& tokenPath, XMLParser& document) {
  CoreLog(kTag, 30, "", "%s", "Inside getHRVConfigXml.");
  if (!document.initWithXMLString("<logs></logs>")) {
    CoreLog(kTag, 50, "", "%s",
            "Inside getHRVConfigXml, could not make root node with initWithString");
    return false;
  }
  XMLNode root = nullptr;
  if (!document.getRootNode(root) || root == nullptr) {
    CoreLog(kTag, 50, "", "%s", "Inside getHRVConfigXml, not able to retrieve rootnode");
    return false;
  }
  struct Entry {
    const char* id;
    const char* rootPath;
    const char* extendedPath;  // null: none
    const char* destination;
    const char* getFull;
    bool restrict;
  };
  // Each row becomes one log element, so another log source takes just another row. A null
  // extendedPath leaves that element out, and restrict adds the file-name block, which is so for
  // the "TOLVClient.log" row alone.
  static const Entry kEntries[] = {
      {"Velmora", "userLogs", "Velmora/", "HarvellPath_userTemp", "TRUE", false},
      {"Velmora", "LibraryLogs", "Velmora/", "HarvellPath_systemTemp", "TRUE", false},
      {"TOLVClient.log", "userLogs", nullptr, "HarvellPath_userTemp", "FALSE", true},
      {"TOLVClientFolder", "userLogs", "TOLV", "HarvellPath_userTemp/TOLV/", "TRUE", false},
  };
  // After the first failure the && chains skip the remaining calls, so a node that was never
  // created is not used as a parent. The loop still runs to its end without effect, and the caller
  // drops the unfinished document.
  bool ok = true;
  // This first element carries the path of the token file, not the token itself.
  XMLNode token = nullptr;
  ok = ok && document.createNodeWithNameAndValue("log", "", root, &token) &&
       document.addAttributeToNode(token, "id", "KAVIX") &&
       document.addAttributeToNode(token, "value", tokenPath);
  for (const Entry& entry : kEntries) {
    XMLNode log = nullptr;
    XMLNode folder = nullptr;
    ok = ok && document.createNodeWithNameAndValue("log", "", root, &log) &&
         document.addAttributeToNode(log, "id", entry.id) &&
         document.createNodeWithNameAndValue("root_path", entry.rootPath, log);
    if (entry.extendedPath != nullptr)
      ok = ok && document.createNodeWithNameAndValue("extended_path", entry.extendedPath, log);
    ok = ok && document.createNodeWithNameAndValue("destination_folder", entry.destination, log) &&
         document.createNodeWithNameAndValue("folder", "", log, &folder) &&
         document.addAttributeToNode(folder, "value", "TRUE") &&
         document.addAttributeToNode(folder, "getfull", entry.getFull);
    if (entry.restrict) {
      XMLNode restrictFiles = nullptr;
      XMLNode names = nullptr;
      XMLNode name = nullptr;
      // The three elements nest, each created under the one made just before it, so their order
      // cannot change.
      ok = ok && document.createNodeWithNameAndValue("restrictFiles", "", log, &restrictFiles) &&
           document.addAttributeToNode(restrictFiles, "value", "FALSE") &&
           document.createNodeWithNameAndValue("restrictFileNames", "", restrictFiles, &names) &&
           document.createNodeWithNameAndValue("restrictFileName", "", names, &name) &&
           document.addAttributeToNode(name, "value", "TOLV");
    }
  }
  return ok;
}

// Blocks until the tool has ended and returns its exit status, or a failure code when it could not
// be started.
int32_t DesktopHrvWorkflowHandler::launchHRVBinary(const std::string& toolPath,
                                                   const std::string& configPath) {
  CoreLog(kTag, 30, "", "%s", "Inside launchHRVBinary.");
  if (toolPath.empty()) {
    CoreLog(kTag, 50, "", "%s", "Inside launchHRVBinary, HrvBinary path invalid");
    return kToolMissing;
  }
  if (configPath.empty()) {
    CoreLog(kTag, 50, "", "%s", "Inside launchHRVBinary, hrvConfigXml  path invalid");
    return kConfigFailed;
  }
  // Last look at stop_ before a process exists; later stops are handled by waitForTool.
  if (stop_) return kLaunchFailed;
  platform::SpawnRequest request;
  request.path = toolPath;
  request.arguments = {"sourceApp=HRA", "hostName=VLDI", "configFile=" + configPath};
  platform::SpawnResult result;
  bool started = false;
  if (RunsAsRoot()) {
    // The tool runs as the console user, who owns its folder and files; never as root.
    const std::optional<platform::UserInfo> user = ToolUser();
    const std::string folder = workingFolder();
    // No console user means no launch. The folder changes owner only now, after the download and
    // the checks, and the token and config files were handed over when they were written.
    // spawnError is filled by hand so that the shared log line below has a number to show.
    if (!user) {
      result.spawnError = ESRCH;
    } else if (!handOverToConsoleUser(folder, -1)) {
      result.spawnError = errno;
    } else {
      started = platform::SpawnAsUser(request, *user, false, &result);
    }
  } else {
    started = platform::Spawn(request, false, &result);
  }
  // A pid of 0 or less counts as a failed launch, because kill would take it for a whole group of
  // processes and not for one tool.
  if (!started || result.pid <= 0) {
    CoreLog(kTag, 50, "", "Inside launchHRVBinary, launch failed %d", result.spawnError);
    return kLaunchFailed;
  }
  toolPid_ = result.pid;
  CoreLog(kTag, 30, "", "%s", "Inside launchHRVBinary, HRV launched successfully");
  return waitForTool(result.pid);
}

// There is no time limit while stop_ is unset: the tool may run as long as it needs.
int32_t DesktopHrvWorkflowHandler::waitForTool(pid_t pid) {
  int termRounds = 0;
  bool killed = false;
  for (;;) {
    platform::SpawnResult result;
    const platform::WaitOutcome outcome = platform::WaitForChildFor(pid, kWaitRoundMs, &result);
    // The tool's own exit status becomes the code of the run, so a value other than kSuccess later
    // goes out as the sub error code.
    if (outcome == platform::WaitOutcome::Ended) return result.exitStatus;
    if (outcome == platform::WaitOutcome::Failed) return kLaunchFailed;
    if (!stop_) continue;
    // The child is not reaped yet, so the pid is still the tool's own.
    if (termRounds == 0) {
      CoreLog(kTag, 40, "", "Ending the log-collection tool (pid %d)", static_cast<int>(pid));
      kill(pid, SIGTERM);
    } else if (termRounds >= kTermRounds && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Counts rounds since the stop request. Round 0 sends SIGTERM, round 30 sends SIGKILL once,
    // and the loop then goes on until the child is reaped.
    ++termRounds;
  }
}

// This folder lies under the user's logs, apart from the working folder of the same name in the
// temp location. Only the path is built here; whether it can be listed shows in
// getUploadedLogFileName.
bool DesktopHrvWorkflowHandler::getHRVLogsFolder(std::string& path) {
  std::string logs;
  if (!FileUtils::GetFolderPath(FolderKind::UserLogs, logs) || logs.empty()) return false;
  path = logs + "/HRV";
  return true;
}

// With a known pid, the first file whose name holds both the pid and the prefix is taken; without
// one, a file is accepted only if it is alone in the folder. The name is cut to start at the
// prefix: with pid 812, "a_ZorvoLogs_812.zip" gives "ZorvoLogs_812.zip".
int32_t DesktopHrvWorkflowHandler::getUploadedLogFileName(std::string& name) {
  CoreLog(kTag, 30, "", "%s", "Inside getUploadedLogFileName.");
  std::string folder;
  std::vector<std::string> entries;
  if (!getHRVLogsFolder(folder) || !FileUtils::ListFiles(folder, entries, true)) {
    CoreLog(kTag, 50, "", "%s", "Inside getUploadedLogFileName, not able to get Logs file Dir");
    return kNoUploadedLog;
  }
  if (entries.empty()) {
    CoreLog(kTag, 50, "", "Inside getUploadedLogFileName, no Logs file preset in Dir %s",
            folder.c_str());
    return kNoUploadedLog;
  }
  const std::string pid = toolProcessId();
  if (!pid.empty()) {
    for (const std::string& entry : entries) {
      std::string fileName;
      if (!FileUtils::GetFileName(entry, fileName)) {
        CoreLog(kTag, 40, "", "%s", "Inside getUploadedLogFileName, not able to get Logs file name");
        continue;
      }
      if (fileName.find(pid) == std::string::npos) continue;
      const size_t at = fileName.find(kUploadedLogPrefix);
      if (at != std::string::npos) {
        name = fileName.substr(at);
        return kSuccess;
      }
      // A file with the pid but without the prefix is passed over, and the search goes on.
      CoreLog(kTag, 40, "",
              "Inside getUploadedLogFileName, ZorvoLogs prefix not present in log file name %s",
              fileName.c_str());
    }
    // With a known pid there is no falling back to a lone file, which could stem from another run.
    return kNoUploadedLog;
  }
  if (entries.size() == 1) {
    const size_t at = entries.front().find(kUploadedLogPrefix);
    if (at == std::string::npos) return kNoUploadedLog;
    name = entries.front().substr(at);
    return kSuccess;
  }
  CoreLog(kTag, 50, "", "%s",
          "Inside getUploadedLogFileName, process ID unknown and Multiple Logs file present ");
  return kNoUploadedLog;
}

void DesktopHrvWorkflowHandler::performPostHRvWorkflowActions(int32_t code) {
  CoreLog(kTag, 30, "", "%s", "Inside performPostHRvWorkflowActions.");
  ApplicationContext* context = Context();
  std::map<std::string, std::string> params;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    params["event.error_code"] = errorCode_;
    // The length of the run in whole seconds, counted from startHrvWorkflow and so including the
    // download.
    params["event.count"] = std::to_string(Now() - startTime_);
  }
  std::string logName;
  // When the flag was cleared during the run, the page is not touched, finished_ stays false and
  // no log name is looked up.
  if (context != nullptr && context->workflowManager && context->workflowManager->isCollectingLogs) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    if (context->viewMediator) context->viewMediator->showHRVComplete();
    // A tool that succeeded but left no recognisable log turns the run into a failure, so this
    // must come before the sub error code is set.
    if (code == kSuccess) code = getUploadedLogFileName(logName);
    if (code != kSuccess) params["vli.sub_error_code"] = std::to_string(code);
  } else {
    params["vli.sub_error_code"] = std::to_string(static_cast<int32_t>(kClosedByUser));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored even when empty, which then means that no log was found for this run.
    uploadedLogName_ = logName;
  }
  // Support finds the collected archive by this name.
  CoreLog(kTag, 30, "", "Log collection ended with %d, uploaded log file \"%s\"",
          static_cast<int>(code), logName.c_str());
  // Without an ingest instance the event is dropped, and the log line above is the remaining
  // record of the result.
  if (IngestWrapper* ingest = IngestWrapper::getInstance())
    ingest->sendEvent("", "Log Collection", code == kSuccess ? "success" : "error", "log", logName,
                      params);
}
