#pragma once

#include <cstdint>
#include <string>

#include "AdaptiveConnectionController.h"
#include "DownloadErrorStatus.h"
#include "IAdaptiveTarget.h"

namespace dle {

class FileDownloadManager;

// The thread that drives one running download on a 10 ms tick: progress and statistics for the
// client, the errors the jobs recorded, connections that hang, the adaptive connection count,
// and, once the last segment is written, the file under its final name.
class DownloadMonitor : private IAdaptiveTarget {
 public:
  explicit DownloadMonitor(FileDownloadManager& manager);

  // The thread body; returns when the download ended, failed or was stopped.
  void run();

 private:
  void completeDownload();
  bool publishByRename();
  bool publishByGunzip();
  // Never over a file of that name: the status says why.
  void refuseExistingTarget(const char* message);
  void dispatchErrors();
  void watchdog();
  void reportStatistics();
  void notifyStatus(const DownloadErrorStatus& status);
  // The manager was told to stop: nothing more is started.
  bool stopAsked() const;

  // What the adaptive connection count needs of the download.
  uint64_t byteTotal() override;
  int32_t serializerQueueLength() override;
  int32_t activeConnections() override;
  int32_t maxConnections() override;
  void addConnection() override;
  void removeConnection() override;
  int32_t notify(int32_t kind, void* data, uint64_t size) override;

  FileDownloadManager& manager_;
  AdaptiveConnectionController controller_;
  bool stopFlag_ = false;
};

}  // namespace dle
