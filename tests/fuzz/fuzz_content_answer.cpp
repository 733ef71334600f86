// An answer of the content service (surveys, onboarding) as the page is handed it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "analytics/ContentServiceRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool parsed = false;
  content::ResponsePayload(std::string(reinterpret_cast<const char*>(data), size), &parsed);
  return 0;
}
