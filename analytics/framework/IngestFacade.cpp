/*
 * Passes plain calls on to the one IngestManager, which getInstance makes on first use. Null keys,
 * GUIDs, names and values are turned away here; createEvent's arguments are checked by the manager
 * itself.
 */
#include "IngestFacade.h"

#include "IngestManager.h"

using AnalyticsFramework::IngestManager;

int IngestInitialize(quenta::Logger* logger, int environment, const char* proxyUser,
                     const char* proxyPassword) {
  return IngestManager::getInstance()->init(logger, environment, proxyUser, proxyPassword);
}

// A negative time counts as 0; cast directly, -1 would become 4294967295 seconds.
int IngestDrainEvents(int seconds) {
  return IngestManager::getInstance()->drainEvents(seconds < 0 ? 0u
                                                               : static_cast<uint32_t>(seconds));
}

int IngestSetProxyCredentials(const char* user, const char* password) {
  if (user == nullptr || password == nullptr) return AnalyticsFramework::kAnalyticsBadArgument;
  return IngestManager::getInstance()->setProxyCredentials(user, password);
}

int IngestCreateEvent(char** outGuid, const char* project, const char* ingestType) {
  return IngestManager::getInstance()->createEvent(outGuid, project, ingestType);
}

int IngestAddEventProperty(const char* guid, const char* name, const char* value) {
  if (guid == nullptr || name == nullptr || value == nullptr) {
    return AnalyticsFramework::kAnalyticsBadArgument;
  }
  return IngestManager::getInstance()->addEventProperty(guid, name, value);
}

int IngestSendEvent(const char* apiKey, const char* guid, int mode) {
  if (apiKey == nullptr || guid == nullptr) return AnalyticsFramework::kAnalyticsBadArgument;
  return IngestManager::getInstance()->sendEvent(apiKey, guid, mode);
}

// The worker uploads through the manager's sendEvents, so it is stopped before the manager is
// deleted. The next call of this service makes a new manager, which needs IngestInitialize again.
int IngestTerminate() {
  IngestManager::getInstance()->stopProcessor();
  IngestManager::destroyInstance();
  return AnalyticsFramework::kAnalyticsSuccess;
}
