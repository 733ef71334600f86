/*
 * Forwards plain calls to the one QTRManager, which getInstance makes on first use, and returns
 * its integer results unchanged. The create calls leave null checks to the manager, which accepts
 * null for some event fields; the calls that take a handle refuse null here.
 */
#include "QTRFacade.h"

#include "QTRManager.h"

using AnalyticsFramework::QTRManager;

int QTRInitialize(quenta::Logger* logger, int environment, const char* proxyUser,
                  const char* proxyPassword) {
  return QTRManager::getInstance()->init(logger, environment, proxyUser, proxyPassword);
}

// Negative seconds become 0, so -5 waits no time instead of wrapping to a huge unsigned value.
int QTRDrainEvents(int seconds) {
  return QTRManager::getInstance()->drainEvents(seconds < 0 ? 0u : static_cast<uint32_t>(seconds));
}

int QTRSetProxyCredentials(const char* user, const char* password) {
  if (user == nullptr || password == nullptr) return AnalyticsFramework::kAnalyticsBadArgument;
  return QTRManager::getInstance()->setProxyCredentials(user, password);
}

int QTRCreateClientAppDescriptor(const char** outHandle, const char* clientAppName,
                                 const char* clientAppVersion, const char* qtrPrefix) {
  return QTRManager::getInstance()->createClientAppDescriptor(outHandle, clientAppName,
                                                              clientAppVersion, qtrPrefix);
}

int QTRCreateEvent(char** outGuid, const char* eventCode, const char* eventSubCode,
                   const char* userGuid, const char* eventReqActionCode, const char* userTID,
                   const char* blob) {
  return QTRManager::getInstance()->createEvent(outGuid, eventCode, eventSubCode, userGuid,
                                                eventReqActionCode, userTID, blob);
}

int QTRAddEventProperty(const char* guid, const char* name, const char* value) {
  if (guid == nullptr || name == nullptr || value == nullptr) {
    return AnalyticsFramework::kAnalyticsBadArgument;
  }
  return QTRManager::getInstance()->addEventProperty(guid, name, value);
}

int QTRSendEvent(const char* descriptor, const char* guid, int mode) {
  if (descriptor == nullptr || guid == nullptr) return AnalyticsFramework::kAnalyticsBadArgument;
  return QTRManager::getInstance()->sendEvent(descriptor, guid, mode);
}

// Stopping comes first because the worker calls back into the manager to upload. Deleting the
// manager also ends the descriptor handles, so after a new QTRInitialize the descriptors must be
// created again.
int QTRTerminate() {
  QTRManager::getInstance()->stopProcessor();
  QTRManager::destroyInstance();
  return AnalyticsFramework::kAnalyticsSuccess;
}
