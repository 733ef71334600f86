/*
 * Keeps an event's properties as an ordered list of name and value pairs, which derived events
 * write out in their own format; the base itself has none.
 */
#include "AnalyticsEvent.h"

#include <algorithm>

namespace AnalyticsFramework {

bool AnalyticsEvent::toXML(std::string&) { return false; }

bool AnalyticsEvent::toJSON(std::string&) { return false; }

bool AnalyticsEvent::setProperty(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return false;
  const std::string key(name);
  // Setting a, b and then a again leaves b, a.
  properties.erase(std::remove_if(properties.begin(), properties.end(),
                                  [&](const std::pair<std::string, std::string>& property) {
                                    return property.first == key;
                                  }),
                   properties.end());
  properties.emplace_back(key, value);
  return true;
}

bool AnalyticsEvent::hasProperty(const char* name) const {
  if (name == nullptr) return false;
  for (const auto& property : properties) {
    // The first match decides, so a property kept with an empty value counts as absent.
    if (property.first == name) return !property.second.empty();
  }
  return false;
}

}  // namespace AnalyticsFramework
