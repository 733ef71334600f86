/*
 * Builds the JSON object uploaded for one analytics event. Constructing an event takes a snapshot
 * of the time, session, locale and library configuration, while the device id and user id are read
 * only when BuildEventJson runs, so they can be newer than the rest. The base class writes the
 * envelope and the common "data" keys, then the network, workflow or storage subclass adds its own
 * keys to the same "data" object. The boolean result tells the caller whether the event names a
 * device or a user. The device id source is shared by the whole process behind a mutex.
 */
#include "signin/base/TolvIngestEvent.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "signin/base/HttpRequestData.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/OSUtils.h"
#include "signin/base/TolvLibFactory.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kTag[] = "TolvIngestEvent";

// Allocated once and never freed, like the source below, so a thread still building events during
// process exit does not meet a destroyed mutex.
std::mutex& DeviceSourceMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
// Callers must hold DeviceSourceMutex while they touch the returned reference.
std::function<std::string()>& DeviceSource() {
  static auto* source = new std::function<std::string()>;
  return *source;
}

// Works on its by-value copy, so the event's stored text keeps its commas and can be built again.
std::string Replace(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

}  // namespace

std::string FormatIngestTimestamp() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  const time_t seconds = now.tv_sec;
  // The reentrant form is needed because events may be created on several threads at once.
  localtime_r(&seconds, &local);
  char when[256];
  char offset[256];
  // On a zero return strftime leaves the buffer contents unspecified, so it is reset to an empty
  // string before being joined below.
  if (strftime(when, sizeof when, "%Y-%m-%dT%X", &local) == 0) when[0] = '\0';
  if (strftime(offset, sizeof offset, "%z", &local) == 0) offset[0] = '\0';
  char millis[8];
  // Microseconds are truncated, not rounded, and padded to three digits: 45678 gives 45 and is
  // written as "045".
  snprintf(millis, sizeof millis, "%03d", static_cast<int>((now.tv_usec % 1000000) / 1000));
  return std::string(when) + "." + millis + offset;
}

// A build that has already copied the old source may still call it after this returns, so whatever
// the old source refers to must outlive that call.
void TolvIngestEvent::SetDeviceIdSource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(DeviceSourceMutex());
  DeviceSource() = std::move(source);
}

TolvIngestEvent::TolvIngestEvent(int32_t step, int32_t kind, int32_t eventType, int32_t subtype,
                                 uint64_t count)
    : eventTime_(FormatIngestTimestamp()),
      eventId_(RandomId36()),
      workflowKind_(kind),
      category_(kIngestCategory),
      eventType_(eventType),
      eventSubtype_(subtype),
      step_(step),
      count_(count),
      componentName_(kIngestComponentName),
      componentVersion_(kIngestComponentVersion) {
  // Start and end both equal the creation time, so the event describes a moment and carries no
  // duration.
  startTime_ = eventTime_;
  endTime_ = eventTime_;
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  sessionId_ = factory->GetSessionId();
  // Only the part before the first dot is sent: "abc.def" becomes "abc", and an id without a dot
  // is kept whole.
  const size_t dot = sessionId_.find('.');
  if (dot != std::string::npos) sessionId_.erase(dot);
  std::shared_ptr<const TolvAppRuntimeConfig> runtime = factory->GetAppRuntimeConfig();
  language_ = runtime && !runtime->appLocale.empty() ? runtime->appLocale : kIngestDefaultLanguage;
  machineName_ = factory->GetMachineName();
  OSUtils::GetOSVersion(osVersion_);
  // Without a configuration the texts stay empty and environment_ keeps its initial 6, which
  // GetEnvironmentStr reports as "unspecified".
  if (std::shared_ptr<const TolvLibConfig> config = factory->GetConfig()) {
    appId_ = config->GetAppId();
    appVersion_ = config->GetAppVersion();
    scope_ = config->GetScope();
    clientId_ = config->GetClientId();
    environment_ = config->GetEnvironment();
  }
}

std::string TolvIngestEvent::GetEnvironmentStr() const {
  switch (environment_) {
    case 1: return "dev";
    case 2: return "stage";
    case 3: return "qa";
    case 4: return "ppd";
    case 5: return "prod";
    default: break;
  }
  // Reached for any value outside 1 to 5; the event is still built, with the fallback text below.
  LibraryLog(kTag, kLogError, "", "%s : Error - Environment: %d Mapping Not Found",
             "GetEnvironmentStr", environment_);
  return "unspecified";
}

// InitEventJson runs first and creates root["data"], which BuildJson then extends. The subclass
// keys are written even for an unidentified event; dropping it is left to the caller.
bool TolvIngestEvent::BuildEventJson(Json::Value& root) {
  const bool identified = InitEventJson(root);
  BuildJson(root["data"]);
  return identified;
}

bool TolvIngestEvent::InitEventJson(Json::Value& root) {
  {
    std::function<std::string()> source;
    {
      std::lock_guard<std::mutex> lock(DeviceSourceMutex());
      // Copied under the lock but called after its release, so a slow source does not block others
      // and one that calls SetDeviceIdSource does not deadlock.
      source = DeviceSource();
    }
    deviceId_ = source ? source() : TolvLibFactory::GetInstance()->GetDeviceId();
  }
  const std::string userId = TolvIngestConfig::GetInstance().GetUserId();
  root["time"] = eventTime_;
  root["project"] = kIngestProject;
  root["environment"] = GetEnvironmentStr();
  root["ingesttype"] = kIngestType;
  Json::Value& data = root["data"];
  data["event.guid"] = eventId_;
  data["event.session_guid"] = sessionId_;
  // The kind is stored as a plain int32_t; the cast selects the matching ConvertEnumToStr
  // overload.
  data["event.workflow"] =
      TolvIngestConfig::ConvertEnumToStr(static_cast<IngestWorkflowKind>(workflowKind_));
  data["event.dts_start"] = startTime_;
  data["event.dts_end"] = endTime_;
  data["event.category"] = category_;
  data["event.subcategory"] = TolvIngestConfig::ConvertStepToStr(step_);
  data["event.type"] = TolvIngestConfig::ConvertEnumToStr(static_cast<IngestEventType>(eventType_));
  data["event.subtype"] =
      TolvIngestConfig::ConvertEnumToStr(static_cast<IngestEventSubtype>(eventSubtype_));
  data["event.language"] = language_;
  // An unknown user or device leaves its key out entirely instead of sending an empty text.
  if (!userId.empty()) data["event.user_guid"] = userId;
  if (!deviceId_.empty()) data["event.device_guid"] = deviceId_;
  data["source.device"] = machineName_;
  data["source.name"] = appId_;
  data["source.version"] = appVersion_;
  data["source.platform"] = kIngestPlatform;
  data["source.os_version"] = osVersion_;
  data["env.com.name"] = componentName_;
  data["env.com.version"] = componentVersion_;
  data["event.count"] = std::to_string(count_);
  // Either id is enough. With neither, the false result makes the upload skip this event while the
  // rest of its batch still goes.
  if (!deviceId_.empty() || !userId.empty()) return true;
  LibraryLog(kTag, kLogError, "", "%s : Error - EVENT Identity (User_id/Device_id) is EMPTY",
             "InitEventJson");
  return false;
}

// The client id passed in is kept apart from the base class's clientId_, which comes from the
// library configuration; BuildJson sends the passed one.
TolvIngestNetworkEvent::TolvIngestNetworkEvent(int32_t step, const std::string& clientId,
                                               const std::string& serviceCode, int32_t errorCode,
                                               int32_t osErrorCode, const std::string& apiName,
                                               const std::string& contextGuid,
                                               int32_t eventType, uint64_t count)
    : TolvIngestEvent(step, kIngestNetworkAccess, eventType, kIngestSubtypeResponse, count),
      contextGuid_(contextGuid),
      networkClientId_(clientId),
      serviceCode_(serviceCode),
      osErrorCode_(osErrorCode),
      apiName_(apiName),
      errorCode_(errorCode) {}

void TolvIngestNetworkEvent::BuildJson(Json::Value& data) {
  data["event.context_guid"] = contextGuid_;
  data["source.client_id"] = networkClientId_;
  // Commas in the service code list become bars, so "a,b" is sent as "a|b".
  data["user.service_code"] = Replace(serviceCode_, ',', '|');
  data["event.error_code"] = std::to_string(errorCode_);
  data["tolv.os_error_code"] = std::to_string(osErrorCode_);
  data["env.api.name"] = apiName_;
}

TolvIngestWorkflowEvent::TolvIngestWorkflowEvent(
    int32_t step, const std::string& clientId, const std::string& serviceCode,
    const std::string& contentId, const std::string& contentCategory,
    const std::string& contentAction, const std::string& destinationUrl,
    const std::string& contentSize, int32_t errorCode, int32_t eventType, uint64_t count)
    : TolvIngestEvent(step, kIngestWorkflowNotification, eventType, kIngestSubtypeNotification,
                      count),
      errorCode_(errorCode),
      workflowClientId_(clientId),
      serviceCode_(serviceCode),
      contentId_(contentId),
      contentCategory_(contentCategory),
      contentAction_(contentAction),
      destinationUrl_(destinationUrl),
      contentSize_(contentSize) {}

void TolvIngestWorkflowEvent::BuildJson(Json::Value& data) {
  data["source.client_id"] = workflowClientId_;
  data["user.service_code"] = Replace(serviceCode_, ',', '|');
  data["content.id"] = contentId_;
  data["content.category"] = contentCategory_;
  data["content.action"] = contentAction_;
  data["tolv.destination_url"] = destinationUrl_;
  data["content.size"] = contentSize_;
  // This value and the error type below are fixed for every workflow event, whatever its event
  // type or error code.
  data["event.value"] = TolvIngestConfig::ConvertEnumToStr(kIngestValueSubsequent);
  data["event.error_type"] = kIngestErrorType;
  data["event.error_code"] = std::to_string(errorCode_);
}

TolvIngestStorageEvent::TolvIngestStorageEvent(int32_t step, int32_t errorCode,
                                               const std::string& osErrorText,
                                               int32_t eventType, uint64_t count)
    : TolvIngestEvent(step, kIngestStorageAccess, eventType, kIngestSubtypeResponse, count),
      errorCode_(errorCode),
      osErrorText_(osErrorText) {}

void TolvIngestStorageEvent::BuildJson(Json::Value& data) {
  data["tolv.os_error_code"] = osErrorText_;
  // Unlike the other two kinds, a storage event takes its client id and scope from the
  // configuration snapshot made at construction, so both are empty if there was none.
  data["source.client_id"] = clientId_;
  // The separator here is an underscore, not the bar used by the other kinds: "a,b" becomes "a_b".
  data["user.service_code"] = Replace(scope_, ',', '_');
  data["event.error_code"] = std::to_string(errorCode_);
  // The value is derived from the step alone; a step outside 25 to 66 gives 0, which matches no
  // IngestEventValue enumerator. The same text then fills both keys below.
  const auto value = static_cast<IngestEventValue>(GetStorageValueKind(step_));
  data["event.value"] = TolvIngestConfig::ConvertEnumToStr(value);
  data["content.category"] = TolvIngestConfig::ConvertEnumToStr(value);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
