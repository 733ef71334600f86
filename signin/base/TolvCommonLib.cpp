#include "signin/base/TolvCommonLib.h"

#include <memory>

#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/TolvIngestConfig.h"
#include "signin/base/TolvLibFactory.h"

namespace zorvo {
namespace tolv {
namespace internal {

int32_t TolvCommonLib::MapKavixStatus(int32_t status) {
  static const int32_t kCodes[] = {0,   5,   238, 301, 105, 501, 101, 102, 106, 103, 108,
                                   104, 501, 501, 239, 240, 241, 242, 317, 302, 303, 304,
                                   305, 306, 307, 503, 308, 309, 311, 312, 313, 314, 315,
                                   316, 318, 319, 320, 321, 323, 322, 324, 326};
  static_assert(sizeof(kCodes) / sizeof(kCodes[0]) == 42, "one code per status 0 to 41");
  if (status < 0 || status > 41) return 503;
  return kCodes[status];
}

int32_t TolvCommonLib::MapWorkflowStatus(int32_t status) {
  switch (status) {
    case 0: return 0;
    case 1: return 229;
    case 2: return 104;
    case 3: return 103;
    case 4: return 230;
    case 5: return 231;
    case 6: return 232;
    case 7: return 233;
    case 27: return 102;
    case 29: return 501;
    default: return 503;
  }
}

bool TolvCommonLib::HandleTokenInvalidation() {
  LibraryLog("TolvCommonLib", kLogInfo, "", "%s: invoked", "HandleTokenInvalidation");
  // Events after sign-out must not carry the previous user.
  TolvIngestConfig::GetInstance().ClearUser();
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  if (std::unique_ptr<IUserPrincipalMgr> principals = factory->CreateUserPrincipalManager()) {
    principals->RemovePrincipal();
  }
  if (std::unique_ptr<IKavixConnector> connector = factory->CreateKavixConnector("", "", "")) {
    connector->ClearCaches();
  }
  return true;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
