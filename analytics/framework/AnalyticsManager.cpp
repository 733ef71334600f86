/*
 * Carries an event from creation to upload. A new event is stored in a table under the address of
 * its GUID buffer, and that address is the handle the caller uses to add properties and then to
 * send. A send hands the event either to the worker's queue or straight to the derived service's
 * sendEvents, and the event leaves the table afterwards whatever the outcome. Uploads go out
 * through the free SendEvent, which joins them to the shared uploads_ so that one cancel reaches
 * them. The table and the proxy credentials each have their own lock, and neither is held during a
 * request.
 */
#include "AnalyticsManager.h"

#include <chrono>
#include <cstring>

#include "AnalyticsTimings.h"
#include "AnalyticsUtils.h"
#include "HTTPConnector.h"
#include "Logger.h"

namespace AnalyticsFramework {

AnalyticsManager::AnalyticsManager() = default;

AnalyticsManager::~AnalyticsManager() {
  // The worker calls back into this object; it must be gone first.
  stopProcessor();
  quenta::ScopedLock guard(eventsLock_);
  events_.clear();
}

int AnalyticsManager::setProxyCredentials(const char* user, const char* password) {
  quenta::ScopedLock guard(credentialsLock_);
  // Null keeps the stored value; an empty string replaces it.
  if (user != nullptr) proxyUser = user;
  if (password != nullptr) proxyPassword = password;
  return kAnalyticsSuccess;
}

void AnalyticsManager::copyProxyCredentials(std::string& user, std::string& password) {
  quenta::ScopedLock guard(credentialsLock_);
  user = proxyUser;
  password = proxyPassword;
}

AnalyticsData* AnalyticsManager::findEvent(const char* guidHandle) {
  quenta::ScopedLock guard(eventsLock_);
  // The key is the buffer's address, so the same GUID text in another buffer is not found, and
  // null is simply a miss. The pointer returned is good only until removeEvent takes the entry.
  auto found = events_.find(guidHandle);
  return found == events_.end() ? nullptr : found->second.data.get();
}

int AnalyticsManager::addNewEvent(std::unique_ptr<AnalyticsEvent> event, char** outHandle) {
  std::string guid;
  // A null event or null outHandle gives the same -2 as a failed GUID; outHandle is not written
  // and the event is freed on return.
  if (!event || outHandle == nullptr || !createEventGUID(guid)) return kAnalyticsNoGuid;
  Entry entry;
  entry.guid.reset(new char[guid.size() + 1]);
  std::memcpy(entry.guid.get(), guid.c_str(), guid.size() + 1);
  event->eventGuid = guid;
  event->guidHandle = entry.guid.get();
  entry.data.reset(new AnalyticsData);
  entry.data->event = std::move(event);
  // Moving the entry into the table moves ownership, not the buffer, so the map key, the event's
  // guidHandle and the caller's handle stay the same address.
  char* handle = entry.guid.get();
  if (logger) logger->Info("Event Guid generated is: '%s'", guid.c_str());
  {
    quenta::ScopedLock guard(eventsLock_);
    events_.emplace(handle, std::move(entry));
  }
  *outHandle = handle;
  return kAnalyticsSuccess;
}

int AnalyticsManager::addEventProperty(const char* guidHandle, const char* name,
                                       const char* value) {
  AnalyticsData* item = findEvent(guidHandle);
  if (item == nullptr) {
    if (logger) logger->Info("There is no event with eventguid '%s'", guidHandle ? guidHandle : "");
    return kAnalyticsNoSuchEvent;
  }
  if (item->event->setProperty(name, value)) return kAnalyticsSuccess;
  if (logger) {
    logger->Error("", "Adding Property '%s' with value '%s' for eventguid '%s' failed",
                  name ? name : "", value ? value : "", item->event->eventGuid.c_str());
  }
  return kAnalyticsNoGuid;
}

int AnalyticsManager::sendEvent(const void* sendContext, const char* guidHandle, int mode) {
  if (guidHandle == nullptr) return kAnalyticsBadArgument;
  AnalyticsData* item = findEvent(guidHandle);
  if (item == nullptr) {
    if (logger) logger->Error("", "Invalid Event to be send. There is no event with GUID: '%s'",
                              guidHandle);
    return kAnalyticsNoSuchEvent;
  }
  item->sendContext = sendContext;
  if (mode == kSendModeQueued) {
    // Once queued, the item belongs to the worker, which may send and free it before enqueue
    // returns, so it is not touched again here. A refused item is still ours and is removed below.
    if (processor && processor->enqueue(item)) return kAnalyticsSuccess;
    removeEvent(guidHandle);
    return kAnalyticsUploadFailed;
  }
  const int result = sendEvents({item});
  // Removed even when the upload failed: a handle is good for one send, and using it again gives
  // -7.
  removeEvent(guidHandle);
  return result;
}

void AnalyticsManager::removeEvent(const char* guidHandle) {
  Entry removed;
  {
    quenta::ScopedLock guard(eventsLock_);
    auto found = events_.find(guidHandle);
    if (found == events_.end()) return;
    removed = std::move(found->second);
    events_.erase(found);
  }
  // Freed outside the lock.
}

int AnalyticsManager::drainEvents(uint32_t seconds) {
  if (processor) processor->drain(seconds);
  return kAnalyticsSuccess;
}

void AnalyticsManager::startProcessor(bool startWorker) {
  if (processor) return;
  processor.reset(new AsynchEventProcessor(this, startWorker));
  // The worker may already be running, as the constructor starts it; the processor keeps the
  // logger in an atomic for that reason.
  processor->setLogger(logger);
}

int AnalyticsManager::stopProcessor() {
  if (!processor) return kAnalyticsSuccess;
  processor->stop();
  // Read after stop, which can still add sent and discarded events, and before reset frees the
  // counters.
  finalCounts_ = processor->counts();
  processor.reset();
  return kAnalyticsSuccess;
}

void AnalyticsManager::cancelUploads() { uploads_.cancel(); }

bool AnalyticsManager::uploadsCancelled() { return uploads_.cancelled(); }

bool AnalyticsManager::pauseBeforeResend(int32_t milliseconds) {
  return uploads_.pause(std::chrono::milliseconds(milliseconds));
}

ProcessorCounts AnalyticsManager::queueCounts() const {
  return processor ? processor->counts() : finalCounts_;
}

size_t AnalyticsManager::eventCount() {
  quenta::ScopedLock guard(eventsLock_);
  return events_.size();
}

int MapHTTPStatus(int32_t status) {
  if (status == quenta::kHTTPResultSuccess) return kAnalyticsSuccess;
  if (status == quenta::kHTTPResultTimeout) return kAnalyticsTimedOut;
  // The client retries a 407 itself and reports a proxy that still wants credentials as 191.
  if (status == quenta::kHTTPResultProxyAuthRequired ||
      status == quenta::kHTTPResultProxyAuthFailed) {
    return kAnalyticsProxyAuthRequired;
  }
  // Whatever is left, a server error as much as a failed connection, becomes -1.
  return kAnalyticsUploadFailed;
}

int SendEvent(AnalyticsManager* manager, std::string& responseBody, const std::string& body,
              const quenta::HTTPParameterMap& queryParameters,
              const quenta::HTTPParameterMap& headers) {
  quenta::HTTPConnector connector;
  quenta::HTTPRequestInfo request;
  request.urlBase = manager->endpoint;
  request.path = quenta::HTTPConnector::BuildRequestURL(manager->requestPath, queryParameters);
  request.method = "POST";
  request.headers = headers;
  request.body = body;
  request.timeoutSeconds = GetAnalyticsTimings().requestTimeoutSeconds;
  request.port = 0;
  request.compression = false;
  std::string user;
  std::string password;
  // Copied once per request, so credentials changed during an upload apply from the next one.
  manager->copyProxyCredentials(user, password);
  connector.SetProxyCredentials(user, password);
  connector.SetLogger(manager->logger);
  quenta::Logger* logger = manager->logger;
  if (logger) logger->Trace("Sending event: %s", body.c_str());
  quenta::HTTPParameterMap responseHeaders;
  if (manager->uploadsCancelled()) {
    if (logger) logger->Error("", "SendEvent failed. The time for uploads is up");
    return kAnalyticsUploadFailed;
  }
  int32_t status;
  {
    // A cancel between the look above and here still ends the request at once.
    quenta::ServiceWaits::Member upload(&manager->uploads(), connector);
    // Blocks the calling thread until a reply, the timeout or a cancel. The connector outlives
    // this block, so it has left the uploads before it is destroyed.
    status = connector.SendHTTPRequest(request, &responseHeaders, &responseBody);
  }
  if (status == quenta::kHTTPResultSuccess) {
    if (logger) logger->Debug("Events sent successfully");
    return kAnalyticsSuccess;
  }
  if (logger) logger->Error("", "SendEvent failed. HTTPConnectorResponse is : %d", status);
  return MapHTTPStatus(status);
}

}  // namespace AnalyticsFramework
