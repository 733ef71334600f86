#pragma once

#include <string>
#include <utility>
#include <vector>

namespace AnalyticsFramework {

// One analytics event: its GUID and its properties in insertion order. The services' events
// derive from it and write themselves as XML or JSON.
class AnalyticsEvent {
 public:
  AnalyticsEvent() = default;
  virtual ~AnalyticsEvent() = default;
  AnalyticsEvent(const AnalyticsEvent&) = delete;
  AnalyticsEvent& operator=(const AnalyticsEvent&) = delete;

  virtual bool toXML(std::string& out);
  virtual bool toJSON(std::string& out);

  // False when either is null. A property of that name is removed first, so a re-set property
  // moves to the end. An empty value is kept.
  bool setProperty(const char* name, const char* value);
  // A property of that name with a non-empty value.
  bool hasProperty(const char* name) const;

  std::vector<std::pair<std::string, std::string>> properties;
  std::string eventGuid;
  // The GUID buffer the caller holds; the manager's table owns it.
  char* guidHandle = nullptr;
};

}  // namespace AnalyticsFramework
