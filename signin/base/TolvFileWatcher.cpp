/*
 * Watches the file's parent folder on the thread that calls Start, picks out the reports for the
 * one path and passes them through NotifyStatus to the handler given at construction. Start blocks
 * in its loop until Stop interrupts the watch from another thread; mutex_ guards the two flags and
 * the shared watch. A stop request is not reset, so an object cannot be started again after Stop.
 */
#include "signin/base/TolvFileWatcher.h"

#include <utility>
#include <vector>

#include "platform/FileWatch.h"
#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

TolvFileWatcher::TolvFileWatcher(const std::string& path, Callback callback)
    : path_(path), callback_(std::move(callback)) {}

TolvFileWatcher::TolvFileWatcher(const std::string& path, StatusHandler statusHandler)
    : path_(path), statusHandler_(std::move(statusHandler)), contentDelivery_(false) {}

TolvFileWatcher::~TolvFileWatcher() { Stop(); }

void TolvFileWatcher::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_) return;
  }
  std::string folder = path_;
  OSUtils::RemoveLastPathComponent(folder);
  std::shared_ptr<platform::FolderWatch> watch = std::make_shared<platform::FolderWatch>();
  if (!watch->Open(folder.empty() ? "." : folder)) {
    NotifyStatus(WatchFailed);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A Stop while the watch was being set up must not be lost.
    if (stopRequested_) return;
    running_ = true;
    platformData_ = std::make_shared<TolvPlatformData>();
    platformData_->watch = watch;
  }
  // Names arrive relative to the folder: with folder "a/b", the name "c" is compared as "a/b/c".
  // The root needs its own case to avoid a double slash.
  const std::string prefix = folder.empty() ? "" : (folder == "/" ? folder : folder + "/");
  std::vector<std::string> names;
  while (watch->Wait(&names)) {
    for (const std::string& name : names) {
      // A lost batch (empty name) may have held the file's change.
      if (name.empty() || prefix + name == path_) NotifyStatus(FileChanged);
    }
    names.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

void TolvFileWatcher::Stop() {
  std::shared_ptr<TolvPlatformData> data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
    if (running_) data = platformData_;
  }
  // Interrupted outside the lock; the copied pointer keeps the watch alive even if Start ends
  // meanwhile.
  if (data && data->watch) data->watch->Interrupt();
}

bool TolvFileWatcher::IsRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void TolvFileWatcher::NotifyStatus(TolvFileWatcher_Status status) {
  if (!contentDelivery_ || !callback_) {
    if (statusHandler_) statusHandler_(status);
    return;
  }
  std::string content;
  // Only a change is read; WatchFailed goes out with empty content.
  if (status == FileChanged && !OSUtils::ReadFile(path_, content)) {
    status = ReadFailed;
    content.clear();
  }
  callback_(status, content);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
