#pragma once

#include <cstdint>

namespace dle {

// Progress of one download (notification kind 8).
struct DownloadProgress {
  // Bytes already downloaded and written.
  uint64_t bytes = 0;
  int32_t reserved = 0;
  // The manager's state (FileDownloadManager::State).
  int32_t state = 3;
};

}  // namespace dle
