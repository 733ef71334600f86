/*
 * Tests the parts of a stored item against the size limits, with one check each for the resource
 * name, the key, the data and the attribute list. The checks keep no state, do not depend on one
 * another and leave their arguments unchanged. Each returns true for an accepted size, and
 * otherwise logs one error and returns false.
 */
#include "signin/identity/DataStorageDataValidator.h"

#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {
const char kTag[] = "DataStorageDataValidator";
}

bool DataStorageDataValidator::ValidateDataResourceName(const std::string& resourceName) {
  // size() counts bytes, so multi-byte characters use up the limit faster. A name of 255 bytes
  // passes and one of 256 fails.
  if (!resourceName.empty() && resourceName.size() <= kMaxResourceName) return true;
  LibraryLog(kTag, kLogError, "", "%s failed: resource name size not valid.",
             "ValidateDataResourceName");
  return false;
}

bool DataStorageDataValidator::ValidateDataKey(const std::string& key) {
  if (!key.empty() && key.size() <= kMaxKey) return true;
  LibraryLog(kTag, kLogError, "", "%s failed: key size not valid.", "ValidateDataKey");
  return false;
}

// Refuses only empty data; no upper limit is checked here.
bool DataStorageDataValidator::ValidateKeychainDataLength(const std::string& data) {
  if (!data.empty()) return true;
  LibraryLog(kTag, kLogError, "", "%s failed: keychain data size not valid.",
             "ValidateKeychainDataLength");
  return false;
}

bool DataStorageDataValidator::ValidateAttributes(const KeyValuePairs* attributes) {
  if (attributes == nullptr) return true;
  if (attributes->size() > kMaxAttributes) {
    LibraryLog(kTag, kLogError, "", "%s failed: attributes count limit exceeded.",
               "ValidateAttributes");
    return false;
  }
  // Only lengths are compared, so an empty name or value passes.
  for (const auto& pair : *attributes) {
    if (pair.first.size() > kMaxAttributeText || pair.second.size() > kMaxAttributeText) {
      LibraryLog(kTag, kLogError, "", "%s failed: attributes size limit exceeded.",
                 "ValidateAttributes");
      return false;
    }
  }
  return true;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
