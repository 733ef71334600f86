#include "ArgumentMask.h"

#include "StringUtils.h"

namespace quenta {

namespace {

// A pipe name is the only access control of a named-pipe channel, so it counts as a secret.
const char* const kSensitiveParts[] = {"pipe",   "token",      "password", "passwd",
                                       "secret", "credential", "auth",     "cookie",
                                       "apikey", "api_key",    "session"};

}  // namespace

bool IsSensitiveKey(const std::string& key) {
  const std::string lower = ToLowerCopy(key);
  for (const char* part : kSensitiveParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string MaskArgumentForLog(const std::string& argument) {
  const size_t equals = argument.find('=');
  if (equals == std::string::npos) return argument;
  // An empty value has nothing to hide, and masking it would suggest there was one.
  if (equals + 1 == argument.size()) return argument;
  size_t keyStart = 0;
  while (keyStart < equals && argument[keyStart] == '-') ++keyStart;
  if (!IsSensitiveKey(argument.substr(keyStart, equals - keyStart))) return argument;
  return argument.substr(0, equals + 1) + "****";
}

}  // namespace quenta
