#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signin/base/HttpRequestData.h"
#include "signin/base/TolvIngestEvent.h"

namespace zorvo {
namespace tolv {
namespace internal {

enum IngestState : int32_t {
  kIngestInitialization = 0,
  kIngestRunning = 1,
  kIngestPause = 2,
  kIngestShutdown = 3,
  kIngestDisabled = 4,
};

enum IngestPostResult : int32_t {
  kIngestPostSuccess = 0,
  kIngestNoRequestHandle = 2,
  kIngestRequestFailed = 3,
  kIngestServiceRejected = 4,
  kIngestEmptyBody = 5,
  kIngestNotConfigured = 6,
};

// The manager's waits; tests shorten them.
struct IngestTimings {
  std::chrono::milliseconds flushWait{std::chrono::seconds(300)};
  std::chrono::milliseconds idleWait{std::chrono::hours(1)};
  std::chrono::milliseconds monitorPeriod{std::chrono::seconds(900)};
};

using IngestEventPtr = std::shared_ptr<TolvIngestEvent>;

// Queues the library's analytics events and uploads them in batches of up to ten on a thread
// of its own; a second thread turns the success counters into summaries. Best effort: a batch
// is sent once, and what is queued or being uploaded at shutdown is dropped.
class TolvIngestManager {
 public:
  static constexpr size_t kBatchCapacity = 10;
  static constexpr size_t kQueueTrimThreshold = 1000;

  ~TolvIngestManager();
  TolvIngestManager(const TolvIngestManager&) = delete;
  TolvIngestManager& operator=(const TolvIngestManager&) = delete;

  static void StartIngest(int mode);
  // Returns once both threads have ended; an upload in progress is cancelled, not waited out.
  static void Shutdown();
  static TolvIngestManager* GetInstance();
  static bool IsIngestActive();
  static void QueueEvent(const IngestEventPtr& event);
  static void LoadIngestSettings();
  static void CleanEventQ();
  static std::string GetStateName();
  static int32_t GetState();
  static int GetAccessToken(std::string& token);
  static std::string ParseErrorResponse(const std::string& body);
  // The upload's headers in their order; Authorization only with a token.
  static HttpHeaderList BuildIngestHeaders(const std::string& userAgent,
                                           const std::string& token);
  static std::string GetEventRequestBody(const std::vector<IngestEventPtr>& batch);
  static void MonitorSuccessEventsThread();

  void StartIngestService();
  void ProcessTolvIngestEvents();
  bool FilterRepeatedStorageReads(std::vector<IngestEventPtr>& batch);
  int PostTolvIngestEventToOstrel(const std::string& body);

  static void SetTimings(const IngestTimings& timings);
  static IngestTimings GetTimings();
  // Test seam: runs on the processing thread after it chose a wait (idle: the long one),
  // before it waits. Returns once the hook before has returned; that one is not called again.
  static void SetBeforeWaitHook(std::function<void(bool idle)> hook);
  static size_t QueuedCount();
  // Whether the last start made threads (false when settings disabled ingest).
  static bool HasThreads();
  // Passes of the processing loop so far (a test sees that an idle thread stays still).
  static uint64_t ProcessingPasses();

 private:
  TolvIngestManager();
  static bool ShouldStop();

  bool principalReadReported_ = false;
  bool proxyReadReported_ = false;
  std::future<void> processingThread_;
  std::future<void> monitorThread_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
