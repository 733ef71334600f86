#pragma once

#include <cstdint>

namespace zorvo {
namespace tolv {
namespace internal {

// Results of the identity-service connector. The gaps are values other layers give meanings
// to but the connector never produces.
struct KAVIXConnectorStatus {
  enum : int32_t {
    Success = 0,
    InvalidParameter = 1,
    AccessDenied = 3,
    RequestCancelled = 4,
    InternalError = 5,
    InvalidUrl = 6,
    NetworkError = 7,
    RequestTimedOut = 8,
    ProxyAuthenticationRequired = 9,
    Unauthorised = 11,
    ParseFailure = 12,
    JumpUrlHandlingRequired = 18,
    InvalidClient = 19,
    InvalidGrant = 20,
    UnauthorizedClient = 21,
    UnsupportedResponseType = 22,
    InvalidScope = 23,
    UnsupportedGrantType = 24,
    InvalidRequest = 25,
    BadRequest = 26,
    TermsNotAccepted = 28,
    EmailVerificationRequired = 29,
    AccountActionRequired = 30,
    AccountDisabled = 31,
    SubscriptionActionRequired = 32,
    NoSubscription = 33,
    PasswordChanged = 34,
    EmailUpdateRequired = 35,
    AgeConfirmationPending = 36,
    NotAvailableForNonType1 = 37,
    NotAvailableForType1 = 38,
    UnknownServiceError = 39,
    ServerThrottled = 40,
    TooManyClientRequests = 41,
    HttpFailure = 42,
  };
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
