#pragma once

#include <string>

namespace deployment_test {

// A deployment event as the desktop service sends it.
inline std::string Event(const std::string& code, const std::string& type,
                         const std::string& progress = "") {
  std::string xml = "<message><productCode>" + code + "</productCode><eventType>" + type +
                    "</eventType>";
  if (!progress.empty()) xml += "<progress>" + progress + "</progress>";
  return xml + "</message>";
}

}  // namespace deployment_test
