#pragma once

#include "AnalyticsResult.h"

namespace quenta {
class Logger;
}

// The event-tracking service as plain calls with integer results (AnalyticsResult.h). Order of
// use: QTRInitialize, QTRCreateClientAppDescriptor, then create / add property / send as often
// as needed, and QTRDrainEvents with QTRTerminate at the end. An event's GUID handle is the
// very pointer QTRCreateEvent handed out; it is invalid once sent.
int QTRInitialize(quenta::Logger* logger, int environment, const char* proxyUser,
                  const char* proxyPassword);
int QTRDrainEvents(int seconds);
int QTRSetProxyCredentials(const char* user, const char* password);
int QTRCreateClientAppDescriptor(const char** outHandle, const char* clientAppName,
                                 const char* clientAppVersion, const char* qtrPrefix);
int QTRCreateEvent(char** outGuid, const char* eventCode, const char* eventSubCode,
                   const char* userGuid, const char* eventReqActionCode, const char* userTID,
                   const char* blob);
int QTRAddEventProperty(const char* guid, const char* name, const char* value);
// Mode 2 queues the event for the worker; any other mode uploads it on this thread.
int QTRSendEvent(const char* descriptor, const char* guid, int mode);
int QTRTerminate();
