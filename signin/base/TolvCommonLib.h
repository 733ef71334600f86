#pragma once

#include <cstdint>

namespace zorvo {
namespace tolv {
namespace internal {

// The library's common operations. For now: the status translation the connector's reports use.
class TolvCommonLib {
 public:
  // A connector status as a library status code; values outside 0 to 41 give 503.
  static int32_t MapKavixStatus(int32_t status);
  // The stored sign-in is no longer valid: forget what names the user. Always true.
  static bool HandleTokenInvalidation();
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
