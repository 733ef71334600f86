#pragma once

#include <cstdint>

namespace zorvo {
namespace tolv {
namespace internal {

// The library's common operations.
class TolvCommonLib {
 public:
  // A connector status as a library status code; values outside 0 to 41 give 503.
  static int32_t MapKavixStatus(int32_t status);
  // A web workflow manager status as a library status code; unknown values give 503.
  static int32_t MapWorkflowStatus(int32_t status);
  // Ends the stored sign-in: the principal, the identity connector's cached tokens and the
  // ingest user id go.
  // Always true; the steps' own failures do not change it.
  static bool HandleTokenInvalidation();
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
