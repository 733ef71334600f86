#pragma once

namespace AnalyticsFramework {

// The integer results of both facades.
enum AnalyticsResult : int {
  kAnalyticsSuccess = 0,
  kAnalyticsUploadFailed = -1,  // also: the queue refused the event
  kAnalyticsNoGuid = -2,        // also: the property cannot be set
  kAnalyticsBadArgument = -3,
  kAnalyticsTimedOut = -5,
  kAnalyticsXmlNotBuilt = -6,
  kAnalyticsNoSuchEvent = -7,
  kAnalyticsNoSuchDescriptor = -8,
  kAnalyticsProxyAuthRequired = -9,
};

// Send modes: queued on the worker, else uploaded on the caller's thread.
constexpr int kSendModeQueued = 2;

}  // namespace AnalyticsFramework
