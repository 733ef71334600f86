// A message the page sends over the bridge, read as the survey and onboarding handlers read it:
// the message itself, then the members they take as text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "analytics/ContentServiceRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value message;
  if (!content::ParsePageMessage(text, &message)) return 0;
  for (const char* name : {"type", "data", "intentCategory", "value", "id"})
    content::MemberText(message, name);
  return 0;
}
