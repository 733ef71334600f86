/*
 * Uploads ingest events in batches as one JSON document. init fixes the address and starts the
 * worker, createEvent fills an event and hands it to the base class, and sendEvents completes,
 * serializes and posts what it is given, with at most one resend. The single instance is made and
 * deleted under one mutex.
 */
#include "IngestManager.h"

#include <json/json.h>

#include "AnalyticsTimings.h"
#include "AnalyticsUtils.h"
#include "IngestEvent.h"
#include "Logger.h"

namespace AnalyticsFramework {

namespace {

// A function-local static is built on first use, so the mutex is ready even for a call made during
// static initialization.
quenta::Mutex& IngestManagerMutex() {
  static quenta::Mutex mutex;
  return mutex;
}

IngestManager* g_instance = nullptr;  // under IngestManagerMutex

}  // namespace

IngestManager::IngestManager() { batchMode = true; }

IngestManager* IngestManager::getInstance() {
  quenta::ScopedLock guard(IngestManagerMutex());
  if (g_instance == nullptr) g_instance = new IngestManager();
  return g_instance;
}

// The lock is held through the delete, so a getInstance on another thread waits and then makes a
// new manager. Pointers taken earlier are invalid afterwards.
void IngestManager::destroyInstance() {
  quenta::ScopedLock guard(IngestManagerMutex());
  delete g_instance;
  g_instance = nullptr;
}

std::string IngestManager::environmentEndpoint(int environment) {
  const char* host = environment == 1 ? "https://ingest-stage.velmora-services.invalid"
                                      : "https://ingest.velmora-services.invalid";
  return serviceBaseAddress("analyticsIngest", host);
}

int IngestManager::init(quenta::Logger* newLogger, int newEnvironment, const char* user,
                        const char* password) {
  // A second call returns success but ignores its arguments: logger, environment and credentials
  // stay as first given.
  if (initialized_) return kAnalyticsSuccess;
  initialized_ = true;
  logger = newLogger;
  environment = newEnvironment;
  endpoint = environmentEndpoint(newEnvironment);
  requestPath = "/ingest/";
  setProxyCredentials(user, password);
  // Started last, since the worker's uploads use the address and credentials set above.
  startProcessor();
  return kAnalyticsSuccess;
}

int IngestManager::createEvent(char** outHandle, const char* project, const char* ingestType) {
  if (outHandle == nullptr || project == nullptr || ingestType == nullptr) {
    return kAnalyticsBadArgument;
  }
  std::unique_ptr<IngestEvent> event(new IngestEvent);
  event->project = project;
  event->ingestType = ingestType;
  event->environment = environment;
  return addNewEvent(std::move(event), outHandle);
}

int IngestManager::sendEvents(const std::vector<AnalyticsData*>& batch) {
  Json::Value events(Json::arrayValue);
  std::string apiKey;
  for (AnalyticsData* item : batch) {
    IngestEvent* event = item == nullptr ? nullptr : dynamic_cast<IngestEvent*>(item->event.get());
    if (event == nullptr) {
      if (logger) logger->Warn("IngestManager", "Data not found in vector");
      continue;
    }
    const char* key = static_cast<const char*>(item->sendContext);
    if (key == nullptr || *key == '\0') {
      if (logger) logger->Warn("IngestManager", "cadId not found in data");
      continue;
    }
    // One request has one key header, taken from the last usable item, so the items of a batch
    // must share one key.
    apiKey = key;
    event->time = getCurrentTimeStamp();
    // One id fills whichever of the two is missing; values the caller set are kept.
    if (!event->hasProperty("event.device_guid") || !event->hasProperty("event.session_guid")) {
      std::string id = getWorkflowID(kWorkflowIdKindEvents);
      // Cuts the first and last character, so {ab} becomes ab; two characters leave an empty
      // string.
      if (id.size() >= 2) id = id.substr(1, id.size() - 2);
      if (!event->hasProperty("event.device_guid")) event->setProperty("event.device_guid", id.c_str());
      if (!event->hasProperty("event.session_guid")) event->setProperty("event.session_guid", id.c_str());
    }
    event->toJsonValue(events);
  }
  // Nothing usable: no request that carries nothing.
  if (events.empty()) return kAnalyticsBadArgument;

  Json::Value document(Json::objectValue);
  document["events"] = events;
  const std::string body = WriteCompactJson(document);
  // The key goes in the header only: addresses end up in logs and proxies.
  const quenta::HTTPParameterMap headers = {{"Content-Type", "application/json"},
                                            {"x-api-key", apiKey}};
  int result = kAnalyticsUploadFailed;
  // The same body goes out at most twice, so a resend keeps the times of the first try. A proxy
  // that asks for credentials ends the loop at once, as success does.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::string response;
    result = SendEvent(this, response, body, {}, headers);
    if (result == kAnalyticsSuccess || result == kAnalyticsProxyAuthRequired) break;
    // A cancelled upload may have reached the service: it is never sent again.
    if (uploadsCancelled()) break;
    if (attempt == 2) {
      if (logger) logger->Info("Ingest: Retrial also failed; Ignoring this event...");
      break;
    }
    if (logger) logger->Info("Ingest: Event response not successful; trying once again...");
    if (!pauseBeforeResend(GetAnalyticsTimings().resendPauseMs)) break;
  }
  return result;
}

}  // namespace AnalyticsFramework
