#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class FolderWatch;
}

namespace zorvo {
namespace tolv {
namespace internal {

// What another thread needs to end a running watch.
struct TolvPlatformData {
  std::shared_ptr<platform::FolderWatch> watch;
};

// Watches one file through its parent folder and hands each change's content to the callback,
// on the thread that runs Start.
class TolvFileWatcher {
 public:
  enum TolvFileWatcher_Status {
    FileChanged = 0,  // the file was read after a change: the whole content
    WatchFailed = 1,  // the folder could not be watched; Start returned
    ReadFailed = 2,   // a change was reported but the file could not be opened
  };
  using StatusHandler = std::function<void(TolvFileWatcher_Status)>;
  using Callback = std::function<void(TolvFileWatcher_Status, std::string&)>;

  TolvFileWatcher(const std::string& path, Callback callback);
  // Reports the status alone and leaves the file unread, for an owner that reads it its own way.
  TolvFileWatcher(const std::string& path, StatusHandler statusHandler);
  // The owner lets Start return before it destroys the watcher.
  ~TolvFileWatcher();
  TolvFileWatcher(const TolvFileWatcher&) = delete;
  TolvFileWatcher& operator=(const TolvFileWatcher&) = delete;

  // Blocks until Stop; returns at once after one WatchFailed when the folder cannot be watched,
  // and at once when Stop came first.
  void Start();
  // From any thread; does not wait for Start to return. Remembered, so a Start that has not
  // begun watching yet returns instead of blocking.
  void Stop();
  // True while Start watches: changes from then on are reported.
  bool IsRunning();

 private:
  void NotifyStatus(TolvFileWatcher_Status status);

  std::string path_;
  StatusHandler statusHandler_;
  Callback callback_;
  bool contentDelivery_ = true;
  bool running_ = false;
  bool stopRequested_ = false;
  std::mutex mutex_;
  std::shared_ptr<TolvPlatformData> platformData_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
