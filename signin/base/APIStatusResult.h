#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "signin/base/TolvStatusCode.h"

namespace zorvo {
namespace tolv {

// A status paired with a shared result record; the record may be null.
template <typename T>
struct APIStatusResult {
  APIStatusResult() = default;
  APIStatusResult(std::error_code statusIn, std::shared_ptr<T> resultIn)
      : status(statusIn), result(std::move(resultIn)) {}

  bool IsSuccess() const { return status == make_error_code(TolvStatusCode::Success); }

  std::error_code status;  // 0 in the system category until the library sets it
  std::shared_ptr<T> result;
};

struct GetKavixAccessTokenApiResult {
  std::string response;  // the identity service's token document
  std::string workflow;  // always empty as the library builds it
};

struct GetKavixContinueTokenApiResult {
  std::string response;  // the jump-token document
  std::string extra;
};

struct GetPrincipalApiResult {
  std::string deviceId;  // the "device_id" the library sends to the identity service
  std::string deviceToken;
  std::string userId;
  std::string extra;
};

struct ProcessAuthResultApiResult {
  std::string text;
};

struct GetProxyCredentialsApiResult {
  std::string user;
  std::string password;
};

namespace internal {
struct SetConfigResultInternal {
  int32_t ingestMode = 0;
};
}  // namespace internal

}  // namespace tolv
}  // namespace zorvo
