#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>

#include "signin/base/TolvIngestConfig.h"

namespace zorvo {
namespace tolv {
namespace internal {

// One analytics event of the library. Members hold ids, steps, statuses, paths and debug ids
// only: no token, code, password, profile or form body ever goes into one.
class TolvIngestEvent {
 public:
  virtual ~TolvIngestEvent() = default;

  // Writes the upload object into root; false when the event names neither device nor user.
  bool BuildEventJson(Json::Value& root);
  bool InitEventJson(Json::Value& root);
  std::string GetEnvironmentStr() const;
  bool IsPrincipalRead() const { return step_ == kStepGetPrincipal; }
  bool IsProxyCredentialRead() const {
    return step_ == kStepGetProxyUsername || step_ == kStepGetProxyPwd;
  }
  int32_t GetStep() const { return step_; }

  // Where events read the device id when written; null restores the library factory.
  static void SetDeviceIdSource(std::function<std::string()> source);

 protected:
  TolvIngestEvent(int32_t step, int32_t kind, int32_t eventType, int32_t subtype,
                  uint64_t count);
  virtual void BuildJson(Json::Value& data) = 0;

  std::string eventTime_;
  std::string eventId_;
  std::string sessionId_;
  int32_t workflowKind_ = 0;
  std::string startTime_;
  std::string endTime_;
  std::string category_;
  int32_t eventType_ = -1;
  int32_t eventSubtype_ = 0;
  int32_t step_ = 0;
  std::string language_;
  std::string deviceId_;
  uint64_t count_ = 1;
  std::string machineName_;
  std::string appId_;
  std::string appVersion_;
  std::string osVersion_;
  std::string componentName_;
  std::string componentVersion_;
  std::string scope_;
  std::string clientId_;
  int32_t environment_ = 6;
};

class TolvIngestNetworkEvent : public TolvIngestEvent {
 public:
  TolvIngestNetworkEvent(int32_t step, const std::string& clientId,
                         const std::string& serviceCode, int32_t errorCode, int32_t osErrorCode,
                         const std::string& apiName, const std::string& contextGuid,
                         int32_t eventType, uint64_t count);

 protected:
  void BuildJson(Json::Value& data) override;

 private:
  std::string contextGuid_;
  std::string networkClientId_;
  std::string serviceCode_;
  int32_t osErrorCode_;
  std::string apiName_;
  int32_t errorCode_;
};

class TolvIngestWorkflowEvent : public TolvIngestEvent {
 public:
  TolvIngestWorkflowEvent(int32_t step, const std::string& clientId,
                          const std::string& serviceCode, const std::string& contentId,
                          const std::string& contentCategory, const std::string& contentAction,
                          const std::string& destinationUrl, const std::string& contentSize,
                          int32_t errorCode, int32_t eventType, uint64_t count);

 protected:
  void BuildJson(Json::Value& data) override;

 private:
  int32_t errorCode_;
  std::string workflowClientId_;
  std::string serviceCode_;
  std::string contentId_;
  std::string contentCategory_;
  std::string contentAction_;
  std::string destinationUrl_;
  std::string contentSize_;
};

class TolvIngestStorageEvent : public TolvIngestEvent {
 public:
  TolvIngestStorageEvent(int32_t step, int32_t errorCode, const std::string& osErrorText,
                         int32_t eventType, uint64_t count);

 protected:
  void BuildJson(Json::Value& data) override;

 private:
  int32_t errorCode_;
  std::string osErrorText_;
};

// Local time with milliseconds and offset, e.g. 2024-05-01T13:45:12.045+0200.
std::string FormatIngestTimestamp();

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
