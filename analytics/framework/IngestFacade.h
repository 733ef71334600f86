#pragma once

#include "AnalyticsResult.h"

namespace quenta {
class Logger;
}

// The ingest service as plain calls with integer results (AnalyticsResult.h). Order of use:
// IngestInitialize, then create / add property / send as often as needed, and
// IngestDrainEvents with IngestTerminate at the end. The API key text of a queued send must
// stay valid until the event is uploaded; events that share the pointer share an upload.
int IngestInitialize(quenta::Logger* logger, int environment, const char* proxyUser,
                     const char* proxyPassword);
int IngestDrainEvents(int seconds);
int IngestSetProxyCredentials(const char* user, const char* password);
int IngestCreateEvent(char** outGuid, const char* project, const char* ingestType);
int IngestAddEventProperty(const char* guid, const char* name, const char* value);
// Mode 2 queues the event for the worker; any other mode uploads it on this thread.
int IngestSendEvent(const char* apiKey, const char* guid, int mode);
int IngestTerminate();
