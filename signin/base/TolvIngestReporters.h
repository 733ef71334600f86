#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace zorvo {
namespace tolv {
namespace internal {

// Successes are counted per step and sent as periodic summaries instead of one by one.
class TolvIngestSuccessCounters {
 public:
  static TolvIngestSuccessCounters& GetInstance();
  // A new step keeps the kind of its first success.
  void Add(int32_t step, int32_t kind);
  bool Contains(int32_t step);
  int32_t GetKind(int32_t step);
  // The count, reset to 0 in the same step; 0 for an unknown step.
  uint64_t TakeCount(int32_t step);
  std::set<int32_t> GetSteps();

 private:
  TolvIngestSuccessCounters() = default;
  struct Entry {
    int32_t kind;
    uint64_t count;
  };
  std::mutex mutex_;
  std::map<int32_t, Entry> entries_;
  std::set<int32_t> steps_;
};

// Each does nothing unless the ingest manager is active.
void PostTolvIngestNetworkEvent(int32_t step, const std::string& clientId,
                                const std::string& serviceCode, int32_t errorCode,
                                int32_t osErrorCode, const std::string& apiName,
                                const std::string& contextGuid, int32_t eventType,
                                uint64_t count);
void PostTolvIngestWorkflowEvent(int32_t step, const std::string& clientId,
                                 const std::string& serviceCode, const std::string& contentId,
                                 const std::string& contentCategory,
                                 const std::string& contentAction,
                                 const std::string& destinationUrl,
                                 const std::string& contentSize, int32_t errorCode,
                                 int32_t eventType, uint64_t count);
// Also nothing for keychain statuses that are not worth reporting.
void PostTolvIngestStorageEvent(int32_t step, int32_t errorCode, const std::string& osErrorText,
                                int32_t eventType, uint64_t count);
void CountIngestSuccess(int32_t step, int32_t kind);
void PostNetworkSuccessSummary(int32_t step, uint64_t count);
void PostStorageSuccessSummary(int32_t step, uint64_t count);
// False for the keychain's duplicate-item and item-not-found statuses.
bool IsReportableStorageError(const std::string& osErrorText);

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
