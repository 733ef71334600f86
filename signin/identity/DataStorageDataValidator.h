#pragma once

#include <string>

#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

// The size limits of stored items, in bytes. Each failed check writes one error line.
class DataStorageDataValidator {
 public:
  static constexpr size_t kMaxResourceName = 255;
  static constexpr size_t kMaxKey = 513;
  static constexpr size_t kMaxAttributes = 64;
  static constexpr size_t kMaxAttributeText = 256;

  static bool ValidateDataResourceName(const std::string& resourceName);
  static bool ValidateDataKey(const std::string& key);
  static bool ValidateKeychainDataLength(const std::string& data);
  // True for no list.
  static bool ValidateAttributes(const KeyValuePairs* attributes);
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
