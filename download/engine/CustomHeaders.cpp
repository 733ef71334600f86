/*
 * Copies a map of custom headers into a vector of header objects. An empty map also returns true,
 * so callers must test the pointer before using it.
 */
#include "CustomHeaders.h"

namespace dle {

bool buildCustomHeaderArray(const std::map<std::string, std::string>& customHeaders,
                            HeaderObjects& headerObjects) {
  headerObjects.reset();
  if (customHeaders.empty()) return true;
  headerObjects = std::make_unique<std::vector<HTTPHeader>>();
  headerObjects->reserve(customHeaders.size());
  for (const auto& entry : customHeaders) headerObjects->emplace_back(entry.first, entry.second);
  return true;
}

}  // namespace dle
