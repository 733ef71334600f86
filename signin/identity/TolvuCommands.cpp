/*
 * Runs a helper tool for identity and storage work, passing the data of each command in a private
 * XML file. A public command fills a TolvuCommandData, CreateXMLForModeAndData writes it out, and
 * LaunchTOLVU starts the tool with the file's path. Storage commands wait for the tool's answer
 * and then delete the file; proxy, sign-out and identity commands return once the tool has started
 * and leave the deletion to a reaper thread. Each written file must have exactly one owner that
 * removes it, and that owner changes only when a launch without waiting succeeds.
 */
#include "signin/identity/TolvuCommands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/TolvLibFactory.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

// TolvStatusCode values these commands give.
constexpr int kSuccess = 0;
constexpr int kInvalidParam = 5;
constexpr int kErrorFetchingAccessToken = 214;
constexpr int kGenericFailure = 503;
// Doubles as the starting status in RunKeychainCommand, so a command that never got an answer from
// the tool returns this value.
constexpr int kNoToolResult = 4;
// Connector statuses after which the stored device token is no longer any good.
constexpr int kKavixAccessDenied = 3;
constexpr int kKavixPasswordUpdate = 34;

const char kFolderPrefix[] = "tolvu-";

// The hooks have their own mutex, so setting or copying them does not contend with GetInstance and
// ResetInstance.
struct Instance {
  std::mutex mutex;
  std::shared_ptr<TolvuCommands> commands;
  std::mutex hooksMutex;
  TolvuIdentityHooks hooks;
};

// The object is never deleted, so its mutexes stay usable for threads that still run while static
// objects are destroyed at exit.
Instance& Shared() {
  static Instance* instance = new Instance();  // used until the process ends
  return *instance;
}

}  // namespace

std::shared_ptr<TolvuCommands> TolvuCommands::GetInstance(const std::string& callerName) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  if (!Shared().commands) Shared().commands = std::make_shared<TolvuCommands>(callerName);
  return Shared().commands;
}

void TolvuCommands::ResetInstance() {
  // Declared outside the locked block so that the last reference is dropped after the mutex is
  // free. The destructor may wait for running tools, and GetInstance would otherwise be stuck
  // behind it.
  std::shared_ptr<TolvuCommands> old;
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    old.swap(Shared().commands);
  }
  // Commands still running keep their own reference; the last one out destroys it.
}

void TolvuCommands::SetIdentityHooks(TolvuIdentityHooks hooks) {
  std::lock_guard<std::mutex> lock(Shared().hooksMutex);
  Shared().hooks = std::move(hooks);
}

TolvuCommands::TolvuCommands(std::string callerName) : callerName_(std::move(callerName)) {}

// Joining is required: destroying a std::thread that is still joinable ends the process through
// std::terminate.
TolvuCommands::~TolvuCommands() { JoinFinishedReapers(true); }

// The mode picks which fields are written and whether they sit directly under the root or inside a
// profileinfo element. For "signout", mode and source are children of the root while userguid goes
// into profileinfo. An unknown mode writes no file and gives an empty path. The field table holds
// pointers into data, so nothing is copied before the elements are built.
std::string TolvuCommands::CreateXMLForModeAndData(const TolvuCommandData& data) {
  using Fields = std::vector<std::pair<const char*, const std::string*>>;
  Fields fields;
  bool inProfile = false;
  if (data.mode == "proxycredentials") {
    fields = {{"proxyusername", &data.proxyUserName}, {"proxypassword", &data.proxyPassword}};
  } else if (data.mode == "getitemfromstorage" || data.mode == "deleteitemfromstorage") {
    fields = {{"resourcename", &data.resourceName}, {"key", &data.key}};
  } else if (data.mode == "savetostorage") {
    fields = {{"resourcename", &data.resourceName}, {"key", &data.key}, {"data", &data.data}};
  } else if (data.mode == "updateidentity") {
    fields = {{"devicetoken", &data.deviceToken},
              {"deviceid", &data.deviceId},
              {"userprofile", &data.userProfile}};
    inProfile = true;
  } else if (data.mode == "signout") {
    fields = {{"userguid", &data.userGuid}};
    inProfile = true;
  } else {
    LibraryLog(tag_, kLogError, "", "%s called for unknown mode, %s", "CreateXMLForModeAndData",
               data.mode.c_str());
    return std::string();
  }

  // The first argument turns on entity handling, so a password containing an ampersand or an angle
  // bracket is printed escaped and cannot break the XML.
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = document.NewElement("TOLVUInfo");
  auto addText = [&document](tinyxml2::XMLElement* parent, const char* name,
                             const std::string& text) {
    tinyxml2::XMLElement* element = document.NewElement(name);
    element->SetText(text.c_str());
    parent->InsertEndChild(element);
  };
  addText(root, "mode", data.mode);
  addText(root, "source", "tolv");
  tinyxml2::XMLElement* parent = root;
  if (inProfile) {
    parent = document.NewElement("profileinfo");
    root->InsertEndChild(parent);
  }
  for (const auto& field : fields) addText(parent, field.first, *field.second);
  // The printer walks the document's children, so the root has to be linked in before Print; an
  // unlinked root would give an empty text.
  document.InsertEndChild(root);
  tinyxml2::XMLPrinter printer(nullptr, false);
  document.Print(&printer);
  return WriteXMLDataToFile(printer.CStr());
}

// Gives the path of a complete file or an empty string, never the path of a partly written one. On
// success the caller owns the file and its folder and has to see to their removal.
std::string TolvuCommands::WriteXMLDataToFile(const std::string& text) {
  std::string temp;
  if (OSUtils::GetTempDirectory(temp) != 0 || temp.empty()) {
    LibraryLog(tag_, kLogError, "", "%s unable to get TEMP path", "WriteXMLDataToFile");
    return std::string();
  }
  if (OSUtils::IsMissingDirectory(temp) && OSUtils::CreateDirectoryTree(temp) != 0) {
    LibraryLog(tag_, kLogError, "", "%s temp directory does not exists", "WriteXMLDataToFile");
    return std::string();
  }
  // The file holds secrets: it lives in a folder only this user can enter, made for it alone.
  std::string pattern = temp + (temp.back() == '/' ? "" : "/") + kFolderPrefix + "XXXXXX";
  // mkdtemp replaces the six trailing X characters in the buffer itself, so pattern holds the real
  // folder name afterwards. The folder is created with access for its owner alone.
  if (mkdtemp(&pattern[0]) == nullptr) {
    LibraryLog(tag_, kLogError, "", "%s unable to create file for processing",
               "WriteXMLDataToFile");
    return std::string();
  }
  const std::string folder = pattern;
  std::string uuid;
  if (OSUtils::CreateUuidString(uuid) != 0) {
    LibraryLog(tag_, kLogError, "", "%s unable to generete UUID for XML filename",
               "WriteXMLDataToFile");
    rmdir(folder.c_str());
    return std::string();
  }
  const std::string path = folder + "/" + uuid;
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a symbolic link,
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and 0600 limits the file to
  // its owner.
  platform::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
  bool written = fd.valid();
  size_t done = 0;
  // write may take fewer bytes than offered. If it takes 200 of 500, the next round offers the
  // remaining 300 from offset 200. An interrupted call is repeated; any other error, or a result
  // of 0, ends the loop as a failure.
  while (written && done < text.size()) {
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  // The close counts as part of the write, since some file systems report a failed write only at
  // that point.
  if (!fd.Close()) written = false;
  if (!written) {
    LibraryLog(tag_, kLogError, "", "%s unable to create file for processing",
               "WriteXMLDataToFile");
    // Also right when the open failed: unlink then finds nothing, and the empty folder is still
    // removed.
    RemoveCommandFile(path);
    return std::string();
  }
  return path;
}

// The file has to go first, because rmdir removes empty directories only. The folder is touched
// only if its name starts with the prefix used in WriteXMLDataToFile, so a path from elsewhere
// loses its file but not its parent folder. Errors are ignored, and an empty path does nothing.
void TolvuCommands::RemoveCommandFile(const std::string& path) {
  if (path.empty()) return;
  unlink(path.c_str());
  std::string folder = path;
  OSUtils::RemoveLastPathComponent(folder);
  std::string name;
  OSUtils::GetFileName(folder, name);
  if (name.rfind(kFolderPrefix, 0) == 0) rmdir(folder.c_str());
}

std::string TolvuCommands::FetchTolvuPath() {
  // A lock, not call_once: a failed lookup leaves the path unset for the next command to ask
  // again, and a call_once left by an exception stays stuck wherever pthread_once is not
  // exception-safe (under ThreadSanitizer, for one).
  std::lock_guard<std::mutex> lock(pathMutex_);
  if (helperPath_.empty()) {
    std::string path;
    if (GetTolvuHelperPath(path) != 0) {
      LibraryLog(tag_, kLogError, "", "%s Unable to find the path of the helper tool",
                 "FetchTolvuPath");
      return std::string();
    }
    // Kept after the first success, so later commands skip the lookup.
    helperPath_ = path;
  }
  return helperPath_;
}

// With wait set, the tool's status and answer come back through toolStatus and value, and the
// command file stays with the caller. Without it, both are left untouched, kSuccess means only
// that the tool was started, and the file then belongs to the reaper. On any failure the file is
// still the caller's to remove.
int TolvuCommands::LaunchTOLVU(const std::string& mode, const std::string& path,
                               int& toolStatus, std::string& value, KeyValuePairs* attributes,
                               bool wait, bool withFile) {
  // An empty path is refused when a file is expected, and also when there is no mode either.
  if ((mode.empty() || withFile) && path.empty()) return kInvalidParam;
  const std::string tool = FetchTolvuPath();
  if (tool.empty()) {
    LibraryLog(tag_, kLogError, "", "%s Unable to get TOLVU Path", "LaunchTOLVU");
    return kGenericFailure;
  }
  std::vector<std::string> arguments = {"--caller=" + callerName_, mode};
  if (withFile) arguments.push_back("--filepath=" + path);

  if (wait) {
    // A non-zero result counts as a failed launch only while toolStatus still reads kNoToolResult,
    // so callers that wait must set it to that value beforehand. If the tool did give a status,
    // this returns kSuccess and the caller judges toolStatus.
    if (OSUtils::CreateNewProcess(tool, arguments, toolStatus, value, attributes, true,
                                  timeoutMs_.load()) != 0 &&
        toolStatus == kNoToolResult) {
      LibraryLog(tag_, kLogError, "", "%s unable to create process", "LaunchTOLVU");
      return kGenericFailure;
    }
    LibraryLog(tag_, kLogTrace, "", "Successfully created process");
    return kSuccess;
  }

  platform::SpawnRequest request;
  request.path = tool;
  request.arguments = arguments;
  request.outputToNull = true;
  std::string folder = tool;
  OSUtils::RemoveLastPathComponent(folder);
  request.workingDirectory = folder.empty() ? "/" : folder;
  platform::SpawnResult started;
  if (!platform::Spawn(request, false, &started)) {
    LibraryLog(tag_, kLogError, "", "%s unable to create process", "LaunchTOLVU");
    return kGenericFailure;
  }
  LibraryLog(tag_, kLogTrace, "", "Successfully created process");
  // The tool is not waited for by the caller, but its command file must not outlive it: a
  // reaper waits (bounded), ends a tool that hangs, and removes the file and its folder.
  auto done = std::make_shared<std::atomic<bool>>(false);
  const pid_t pid = started.pid;
  // Copied here because the reaper captures no this pointer; a later SetToolTimeout affects only
  // launches that follow it.
  const int timeoutMs = timeoutMs_.load();
  std::thread reaper([pid, path, timeoutMs, done] {
    platform::SpawnResult ended;
    // SIGKILL cannot be caught, so the second, unbounded wait is there to collect the killed child
    // and leave no zombie. The file is removed after that, when the tool can no longer be reading
    // it.
    if (platform::WaitForChildFor(pid, timeoutMs, &ended) == platform::WaitOutcome::TimedOut) {
      kill(pid, SIGKILL);
      platform::WaitForChild(pid, &ended);
    }
    RemoveCommandFile(path);
    // Set as the last step, so joining a thread whose flag is true hardly waits at all.
    done->store(true);
  });
  // Sweeping at each launch keeps reapers_ from growing with every command in a long-lived
  // process. It has to come before the lock below, since JoinFinishedReapers takes the same
  // non-recursive mutex.
  JoinFinishedReapers(false);
  std::lock_guard<std::mutex> lock(reapersMutex_);
  reapers_.push_back(Reaper{std::move(reaper), done});
  return kSuccess;
}

// Moves the chosen reapers into a local list under the lock and joins them after releasing it, so
// waiting for a slow tool does not hold up a launch that wants to add its own. With all set,
// reapers that are still running are taken and waited for too.
void TolvuCommands::JoinFinishedReapers(bool all) {
  std::vector<Reaper> finished;
  {
    std::lock_guard<std::mutex> lock(reapersMutex_);
    for (auto it = reapers_.begin(); it != reapers_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = reapers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Reaper& reaper : finished) reaper.thread.join();
}

int TolvuCommands::RunWithoutWaiting(const std::string& mode, const std::string& path) {
  int toolStatus = 0;
  std::string value;
  int result = LaunchTOLVU(mode, path, toolStatus, value, nullptr, false, true);
  // A failed launch has started no reaper, so nobody else would delete the file. After a success
  // it must not be deleted here, as the tool may not have read it yet.
  if (result != kSuccess) RemoveCommandFile(path);
  return result;
}

// kSuccess says that the tool was started, not that it did its work; its exit status is not passed
// on. The mode serves both as XML content and as the switch, so "signout" becomes "--signout".
int TolvuCommands::RunCommandWithoutAnswer(const char* operation, const TolvuCommandData& data) {
  const std::string path = CreateXMLForModeAndData(data);
  if (path.empty()) {
    LibraryLog(tag_, kLogError, "", "%s unable to create XML for processing", operation);
    return kGenericFailure;
  }
  return RunWithoutWaiting("--" + data.mode, path);
}

int TolvuCommands::SetProxyCredentials(const std::string& user, const std::string& password) {
  TolvuCommandData data("proxycredentials");
  data.proxyUserName = user;
  data.proxyPassword = password;
  return RunCommandWithoutAnswer("SetProxyCredentials", data);
}

int TolvuCommands::Signout(const std::string& userGuid) {
  if (userGuid.empty()) {
    LibraryLog(tag_, kLogError, "", "%s called with invalid parameters", "Signout");
    return kInvalidParam;
  }
  TolvuCommandData data("signout");
  data.userGuid = userGuid;
  return RunCommandWithoutAnswer("Signout", data);
}

// Works with the given profile or, when that is empty, with one fetched through the hooks. The
// session storage and the tool are reached only with a non-empty profile in hand.
int TolvuCommands::UpdateIdentity(const std::string& deviceToken, const std::string& deviceId,
                                  const std::string& userProfile) {
  if (deviceToken.empty() || deviceId.empty()) {
    LibraryLog(tag_, kLogError, "", "%s called with invalid parameters", "UpdateIdentity");
    return kInvalidParam;
  }
  // Returned as it stands in one case: the fetch reports 0 but leaves the profile empty. A fetch
  // that fails turns it into kErrorFetchingAccessToken.
  int result = kGenericFailure;
  std::string profile = userProfile;
  if (profile.empty()) {
    TolvuIdentityHooks hooks;
    {
      // The hooks are copied so that they run without the lock; a hook that calls SetIdentityHooks
      // would otherwise deadlock, and a slow fetch would block other users of the hooks.
      std::lock_guard<std::mutex> lock(Shared().hooksMutex);
      hooks = Shared().hooks;
    }
    // Without a connector there is no token response to hand over: the fetch failed.
    int status = hooks.fetch ? hooks.fetch(deviceToken, deviceId, profile) : -1;
    if (status != 0) {
      LibraryLog(tag_, kLogError, "",
                 "%s: not starting the helper tool, the access token fetch failed with %d",
                 "UpdateIdentity", status);
      // Other failures, such as the -1 for a missing fetch hook, do not invalidate the token.
      if ((status == kKavixAccessDenied || status == kKavixPasswordUpdate) && hooks.invalidate)
        hooks.invalidate();
      profile.clear();
      result = kErrorFetchingAccessToken;
    }
  }
  if (profile.empty()) return result;

  auto factory = TolvLibFactory::GetInstance();
  if (IInMemoryStorage* session = factory ? factory->GetInMemoryStorage() : nullptr) {
    session->SetPrincipal(deviceToken);
    session->SetKavixDeviceId(deviceId);
  }

  TolvuCommandData data("updateidentity");
  data.deviceToken = deviceToken;
  data.deviceId = deviceId;
  data.userProfile = profile;
  return RunCommandWithoutAnswer("UpdateIdentity", data);
}

// Returns the tool's status rather than the result of LaunchTOLVU, which can be ignored: when the
// launch fails, result still holds kNoToolResult.
int TolvuCommands::RunKeychainCommand(const char* operation, const TolvuCommandData& data,
                                      std::string& value, KeyValuePairs* attributes,
                                      bool keepValue) {
  int result = kNoToolResult;
  const std::string path = CreateXMLForModeAndData(data);
  if (path.empty()) {
    LibraryLog(tag_, kLogError, "", "%s unable to create XML for processing", operation);
    return result;
  }
  std::string answer;
  KeyValuePairs pairs;
  LaunchTOLVU("--" + data.mode, path, result, answer, attributes ? &pairs : nullptr, true, true);
  // The tool has been waited for and no reaper exists on this route, so the file is removed here
  // whatever the outcome.
  RemoveCommandFile(path);
  // A successful read hands over exactly what the tool answered, an empty value included.
  if (keepValue && result == kSuccess) value = answer;
  // Pairs are appended after those the caller already had, and also when the status is not a
  // success.
  if (attributes) attributes->insert(attributes->end(), pairs.begin(), pairs.end());
  return result;
}

int TolvuCommands::TOLVUGetItemFromStorage(const std::string& resourceName,
                                           const std::string& key, std::string& data,
                                           KeyValuePairs* attributes) {
  TolvuCommandData command("getitemfromstorage");
  command.resourceName = resourceName;
  command.key = key;
  return RunKeychainCommand("TOLVUGetItemFromStorage", command, data, attributes, true);
}

int TolvuCommands::TOLVUSaveToStorage(const std::string& resourceName, const std::string& key,
                                      const std::string& data) {
  TolvuCommandData command("savetostorage");
  command.resourceName = resourceName;
  command.key = key;
  command.data = data;
  std::string ignored;
  return RunKeychainCommand("TOLVUSaveToStorage", command, ignored, nullptr, false);
}

int TolvuCommands::TOLVUDeleteItemFromStorage(const std::string& resourceName,
                                              const std::string& key) {
  TolvuCommandData command("deleteitemfromstorage");
  command.resourceName = resourceName;
  command.key = key;
  std::string ignored;
  return RunKeychainCommand("TOLVUDeleteItemFromStorage", command, ignored, nullptr, false);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
