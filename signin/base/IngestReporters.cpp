#include "signin/base/LibraryComponents.h"

namespace zorvo {
namespace tolv {
namespace internal {

// No ingest manager runs in this build of the library, so there is nothing to record.
void ReportKavixCallResult(int, const std::string&, const std::string&, int, int, int,
                           const std::string&, const std::string&, bool) {}
void ReportWebApiCallResult(int, int, int, int, const std::string&, const std::string&, bool) {}
void ReportWorkflowEvent(int, const std::string&, const GetTolvProfileResult*) {}
void ReportKeychainAccessResult(int, const std::string&, bool) {}
void ReportKeychainAttributeResult(int, const std::string&, int, bool) {}
void ReportStorageItemResult(const std::string&, int, const std::string&, bool) {}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
