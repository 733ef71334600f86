// An answer of the identity service, read by each reader the sign-in library has for one: the
// token grant's, the continue token's, the error answer's and the workflow document's.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "signin/identity/KAVIXConnector.h"
#include "signin/identity/KavixExchange.h"
#include "signin/identity/WorkflowEntity.h"

namespace tolv = zorvo::tolv::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Parsing needs no library configuration.
  static const std::unique_ptr<tolv::KAVIXConnector> connector =
      tolv::KAVIXConnector::Create(nullptr);
  tolv::KavixAccessTokenResponse response;
  connector->ParseKAVIXFetchAccessTokenResponse(text, response);
  std::string continueToken;
  connector->ParseKAVIXFetchContinueTokenResponse(text, continueToken);
  tolv::ParseKavixErrorResponse(text);
  bool success = false;
  tolv::WorkflowEntity::Parse(text, success);
  return 0;
}
