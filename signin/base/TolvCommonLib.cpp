/*
 * Each operation here is one self-contained pass: it takes the factory, builds the managers or
 * connector it needs, turns their numeric statuses into library codes through the Map functions
 * and returns the code, usually with a record. ProcessAuthorizationResult stores the principal
 * whose device token the access-token operations and GetPrincipal later read, so without a stored
 * sign-in they have nothing to work with. A token refused during KavixAccessTokenInternal leads to
 * HandleTokenInvalidation, which takes the stored sign-in apart again. The class has no fields of
 * its own: what lasts between calls lives behind the factory and in TolvIngestConfig.
 */
#include "signin/base/TolvCommonLib.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/HTTPExchange.h"
#include "signin/base/HttpRequestData.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/TolvIngestConfig.h"
#include "signin/base/TolvLibFactory.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kTag[] = "TolvCommonLib";

// Statuses stay plain numbers inside each operation, so they can be compared with literals and
// table entries, and become an error_code only at the return.
std::error_code Code(int32_t value) { return make_error_code(static_cast<TolvStatusCode>(value)); }

void LogReturned(const char* operation, int32_t status) {
  LibraryLog(kTag, kLogInfo, "", "%s - returned with TolvStatusCode:%d", operation, status);
}

// "<operation> Error in fetching <what>" under the decimal status.
void LogFailure(const char* operation, const char* what, int32_t status) {
  // The temporary string behind c_str() lives until the call ends, so the pointer is valid for the
  // log call but must not be kept in a variable.
  LibraryLog(kTag, kLogError, std::to_string(status).c_str(), "%s Error in fetching %s", operation,
             what);
}

// One Error line for an exception that ends an operation. Only the exception's own text goes
// out: no argument of the operation is in it.
void LogException(const char* operation, const std::exception_ptr& caught) {
  // An exception_ptr cannot be inspected directly, so it is thrown again to reach what(). The
  // second handler takes whatever does not derive from std::exception, so nothing leaves this
  // function from the rethrow itself.
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& error) {
    LibraryLog(kTag, kLogError, "", "Exception thrown in %s, %s", operation, error.what());
  } catch (...) {
    LibraryLog(kTag, kLogError, "", "Exception thrown in %s, %s", operation, "unknown exception");
  }
}

std::string KavixConnectorStatusText(int32_t status) {
  return "KAVIXConnectorStatus:" + std::to_string(status);
}

std::string TolvStatusCodeText(int32_t status) {
  return "TolvStatusCode:" + std::to_string(status);
}

// The redirect URL's scheme, host and port, the way the sign-in views compare addresses: a
// configured address that does not parse matches nothing.
bool SameOriginAsRedirect(const std::string& redirectUrl, const std::string& response) {
  // Without a configuration the redirect URL is empty, and then no response is accepted.
  if (redirectUrl.empty()) return false;
  quenta::HTTPURLParts expected, actual;
  if (!quenta::ParseHTTPURL(redirectUrl, &expected) || !quenta::ParseHTTPURL(response, &actual))
    return false;
  // Path and query take no part: two addresses that differ only after the port match, while the
  // same host on ports 443 and 8443 does not.
  return expected.scheme == actual.scheme && expected.host == actual.host &&
         expected.port == actual.port;
}

}  // namespace

std::string SecureStorageStatusToString(int status) {
  return "SecureStorageStatus:" + std::to_string(status);
}

TolvCommonLib& TolvCommonLib::GetInstance() {
  // call_once makes a single instance even when the first calls race. It is never deleted, so code
  // that runs during process exit can still use it.
  static std::once_flag once;
  static TolvCommonLib* instance = nullptr;
  std::call_once(once, [] { instance = new TolvCommonLib(); });
  return *instance;
}

// Reads the stored principal and exchanges its device token through the connector. A failed read
// is reported through MapPrincipalReadStatus and no request is sent. A clean read without a device
// token sends none either and gives 0 with an empty text, so a caller must look at the text as
// well as at the code.
APIStatusResult<GetKavixAccessTokenApiResult> TolvCommonLib::KavixAccessTokenInternal(
    const std::string& clientId, const std::string& clientSecret, const std::string& scope,
    bool forceRefresh, bool throttle) {
  static const char kName[] = "KavixAccessTokenInternal";
  int32_t status = 0;
  std::string response;
  try {
    std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
    std::unique_ptr<IUserPrincipalMgr> principals = factory->CreateUserPrincipalManager();
    std::unique_ptr<IKavixConnector> connector =
        factory->CreateKavixConnector(scope, clientId, clientSecret);
    if (!principals || !connector) {
      status = 501;
    } else {
      // A read that leaves this untouched counts as failed: -1 is outside the principal table and
      // maps to 501.
      int32_t principalStatus = -1;
      std::unique_ptr<IUserPrincipalEntity> principal = principals->GetPrincipal(principalStatus);
      const std::string deviceToken = principal ? principal->GetDeviceToken() : std::string();
      if (principalStatus != 0) {
        status = MapPrincipalReadStatus(principalStatus);
      } else if (!deviceToken.empty()) {
        // Asked only with a token to send: it may read the stored principal once more.
        const std::string deviceId = factory->GetIdentifierForKavixInteraction(false);
        // The connector is new for this call, so the setting has to be made before the fetch it
        // applies to.
        connector->SetThrottlingEnabled(throttle);
        const int32_t connectorStatus = connector->FetchAccessTokenFromDeviceToken(
            deviceToken, deviceId, response, forceRefresh);
        status = MapKavixStatus(connectorStatus);
        // Logged before the next step can replace the code: the log keeps 301 or 318 where the
        // caller sees 220.
        if (connectorStatus != 0) LogFailure(kName, "Access Token", status);
        // These two codes end the stored sign-in: connector status 3 maps to 301 and 34 to 318,
        // and both reach the caller as 220. The manager and connector are dropped first because
        // HandleTokenInvalidation builds its own and removes the data these two were working with.
        if (status == 318 || status == 301) {
          principals.reset();
          connector.reset();
          HandleTokenInvalidation();
          status = 220;
        }
      }
    }
  } catch (...) {
    LogException(kName, std::current_exception());
    status = 502;
  }
  // Judged by the final status, so text that arrived before an exception (502) or before an
  // invalidation (220) is dropped too. Connector statuses 18 and 40 map to 317 and 324, whose text
  // the caller still gets.
  if (status != 0 && status != 317 && status != 324) response.clear();
  LogReturned(kName, status);
  std::shared_ptr<GetKavixAccessTokenApiResult> record =
      std::make_shared<GetKavixAccessTokenApiResult>();
  record->response = std::move(response);
  return APIStatusResult<GetKavixAccessTokenApiResult>(Code(status), record);
}

std::pair<std::error_code, std::string> TolvCommonLib::KavixCachedAccessToken() {
  static const char kName[] = "KavixCachedAccessToken";
  // Starts as a failure: a missing manager, device token or connector leaves 503 in place, and
  // only the connector's answer or an exception replaces it.
  int32_t status = 503;
  // One above the last status that MapKavixStatus knows (41), so in the log it cannot be confused
  // with a mapped connector answer.
  int32_t connectorStatus = 42;  // the connector was not asked
  std::string token;
  try {
    std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
    std::string deviceToken;
    if (std::unique_ptr<IUserPrincipalMgr> principals = factory->CreateUserPrincipalManager()) {
      // The read's status is not looked at afterwards; the presence of a device token alone
      // decides whether the connector is asked.
      int32_t principalStatus = -1;
      std::unique_ptr<IUserPrincipalEntity> principal = principals->GetPrincipal(principalStatus);
      if (principal) deviceToken = principal->GetDeviceToken();
    }
    if (!deviceToken.empty()) {
      if (std::unique_ptr<IKavixConnector> connector = factory->CreateKavixConnector("", "", "")) {
        connectorStatus = connector->HasCachedAccessToken(deviceToken, token);
        status = MapKavixStatus(connectorStatus);
        if (status != 0) LogFailure(kName, "Cached Access Token", status);
      }
    }
  } catch (...) {
    LogException(kName, std::current_exception());
    status = 502;
  }
  // A token goes out only together with 0; text written before a failure or an exception is
  // dropped.
  if (status != 0) token.clear();
  LibraryLog(kTag, kLogInfo, "", "%s - Cached access token fetch status: %s", kName,
             KavixConnectorStatusText(connectorStatus).c_str());
  return std::make_pair(Code(status), token);
}

APIStatusResult<GetKavixContinueTokenApiResult> TolvCommonLib::KavixContinueToken(
    const std::string& accessToken, const std::string& targetClientId,
    const std::string& targetRedirectUri, const std::string& targetScope,
    const std::string& targetResponseType, bool throttle) {
  static const char kName[] = "KavixContinueToken";
  int32_t status = 0;
  std::string response;
  try {
    // Only these two are required. The redirect URI, scope and response type go to the connector
    // as given, even when empty.
    if (accessToken.empty() || targetClientId.empty()) {
      status = 5;
    } else if (std::unique_ptr<IKavixConnector> connector =
                   TolvLibFactory::GetInstance()->CreateKavixConnector("", "", "")) {
      connector->SetThrottlingEnabled(throttle);
      // The connector takes the scope before the redirect URI, the reverse of this method's own
      // parameter order. All of them are strings, so the compiler would not notice a swap.
      const int32_t connectorStatus =
          connector->FetchContinueToken(accessToken, targetClientId, targetScope, targetRedirectUri,
                                        targetResponseType, response);
      status = MapKavixStatus(connectorStatus);
      if (connectorStatus != 0) LogFailure(kName, "Continue Token", status);
    } else {
      status = 501;
    }
  } catch (...) {
    LogException(kName, std::current_exception());
    status = 502;
  }
  LogReturned(kName, status);
  std::shared_ptr<GetKavixContinueTokenApiResult> record;
  // For other codes the record stays null, so a caller must test the code or the pointer before
  // reading it. KavixAccessTokenInternal differs: it returns a record every time and empties the
  // text instead.
  if (status == 0 || status == 324) {
    record = std::make_shared<GetKavixContinueTokenApiResult>();
    record->response = std::move(response);
  }
  return APIStatusResult<GetKavixContinueTokenApiResult>(Code(status), record);
}

// The record tells the cases apart. It is null when nothing is stored (218) or no manager could be
// built (503), empty when the read failed or found no device token, and filled only for a clean
// read with a token.
APIStatusResult<GetPrincipalApiResult> TolvCommonLib::GetPrincipal() {
  static const char kName[] = "GetPrincipal";
  int32_t status = 0;
  std::shared_ptr<GetPrincipalApiResult> record;
  try {
    std::unique_ptr<IUserPrincipalMgr> principals =
        TolvLibFactory::GetInstance()->CreateUserPrincipalManager();
    if (!principals) {
      status = 503;
    } else {
      int32_t principalStatus = -1;
      std::unique_ptr<IUserPrincipalEntity> principal = principals->GetPrincipal(principalStatus);
      // MapPrincipalReadStatus would give 218 for 6 as well; the case is taken out early so that
      // no record is made for it.
      if (principalStatus == 6) {
        status = 218;
      } else {
        record = std::make_shared<GetPrincipalApiResult>();
        if (principalStatus != 0) {
          status = MapPrincipalReadStatus(principalStatus);
        } else if (principal && !principal->GetDeviceToken().empty()) {
          // The three fields are set together or not at all, so a record without a device token
          // carries no user id either.
          record->deviceId = principal->GetIdentifierForKavixInteraction();
          record->deviceToken = principal->GetDeviceToken();
          record->userId = principal->GetUserId();
        }
      }
    }
  } catch (...) {
    LogException(kName, std::current_exception());
    status = 502;
    // The exception may have come between two of the assignments above, so a fresh record replaces
    // one that could be half filled.
    record = std::make_shared<GetPrincipalApiResult>();
  }
  LogReturned(kName, status);
  return APIStatusResult<GetPrincipalApiResult>(Code(status), record);
}

APIStatusResult<ProcessAuthResultApiResult> TolvCommonLib::ProcessAuthorizationResult(
    const WorkflowResult& result) {
  static const char kName[] = "ProcessAuthorizationResult";
  int32_t status = 0;
  std::shared_ptr<ProcessAuthResultApiResult> record =
      std::make_shared<ProcessAuthResultApiResult>();
  // Tells the handler below whether a principal may already have been written and has to be
  // removed again.
  bool saving = false;
  try {
    std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
    std::shared_ptr<const TolvLibConfig> config = factory->GetConfig();
    const std::string redirectUrl = config ? config->GetRedirectUrl() : std::string();
    const std::string& response = result.GetResponse();
    std::string deviceToken;
    // Only an address on the redirect URL's own origin can hand over the user's token; a page
    // that merely mentions that address somewhere in its own does not.
    if (!SameOriginAsRedirect(redirectUrl, response) ||
        ExtractDeviceTokenFromUrl(response, deviceToken) != 0 || deviceToken.empty()) {
      // A foreign origin, an address without an extractable token and an empty token all end here,
      // before anything is stored. The origin test runs first, so no token is read from a foreign
      // address.
      status = 236;
    } else if (std::unique_ptr<IUserPrincipalMgr> principals =
                   factory->CreateUserPrincipalManager()) {
      // Set before the save, not after it, so that an exception thrown halfway through
      // SavePrincipal also leads to the removal.
      saving = true;
      const int32_t saved =
          principals->SavePrincipal(deviceToken, factory->GetIdentifierForKavixInteraction(true));
      principals.reset();
      if (std::unique_ptr<IStorageManager> storage = factory->CreateStorageManager(1)) {
        storage->SaveOSUserGuid(factory->GetConsoleUserDeviceId());
      }
      status = MapPrincipalSaveStatus(saved);
    } else {
      status = 501;
    }
  } catch (...) {
    LogException(kName, std::current_exception());
    // A sign-in stores its principal and succeeds, or leaves none behind: a principal without
    // its helper-tool and session steps would pass for a complete sign-in later.
    if (saving) {
      // The manager from the outer try no longer exists here, so a new one is built. The inner try
      // is needed because an exception thrown inside a handler would otherwise reach the caller.
      try {
        if (std::unique_ptr<IUserPrincipalMgr> principals =
                TolvLibFactory::GetInstance()->CreateUserPrincipalManager())
          principals->RemovePrincipal();
      } catch (...) {
        LogException(kName, std::current_exception());
      }
    }
    status = 501;
  }
  LogReturned(kName, status);
  return APIStatusResult<ProcessAuthResultApiResult>(Code(status), record);
}

bool TolvCommonLib::HandleTokenInvalidation() {
  static const char kName[] = "HandleTokenInvalidation";
  LibraryLog(kTag, kLogInfo, "", "%s: invoked", kName);
  // Each step runs even when one before it failed: a half-ended sign-in is worse than a log line.
  auto step = [](const std::function<void()>& run) {
    // Catching here, around a single step, is what lets the following steps run.
    try {
      run();
    } catch (...) {
      LogException(kName, std::current_exception());
    }
  };
  // Events after sign-out must not carry the previous user.
  step([] { TolvIngestConfig::GetInstance().ClearUser(); });
  // Declared outside the step because the later steps share it by reference. When it cannot be
  // had, the user id is already cleared and the remaining steps have nothing to act on.
  std::shared_ptr<TolvLibFactory> factory;
  step([&] { factory = TolvLibFactory::GetInstance(); });
  if (!factory) return true;
  // Each component is built and destroyed inside its own step, so one that cannot be built skips
  // only its own removal.
  step([&] {
    if (std::unique_ptr<IUserPrincipalMgr> principals = factory->CreateUserPrincipalManager())
      principals->RemovePrincipal();
  });
  step([&] {
    if (std::unique_ptr<IKavixConnector> connector = factory->CreateKavixConnector("", "", ""))
      connector->ClearCaches();
  });
  step([&] {
    if (std::unique_ptr<IStorageManager> storage = factory->CreateStorageManager(1))
      storage->RemoveOSUserGuid();
  });
  // The storage comes as a plain pointer and is only flushed, not deleted, unlike the components
  // above, which are owned for the length of their step.
  step([&] {
    if (IInMemoryStorage* memory = factory->GetInMemoryStorage()) memory->Flush();
  });
  return true;
}

std::error_code TolvCommonLib::SetProxyCredentials(const std::string& user,
                                                   const std::string& password, bool persist) {
  static const char kName[] = "SetProxyCredentials";
  // Stays 4 when no storage manager could be built or the save threw. MapStorageSaveStatus turns 4
  // into 503; after an exception the result is 502 instead.
  int32_t storageStatus = 4;
  int32_t status = 0;
  try {
    std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
    if (std::unique_ptr<IStorageManager> storage = factory->CreateStorageManager(1))
      storageStatus = storage->SaveProxyCredentials(user, password, persist);
    // Credentials meant to last also go to the helper tool. Nothing it returns is read, so the
    // code reflects the storage, except that an exception from the tool gives 502.
    if (persist) {
      if (std::shared_ptr<ITolvuCommands> tool = factory->GetTolvuCommands())
        tool->SetProxyCredentials(user, password);
    }
    status = MapStorageSaveStatus(storageStatus);
  } catch (...) {
    LogException(kName, std::current_exception());
    status = 502;
  }
  // Writes the storage's own status beside the mapped one, since several storage statuses share a
  // code. User and password stay out of the log.
  LibraryLog(kTag, kLogInfo, "", "%s - returned with : %s & %s", kName,
             SecureStorageStatusToString(storageStatus).c_str(),
             TolvStatusCodeText(status).c_str());
  return Code(status);
}

APIStatusResult<GetProxyCredentialsApiResult> TolvCommonLib::GetProxyCredentials() {
  static const char kName[] = "GetProxyCredentials";
  int32_t storageStatus = 4;
  int32_t status = 0;
  std::shared_ptr<GetProxyCredentialsApiResult> record;
  try {
    std::string user, password;
    if (std::unique_ptr<IStorageManager> storage =
            TolvLibFactory::GetInstance()->CreateStorageManager(1))
      storageStatus = storage->GetProxyCredentials(user, password);
    status = MapStorageReadStatus(storageStatus);
    // The record exists only for 0, so its presence means that the storage delivered the
    // credentials.
    if (status == 0) {
      record = std::make_shared<GetProxyCredentialsApiResult>();
      record->user = std::move(user);
      record->password = std::move(password);
    }
  } catch (...) {
    LogException(kName, std::current_exception());
    status = 502;
    record.reset();
  }
  LibraryLog(kTag, kLogInfo, "", "%s - returned with : %s & %s", kName,
             SecureStorageStatusToString(storageStatus).c_str(),
             TolvStatusCodeText(status).c_str());
  return APIStatusResult<GetProxyCredentialsApiResult>(Code(status), record);
}

int32_t TolvCommonLib::MapKavixStatus(int32_t status) {
  // The position is the connector status, so the order is the mapping: an entry inserted in the
  // middle shifts the ones after it. The assertion catches a wrong count but not two swapped
  // entries.
  static const int32_t kCodes[] = {0,   5,   238, 301, 105, 501, 101, 102, 106, 103, 108,
                                   104, 501, 501, 239, 240, 241, 242, 317, 302, 303, 304,
                                   305, 306, 307, 503, 308, 309, 311, 312, 313, 314, 315,
                                   316, 318, 319, 320, 321, 323, 322, 324, 326};
  static_assert(sizeof(kCodes) / sizeof(kCodes[0]) == 42, "one code per status 0 to 41");
  // The cast makes one comparison cover both ends: -1 becomes 4294967295, is above 41 and gives
  // 503, as 42 does.
  if (static_cast<uint32_t>(status) > 41u) return 503;
  return kCodes[status];
}

int32_t TolvCommonLib::MapWorkflowStatus(int32_t status) {
  // Several statuses share a code: 14 and 16 both give 236, the code ProcessAuthorizationResult
  // uses for an unusable address, and 10 to 13 all give 501.
  static const int32_t kCodes[] = {0,   229, 104, 103, 230, 231, 232, 233, 234, 235,
                                   501, 501, 501, 501, 236, 503, 236, 503, 503, 503,
                                   301, 302, 308, 306, 303, 304, 503, 102, 503, 501};
  static_assert(sizeof(kCodes) / sizeof(kCodes[0]) == 30, "one code per status 0 to 29");
  if (static_cast<uint32_t>(status) > 29u) return 503;
  return kCodes[status];
}

int32_t TolvCommonLib::MapPrincipalReadStatus(int32_t status) {
  static const int32_t kCodes[] = {0, 240, 239, 237, 238, 238, 218, 102, 5, 106, 104, 103};
  // Values outside 0 to 11 give 501 here, not the 503 of the other tables. No assertion ties the
  // limit to the twelve entries, so the two must be changed together.
  if (static_cast<uint32_t>(status) > 11u) return 501;
  return kCodes[status];
}

int32_t TolvCommonLib::MapPrincipalSaveStatus(int32_t status) {
  // Saving has nothing to find: "nothing stored" there is data the store could not take.
  if (status == 6) return 242;
  // Stored, then ended by the identity service: the sign-in failed as a refused token does.
  if (status == 13) return 220;
  // The remaining save statuses mean the same as for a read. 13 had to be taken out above, because
  // it is past the end of that table and would come back as 501.
  return MapPrincipalReadStatus(status);
}

int32_t TolvCommonLib::MapStorageSaveStatus(int32_t status) {
  static const int32_t kCodes[] = {0, 503, 245, 246, 503, 5, 243, 244, 242, 238};
  // The limit belongs to the ten entries above: 9 still gives 238, while 10 and negative values
  // give 503.
  if (static_cast<uint32_t>(status) > 9u) return 503;
  return kCodes[status];
}

int32_t TolvCommonLib::MapStorageReadStatus(int32_t status) {
  // Agrees with the save table on 0, 8 and 9. Statuses that a save tells apart, such as 5 or 6,
  // all become 503 for a read.
  switch (status) {
    case 0:
      return 0;
    case 8:
      return 242;
    case 9:
      return 238;
    default:
      return 503;
  }
}

void TolvCommonLib::LogApiStatus(const std::string& tag, const std::string& operation,
                                 const std::error_code& status) {
  const std::string message = status.message();
  // error_code equality compares the category as well as the number, so a 0 from another category
  // is logged as an error.
  if (status == make_error_code(TolvStatusCode::Success)) {
    LibraryLog(tag, kLogInfo, "", "%s Status: %s", operation.c_str(), message.c_str());
  } else {
    LibraryLog(tag, kLogError, std::to_string(status.value()).c_str(), "%s Status: %s",
               operation.c_str(), message.c_str());
  }
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
