#pragma once

#include <map>
#include <string>

#include "AnalyticsManager.h"
#include "Mutex.h"

namespace AnalyticsFramework {

// The event-tracking service: one event per upload, as XML, checked against the service's
// acknowledgement. One instance per process.
class QTRManager final : public AnalyticsManager {
 public:
  static QTRManager* getInstance();
  static void destroyInstance();

  // Keeps the logger, picks the host and path of the environment, starts the worker. Once per
  // manager.
  int init(quenta::Logger* logger, int environment, const char* user, const char* password);
  int createClientAppDescriptor(const char** outHandle, const char* name, const char* version,
                                const char* prefix);
  int createEvent(char** outHandle, const char* eventCode, const char* eventSubCode,
                  const char* userGuid, const char* eventReqActionCode, const char* userTID,
                  const char* blob);
  int sendEvents(const std::vector<AnalyticsData*>& batch) override;

  // The built-in host and path of an environment (the `services` setting "eventTracking"
  // replaces the host of every row).
  static void environmentAddress(int environment, std::string& endpoint, std::string& path);

 private:
  struct Descriptor {
    std::string xml;
    std::string source;
  };

  QTRManager() = default;
  ~QTRManager() = default;

  bool initialized_ = false;
  quenta::Mutex descriptorsLock_;
  std::map<std::string, Descriptor> descriptors_;
};

// Builds the "ClientAppDescriptor" document.
bool buildClientAppDescriptorXML(const std::string& name, const std::string& version,
                                 const std::string& prefix, std::string& out);

}  // namespace AnalyticsFramework
