/*
 * Defines the library's status codes and plugs them into the standard <system_error> machinery.
 * The is_error_code_enum specialisation at the end allows a TolvStatusCode to convert implicitly
 * to std::error_code; that conversion calls make_error_code, which attaches the shared category.
 * The category then supplies the name and text for the number.
 */
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace zorvo {
namespace tolv {

// The outcome of every public operation of the sign-in library. 0 is the only success; the
// values are fixed because callers write them into their logs.
enum class TolvStatusCode : int32_t {
  // Has to stay 0: a std::error_code tests as false only when its value is 0.
  // ProfileResultPending, being 1, therefore tests as an error.
  Success = 0,
  ProfileResultPending = 1,
  NotConfigured = 2,
  AlreadyConfigured = 3,
  NotImplemented = 4,
  InvalidParam = 5,
  InvalidTolvConfig = 6,
  InvalidNotificationId = 7,
  InvalidApplicationId = 8,
  InvalidApplicationVersion = 9,
  // The value 10 is not used, so the numbers cannot be treated as a contiguous range.
  SignInNotAvailable = 11,
  FeatureNotAvailable = 12,

  InvalidUrl = 101,
  NetworkError = 102,
  ProxyAuthenticationRequired = 103,
  UnauthorisedServerCall = 104,
  HttpRequestCancelled = 105,
  HttpRequestTimedOut = 106,
  HttpFailure = 107,
  HttpSslFailure = 108,
  HttpBadRequest = 109,

  FailedToFetchPrincipal = 206,
  DeviceIdPrincipalMismatch = 211,
  ErrorFetchingAccessToken = 214,
  PrincipalNotFound = 218,
  PrincipalStorageFailure = 219,
  AccessTokenInvalidDeviceToken = 220,
  PrincipalAccessDenied = 227,

  WorkflowRetrievalFailed = 229,
  FailedToCreateRequestBody = 230,
  ErrorFetchingTaviWorkflow = 231,
  ErrorFetchingWorkflow = 232,
  ErrorFetchingJumpToken = 233,
  WorkflowJsonParseError = 234,
  InvalidWorkflowType = 235,
  ParsingError = 236,

  StorageParseError = 237,
  StorageAccessDenied = 238,
  StorageReadError = 239,
  StorageWriteError = 240,
  StorageDeleteError = 241,
  // Separate from StorageNoData (246), although the two texts are nearly the same; tell them apart
  // by value.
  StorageDataNotFound = 242,
  StorageInsufficientMemory = 243,
  StorageInsufficientSize = 244,
  StorageDataConversionFailure = 245,
  StorageNoData = 246,
  StorageLoadFailed = 250,

  KavixAccessDenied = 301,
  KavixInvalidClient = 302,
  KavixInvalidGrant = 303,
  KavixUnauthorizedClient = 304,
  KavixUnsupportedResponseType = 305,
  KavixInvalidScope = 306,
  KavixUnsupportedGrantType = 307,
  KavixBadRequest = 308,
  KavixTouChanged = 309,
  KavixRevokeDeviceTokenFailed = 310,
  KavixTermsNotCurrent = 311,
  KavixEmailVerificationPolicy = 312,
  KavixAccountNeedsAttention = 313,
  KavixAccountDisabled = 314,
  KavixSubscriptionNeedsAttention = 315,
  KavixNoSubscription = 316,
  KavixJumpUrlRequired = 317,
  KavixPasswordChanged = 318,
  KavixEmailUpdateRequired = 319,
  KavixAgeConfirmationPending = 320,
  KavixNotForNonType1 = 321,
  KavixUnknownError = 322,
  KavixNotForType1 = 323,
  // Its message is the generic fallback text, so a log needs the number to identify it.
  KavixServiceBusy = 324,
  KavixTooManyRequests = 326,

  WorkflowRequired = 401,

  InternalError = 501,
  RuntimeError = 502,
  GenericFailure = 503,
  UserAborted = 504,
};

class TolvStatusCodeCategory : public std::error_category {
 public:
  ~TolvStatusCodeCategory() override;
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

// The one category instance every library code refers to.
const TolvStatusCodeCategory& GetTolvStatusCodeCategory() noexcept;

// Must stay in the enum's namespace, because std::error_code finds it by argument-dependent
// lookup.
std::error_code make_error_code(TolvStatusCode code) noexcept;

}  // namespace tolv
}  // namespace zorvo

namespace std {
// With this, "std::error_code e = TolvStatusCode::NetworkError;" compiles and holds 102. It must
// be visible wherever such a conversion is written.
template <>
struct is_error_code_enum<zorvo::tolv::TolvStatusCode> : true_type {};
}  // namespace std
