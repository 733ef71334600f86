#include "TolvSSOHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/UserFiles.h"
#include "platform/Users.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/OSUtils.h"
#include "signin/base/ThreadWrapper.h"

namespace zorvo {
namespace tolv {
namespace internal {

using tolvcontroller::AuthCheckTrigger;

namespace {

const char kTag[] = "SSOWatcher";
const char kSignIn[] = "SIGNIN";
const char kSignOut[] = "SIGNOUT";
// The file is one short word: more is never read, and an unknown content is logged at most
// this long.
constexpr size_t kMaxFlagBytes = 16;
// How long StopWatching waits for a delay thread that is ending.
constexpr std::chrono::seconds kDelayThreadBound{10};

// The debounce, shared by every handler of the process. Never destroyed: a handler may be
// released at process exit after other statics are gone.
struct Debounce {
  std::mutex mutex;
  std::chrono::steady_clock::time_point lastDeliveryTime = std::chrono::steady_clock::time_point::min();
  AuthCheckTrigger heldTrigger = static_cast<AuthCheckTrigger>(0);
  std::atomic<bool> delayThreadRunning{false};
  std::chrono::steady_clock::time_point deliveryDeadline;
};

Debounce& DebounceState() {
  static Debounce* state = new Debounce;
  return *state;
}

struct Instance {
  std::mutex mutex;
  std::shared_ptr<TolvSSOHandler> handler;
};

Instance& ProcessInstance() {
  static Instance* instance = new Instance;
  return *instance;
}

// The file system's own clock, so that a write just after the start of watching is not stamped
// earlier than the start.
int64_t FileClockNowNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t ModificationNs(const struct stat& info) {
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

std::string ChangeKey(const struct stat& info) {
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(ModificationNs(info)) + ":" + std::to_string(info.st_size);
}

// At most kMaxFlagBytes of the content, each byte that is not printable shown as "?".
std::string Printable(const std::string& content) {
  std::string shown = content.substr(0, kMaxFlagBytes);
  for (char& c : shown) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return shown;
}

std::string Describe(const std::string& content, uint64_t length) {
  return std::to_string(length) + " bytes [" + Printable(content) + "]";
}

uid_t OwnerToExpect() {
  auto user = platform::ConsoleUser();
  return user ? user->uid : geteuid();
}

}  // namespace

std::shared_ptr<TolvSSOHandler> TolvSSOHandler::Create(Callback callback) {
  Instance& instance = ProcessInstance();
  std::lock_guard<std::mutex> lock(instance.mutex);
  if (instance.handler && !instance.handler->stopped.load()) instance.handler->StopWatching();
  std::shared_ptr<TolvSSOHandler> handler(new TolvSSOHandler(std::move(callback)));
  instance.handler = handler;
  return handler;
}

TolvSSOHandler::TolvSSOHandler(Callback callbackIn)
    : expectedOwner(OwnerToExpect()), callback(std::move(callbackIn)) {
  std::vector<std::string> candidates;
  if (GetSSOFlagFileCandidates(candidates) != 0 || candidates.empty()) {
    LibraryLog(kTag, kLogError, "", "%s: Can't find path to SSO check file", "TolvSSOHandler");
    return;
  }
  flagFilePath = candidates.front();
}

TolvSSOHandler::~TolvSSOHandler() {
  // The last holder may be this handler's own delay thread, so no delay thread is waited for;
  // one that holds the handler is the one ending here.
  stopped.store(true);
  std::shared_ptr<TolvFileWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(watcherMutex);
    watcher = fileWatcher;
  }
  if (watcher) watcher->Stop();
  if (watcherThread.valid()) watcherThread.wait();
}

void TolvSSOHandler::StartWatching() {
  std::lock_guard<std::mutex> control(controlMutex);
  if (startedOnce) return;
  startedOnce = true;
  {
    // Before the thread starts: it ends at once when it finds the handler stopped.
    std::lock_guard<std::mutex> lock(DebounceState().mutex);
    stopped.store(false);
  }
  if (!flagFilePath.empty()) {
    lastProcessedChangeNs.store(FileClockNowNs());
    watcherThread = threading::ThreadWrapper::RunAsync<void>(
        [this]() { StartSSOFileWatcher(); }, "AuthStatusFileWatcher");
  }
}

void TolvSSOHandler::StopWatching() {
  std::lock_guard<std::mutex> control(controlMutex);
  Debounce& debounce = DebounceState();
  {
    // Under the debounce mutex: a delivery tests stopped under it right before it calls out.
    std::lock_guard<std::mutex> lock(debounce.mutex);
    stopped.store(true);
    delayCondition.notify_all();
  }
  std::shared_ptr<TolvFileWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(watcherMutex);
    watcher = fileWatcher;
  }
  if (watcher) watcher->Stop();
  if (watcherThread.valid()) watcherThread.wait();
  watcherThread = std::future<void>();
  {
    // Its folder watch goes with it.
    std::lock_guard<std::mutex> lock(watcherMutex);
    fileWatcher.reset();
  }
  std::unique_lock<std::mutex> lock(debounce.mutex);
  if (!delayCondition.wait_for(lock, kDelayThreadBound, [this] { return delayThreads == 0; })) {
    LibraryLog(kTag, kLogError, "", "%s: delay thread still running", "StopWatching");
  }
}

bool TolvSSOHandler::IsWatching() {
  std::lock_guard<std::mutex> lock(watcherMutex);
  return fileWatcher && fileWatcher->IsRunning();
}

void TolvSSOHandler::StartSSOFileWatcher() {
  LibraryLog(kTag, kLogDebug, "", "%s: invoked", "StartSSOFileWatcher");
  std::shared_ptr<TolvFileWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(watcherMutex);
    // A stop that came before the watcher existed ends the thread here.
    if (stopped.load()) return;
    fileWatcher = std::make_shared<TolvFileWatcher>(
        flagFilePath,
        [this](TolvFileWatcher::TolvFileWatcher_Status status) { OnFlagFileChanged(status); });
    watcher = fileWatcher;
  }
  watcher->Start();
}

void TolvSSOHandler::OnFlagFileChanged(TolvFileWatcher::TolvFileWatcher_Status status) {
  if (flagFilePath.empty()) return;
  if (status != TolvFileWatcher::FileChanged) {
    LibraryLog(kTag, kLogError, "", "%s: Couldn't read TOLVU flag file", "operator()");
    return;
  }
  // The file is the user's to write: a link, a device, another owner's file or a huge one is
  // refused before anything is read.
  struct stat linkInfo;
  if (lstat(flagFilePath.c_str(), &linkInfo) != 0) return;  // removed: nothing to act on
  if (S_ISLNK(linkInfo.st_mode)) {
    LogRefused(ChangeKey(linkInfo), false, "a link");
    return;
  }
  // Opened as the console user: a link anywhere on the way leads nowhere the user could not go.
  int fd = -1;
  int openError = EPERM;
  {
    platform::UserFiles asUser(flagFilePath);
    if (asUser.ok()) {
      fd = open(flagFilePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      openError = errno;
    }
  }
  if (fd < 0) {
    if (openError == ENOENT) return;
    if (openError == ELOOP) {
      LogRefused(ChangeKey(linkInfo), false, "a link");
    } else {
      LibraryLog(kTag, kLogError, "", "%s: Couldn't read TOLVU flag file", "operator()");
    }
    return;
  }
  FileDescriptorHolder holder(fd);
  struct stat info;
  if (fstat(fd, &info) != 0) return;
  if (!S_ISREG(info.st_mode)) {
    LogRefused(ChangeKey(info), false, "not a regular file");
    return;
  }
  if (info.st_uid != expectedOwner) {
    LogRefused(ChangeKey(info), false, "another owner's file");
    return;
  }
  char buffer[kMaxFlagBytes];
  const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
  if (got < 0) {
    LibraryLog(kTag, kLogError, "", "%s: Couldn't read TOLVU flag file", "operator()");
    return;
  }
  const std::string content(buffer, static_cast<size_t>(got));

  const int64_t changeNs = ModificationNs(info);
  const int64_t lastNs = lastProcessedChangeNs.load();
  const bool newer = changeNs > lastNs || (changeNs == lastNs && content != lastProcessedContent);
  if (!newer) return;

  currentChangeKey = ChangeKey(info) + ":" + content;
  if (info.st_size > static_cast<off_t>(kMaxFlagBytes)) {
    LogRefused(currentChangeKey, true, Describe(content, static_cast<uint64_t>(info.st_size)));
    return;
  }
  // Otherwise the change stays not acted on, so a later event for it is looked at again.
  if (ProcessSSOFileData(content)) {
    lastProcessedChangeNs.store(changeNs);
    lastProcessedContent = content;
  }
}

bool TolvSSOHandler::ProcessSSOFileData(const std::string& content) {
  LibraryLog(kTag, kLogDebug, "", "%s: invoked", "ProcessSSOFileData");
  const unsigned delaySeconds = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::seconds>(deliveryDelay).count());
  const bool wholeSeconds = std::chrono::seconds(delaySeconds) == deliveryDelay;
  if (content == kSignIn) {
    LibraryLog(kTag, kLogInfo, "", "%s: TOLVU add token detected", "ProcessSSOFileData");
    if (wholeSeconds) {
      CallbackAsync(tolvcontroller::SSOSignIn, delaySeconds);
    } else {
      CallbackAsync(tolvcontroller::SSOSignIn, deliveryDelay);
    }
    return true;
  }
  if (content == kSignOut) {
    LibraryLog(kTag, kLogInfo, "", "%s: TOLVU remove token detected", "ProcessSSOFileData");
    if (wholeSeconds) {
      CallbackAsync(tolvcontroller::SSOSignOut, delaySeconds);
    } else {
      CallbackAsync(tolvcontroller::SSOSignOut, deliveryDelay);
    }
    return true;
  }
  LogRefused(currentChangeKey, true, Describe(content, content.size()));
  return false;
}

void TolvSSOHandler::LogRefused(const std::string& key, bool unknownContent,
                                const std::string& detail) {
  if (!key.empty() && key == lastRefusedKey) return;
  lastRefusedKey = key;
  if (unknownContent) {
    LibraryLog(kTag, kLogError, "", "%s: Unknown TOLVU flag content: %s", "ProcessSSOFileData",
               detail.c_str());
  } else {
    LibraryLog(kTag, kLogError, "", "%s: TOLVU flag file refused: %s", "OnFlagFileChanged",
               detail.c_str());
  }
}

void TolvSSOHandler::CallbackAsync(Trigger trigger, unsigned int delaySeconds) {
  CallbackAsync(trigger, std::chrono::seconds(delaySeconds));
}

void TolvSSOHandler::CallbackAsync(Trigger trigger, std::chrono::milliseconds delay) {
  Debounce& debounce = DebounceState();
  std::unique_lock<std::mutex> lock(debounce.mutex);
  if (stopped.load()) return;
  const auto now = std::chrono::steady_clock::now();
  if (debounce.lastDeliveryTime + delay < now) {
    LibraryLog(kTag, kLogInfo, "", "%s: immediately calling for %d", "CallbackAsync",
               static_cast<int>(trigger));
    debounce.lastDeliveryTime = now;
    debounce.heldTrigger = trigger;
    Deliver(trigger);
    return;
  }
  if (debounce.delayThreadRunning.load()) {
    LibraryLog(kTag, kLogInfo, "", "%s: Overwriting event from %d to %d", "CallbackAsync",
               static_cast<int>(debounce.heldTrigger), static_cast<int>(trigger));
    debounce.heldTrigger = trigger;
    return;
  }
  debounce.deliveryDeadline = now + delay;
  debounce.heldTrigger = trigger;
  debounce.delayThreadRunning.store(true);
  ++delayThreads;
  LibraryLog(kTag, kLogInfo, "", "%s: Started thread to delay notification", "CallbackAsync");
  // The delay thread holds its handler, so it never touches a destroyed one.
  std::shared_ptr<TolvSSOHandler> self = shared_from_this();
  try {
    tolvcontroller::RunDetachedNamedThread([self]() { self->RunDelayThread(); }, "",
                                           [self]() {
                                             std::lock_guard<std::mutex> skipped(
                                                 DebounceState().mutex);
                                             self->EndDelayThread();
                                           });
  } catch (const std::exception& error) {
    EndDelayThread();
    LibraryLog(kTag, kLogError, "", "%s: no delay thread: %s", "CallbackAsync", error.what());
  }
}

void TolvSSOHandler::RunDelayThread() {
  Debounce& debounce = DebounceState();
  std::unique_lock<std::mutex> lock(debounce.mutex);
  for (;;) {
    // Tested under the mutex that StopWatching sets it under, right before delivering.
    if (stopped.load()) {
      EndDelayThread();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (debounce.deliveryDeadline <= now) break;
    delayCondition.wait_until(lock, debounce.deliveryDeadline);
  }
  debounce.lastDeliveryTime = std::chrono::steady_clock::now();
  Deliver(debounce.heldTrigger);
  EndDelayThread();
}

void TolvSSOHandler::EndDelayThread() {
  DebounceState().delayThreadRunning.store(false);
  --delayThreads;
  delayCondition.notify_all();
}

void TolvSSOHandler::Deliver(Trigger trigger) {
  if (!callback) return;
  try {
    callback(trigger);
  } catch (...) {
    // The delay bookkeeping must go on; the callback reports its own failures.
    LibraryLog(kTag, kLogError, "", "%s: callback failed for %d", "CallbackAsync",
               static_cast<int>(trigger));
  }
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
