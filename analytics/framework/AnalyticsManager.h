#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AnalyticsData.h"
#include "AnalyticsResult.h"
#include "AsynchEventProcessor.h"
#include "HTTPRequestInfo.h"
#include "Mutex.h"
#include "ServiceWaits.h"

namespace quenta {
class HTTPConnector;
class Logger;
}

namespace AnalyticsFramework {

// What one analytics service shares with the other: the table of created events, keyed by the
// GUID buffer handed to the caller (compared as a pointer), the send at once or through the
// worker, and the upload settings. Each service derives it and uploads its own way.
class AnalyticsManager {
 public:
  AnalyticsManager();
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  // Uploads a batch (at least one item); a result code.
  virtual int sendEvents(const std::vector<AnalyticsData*>& batch) = 0;

  int setProxyCredentials(const char* user, const char* password);
  // A copy of both, taken under their lock: uploads run on other threads.
  void copyProxyCredentials(std::string& user, std::string& password);
  AnalyticsData* findEvent(const char* guidHandle);
  int addEventProperty(const char* guidHandle, const char* name, const char* value);
  int sendEvent(const void* sendContext, const char* guidHandle, int mode);
  void removeEvent(const char* guidHandle);
  int drainEvents(uint32_t seconds);
  // Ends the worker (bounded) and forgets the processor; its final counts stay readable.
  int stopProcessor();

  // The common steps of the create calls: a GUID buffer for the event, handed out through
  // outHandle, and the event in the table. -2 when no GUID can be made.
  int addNewEvent(std::unique_ptr<AnalyticsEvent> event, char** outHandle);

  // Starts the worker; the service's init calls it once.
  void startProcessor(bool startWorker = true);
  // The time for uploads is up: ends every upload in flight, and every later one and every
  // resend fails at once. For good: the manager is about to go.
  void cancelUploads();
  bool uploadsCancelled();
  // The uploads in flight, which SendEvent's requests join so that cancelUploads reaches them.
  quenta::ServiceWaits& uploads() { return uploads_; }
  // The pause before a resend; false, at once, when uploads are cancelled before or during it.
  bool pauseBeforeResend(int32_t milliseconds);

  // The worker's counts so far, or the final ones once it has stopped.
  ProcessorCounts queueCounts() const;
  size_t eventCount();

  std::string endpoint;
  std::string requestPath;
  std::string proxyUser;
  std::string proxyPassword;
  bool batchMode = false;
  quenta::Logger* logger = nullptr;
  std::unique_ptr<AsynchEventProcessor> processor;

 protected:
  // Not virtual: each service's singleton is deleted through its own type.
  ~AnalyticsManager();

 private:
  struct Entry {
    std::unique_ptr<char[]> guid;
    std::unique_ptr<AnalyticsData> data;
  };

  quenta::Mutex credentialsLock_;
  quenta::Mutex eventsLock_;
  std::map<const char*, Entry> events_;
  ProcessorCounts finalCounts_;

  quenta::ServiceWaits uploads_;  // never resumed once cancelled
};

// One HTTP POST of the body to the manager's endpoint and request path: 0, or -5 (timed out),
// -9 (the proxy demands authentication) or -1.
int SendEvent(AnalyticsManager* manager, std::string& responseBody, const std::string& body,
              const quenta::HTTPParameterMap& queryParameters,
              const quenta::HTTPParameterMap& headers);

// The result code of an HTTP client status.
int MapHTTPStatus(int32_t status);

}  // namespace AnalyticsFramework
