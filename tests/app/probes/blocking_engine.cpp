// An install engine that stays in its workflow until the test lets it go. The start record's
// application XML names a folder: the engine makes "entered" there, waits for "release" (a
// minute at most), makes "returning" and returns that the suite was installed.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "engine/BrenkApi.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

int32_t Workflow(const BrenkStartRecord* start) {
  if (start == nullptr || start->applicationXml == nullptr) return 1;
  const std::string folder = start->applicationXml;
  std::ofstream(folder + "/entered").put('1');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!Exists(folder + "/release") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ofstream(folder + "/returning").put('1');
  return BRENK_RESULT_INSTALLED;
}

}  // namespace

PROBE_EXPORT int32_t brenk_startWorkflow(const BrenkStartRecord* start, int64_t*) {
  return Workflow(start);
}

PROBE_EXPORT int32_t brenk_startWorkflowWithData(const BrenkStartRecord* start, const char*,
                                                 int64_t*) {
  return Workflow(start);
}
