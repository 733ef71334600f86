#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AnalyticsManager.h"

namespace AnalyticsFramework {

// The ingest service: every queued event of one API key goes out in one JSON upload. One
// instance per process.
class IngestManager final : public AnalyticsManager {
 public:
  static IngestManager* getInstance();
  static void destroyInstance();

  // Keeps the logger and the environment (1 stage, otherwise production), starts the worker.
  // Once per manager.
  int init(quenta::Logger* logger, int environment, const char* user, const char* password);
  int createEvent(char** outHandle, const char* project, const char* ingestType);
  // Items without an API key are skipped; a batch left with none sends nothing (-3).
  int sendEvents(const std::vector<AnalyticsData*>& batch) override;

  // The built-in ingest base address of the environment (the `services` setting
  // "analyticsIngest" replaces both).
  static std::string environmentEndpoint(int environment);

  int32_t environment = 0;

 private:
  IngestManager();
  ~IngestManager() = default;

  bool initialized_ = false;
};

}  // namespace AnalyticsFramework
