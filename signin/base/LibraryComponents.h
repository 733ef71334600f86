#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvo {
namespace tolv {

struct GetTolvProfileResult;
template <typename T>
struct APIStatusResult;

namespace internal {

// Seams for the components the factory builds that live in other parts of the library. Until a
// part fills its builder, the builder gives null (or does nothing), which every caller treats as
// "component not available".
struct KavixAccessTokenResponse;
struct KavixConnectorSettings;
// The identity-service connector. Statuses are connector statuses (0 success); out parameters
// are written only where the connector says so.
class IKavixConnector {
 public:
  virtual ~IKavixConnector() = default;
  virtual int32_t FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                                  const std::string& deviceId,
                                                  std::string& responseText,
                                                  bool forceRefresh) = 0;
  virtual int32_t CreateJumpUrlWorkflowJson(const std::string& jumpUrl,
                                            const std::string& interceptUrl,
                                            std::string& workflowJson) = 0;
  virtual int32_t HasCachedAccessToken(const std::string& deviceToken,
                                       std::string& accessToken) = 0;
  virtual int32_t FetchCachedAccessToken(const std::string& deviceToken, std::string& accessToken,
                                         std::string& responseText) = 0;
  virtual int32_t FetchAccessTokenForAuthCode(const std::string& authCode,
                                              const std::string& refreshToken,
                                              std::string& responseText,
                                              std::string& newRefreshToken,
                                              uint64_t& expiresIn) = 0;
  virtual int32_t FetchAccessTokenWithWorkflow(const std::string& deviceToken,
                                               const std::string& deviceId,
                                               std::string& accessToken,
                                               std::string& workflowJson) = 0;
  virtual int32_t FetchAccessTokenResponseWithWorkflow(const std::string& deviceToken,
                                                       const std::string& deviceId,
                                                       KavixAccessTokenResponse& response,
                                                       std::string& workflowJson) = 0;
  virtual int32_t FetchProfile(const std::string& accessToken, std::string& profileText,
                               bool forceRefresh) = 0;
  virtual int32_t RevokeDeviceToken(const std::string& deviceToken) = 0;
  virtual void ClearCaches() = 0;
  virtual int32_t FetchContinueToken(const std::string& bearerToken,
                                     const std::string& targetClientId,
                                     const std::string& targetScope,
                                     const std::string& targetRedirectUri,
                                     const std::string& targetResponseType,
                                     std::string& responseText) = 0;
  virtual int32_t ParseKAVIXFetchAccessTokenResponse(const std::string& responseText,
                                                     KavixAccessTokenResponse& response) = 0;
  virtual int32_t ParseKAVIXFetchContinueTokenResponse(const std::string& responseText,
                                                       std::string& continueToken) = 0;
  // Null for a connector built without a configuration.
  virtual const KavixConnectorSettings* GetConnectorSettings() const = 0;
  virtual std::string GetAuthorizeUrl(const std::string& deviceId) = 0;
  virtual std::string GetLogoutUrl() = 0;
  virtual void SetThrottlingEnabled(bool enabled) = 0;
};
using IdentityMgtSystemConnector = IKavixConnector;
class ITolvuCommands {
 public:
  virtual ~ITolvuCommands() = default;
  // TolvStatusCode values.
  virtual int SetProxyCredentials(const std::string& user, const std::string& password) = 0;
  virtual int UpdateIdentity(const std::string& deviceToken, const std::string& deviceId,
                             const std::string& userProfile) = 0;
  virtual int Signout(const std::string& userGuid) = 0;
  // Storage statuses as the helper tool reports them.
  virtual int TOLVUGetItemFromStorage(const std::string& resourceName, const std::string& key,
                                      std::string& data,
                                      std::vector<std::pair<std::string, std::string>>* pairs) = 0;
  virtual int TOLVUSaveToStorage(const std::string& resourceName, const std::string& key,
                                 const std::string& data) = 0;
  virtual int TOLVUDeleteItemFromStorage(const std::string& resourceName,
                                         const std::string& key) = 0;
};
class IStorageManager {
 public:
  virtual ~IStorageManager() = default;
  // Secure-storage statuses (0 success). HTTP callers set a request's proxy credentials only
  // when the read returns 0.
  virtual int SaveProxyCredentials(const std::string& user, const std::string& password,
                                   bool persist) = 0;
  virtual int GetProxyCredentials(std::string& user, std::string& password) = 0;
  // The other items. A manager that keeps only proxy credentials answers 1 (other error).
  virtual int SaveOSUserGuid(const std::string& /*guid*/) { return 1; }
  virtual int RemoveOSUserGuid() { return 1; }
  virtual int SaveUserProfile(const std::string& /*principalText*/) { return 1; }
  virtual int GetUserProfile(std::string& /*principalText*/) { return 1; }
  virtual int RemoveUserProfile() { return 1; }
  virtual int SaveUserProfileInfo(const std::string& /*text*/) { return 1; }
  virtual int GetUserProfileInfo(std::string& /*text*/) { return 1; }
  virtual int RemoveUserProfileInfo() { return 1; }
};
// Built in the identity half; the data access objects hand it out.
class UserPrincipalEntity;
// Statuses: 0 success, 1 write or delete failed, 2 read failed, 3 unreadable, 4 bad device
// token, 5 incomplete, 7 write or delete denied, 8 read denied, 9 nothing stored.
class IUserPrincipalDao {
 public:
  virtual ~IUserPrincipalDao() = default;
  virtual std::unique_ptr<UserPrincipalEntity> GetUserProfile(uint32_t& status) = 0;
  virtual uint32_t SaveUserProfile(const std::string& creatorId, const std::string& deviceToken,
                                   const std::string& encodedIdentifier) = 0;
  virtual uint32_t RemoveUserProfile() = 0;
};
// Statuses: 0 success, 3 failure.
class IUserProfileDao {
 public:
  virtual ~IUserProfileDao() = default;
  virtual uint32_t SaveUserProfileInfo(const std::string& text) = 0;
  virtual uint32_t GetUserProfileInfo(std::string& text) = 0;
  virtual uint32_t RemoveUserProfileInfo() = 0;
};
class IUserPrincipalEntity {
 public:
  virtual ~IUserPrincipalEntity() = default;
  virtual const std::string& GetUserId() const = 0;
  virtual const std::string& GetIdentifierForKavixInteraction() const = 0;
  virtual const std::string& GetDeviceToken() const = 0;
};
class IUserPrincipalMgr {
 public:
  virtual ~IUserPrincipalMgr() = default;
  // The stored principal with status 0, or none with another status.
  virtual std::unique_ptr<IUserPrincipalEntity> GetPrincipal(int32_t& status) = 0;
  // Manager statuses: 0 success, 1 write or delete failed, 2 read failed, 3 unreadable,
  // 4 read denied, 5 write or delete denied, 6 nothing stored, 12 profile information failed,
  // 13 stored, then removed at once because the identity service refused its device token.
  // A manager that only reads answers 1 to the rest.
  virtual uint8_t SavePrincipal(const std::string& /*deviceToken*/,
                                const std::string& /*identifier*/) {
    return 1;
  }
  virtual uint8_t SavePrincipalAndProfile(const std::string& /*deviceToken*/,
                                          const std::string& /*profileInfo*/,
                                          const std::string& /*identifier*/) {
    return 1;
  }
  virtual uint8_t SaveProfileInfo(const std::string& /*profileInfo*/,
                                  const std::string& /*key*/) {
    return 12;
  }
  virtual uint8_t GetProfileInfo(std::string& /*profileInfo*/) { return 12; }
  virtual uint8_t RemoveProfileInfo() { return 12; }
  virtual uint8_t RemovePrincipal() { return 1; }
};
class IInMemoryStorage {
 public:
  virtual ~IInMemoryStorage() = default;
  virtual bool Reset() = 0;
  virtual void SetPrincipal(const std::string& principal) = 0;
  virtual std::string GetPrincipal() { return std::string(); }
  virtual void SetKavixDeviceId(const std::string& /*deviceId*/) {}
  virtual std::string GetKavixDeviceId() { return std::string(); }
  virtual void Flush() {}
};
class INUWorkflowContext {
 public:
  virtual ~INUWorkflowContext() = default;
};
class EmbeddedBrowserAuthResult;
// The web workflow manager. Every operation blocks; results are workflow statuses, except
// RequestWorkflow's library status code.
class INUWorkflowMgr {
 public:
  virtual ~INUWorkflowMgr() = default;
  virtual int32_t GetPrincipalIdentity(std::string& deviceToken, std::string& identifier) = 0;
  virtual int32_t RequestWorkflow(std::string& workflowJson) = 0;
  virtual int32_t RequestErrorNotificationWorkflow(const std::string& errorCode,
                                                   const std::string& errorMessage,
                                                   std::string& workflowJson) = 0;
  virtual int32_t RequestWorkflowWithAuthDetails(const std::string& clientId,
                                                 const std::string& scope,
                                                 std::string& workflowJson) = 0;
  virtual int32_t SubmitWorkflowResult(const EmbeddedBrowserAuthResult& result,
                                       std::string& replyJson) = 0;
};
// The workflow service's client; the out-texts are written only on status 0.
class IQarnWebAPIConnector {
 public:
  virtual ~IQarnWebAPIConnector() = default;
  virtual const std::string& GetHost() const = 0;
  virtual int32_t PostErrorNotification(const std::string& accessToken, const std::string& body,
                                        std::string& answer) = 0;
  virtual int32_t PostManageAccount(const std::string& accessToken, const std::string& body,
                                    std::string& answer) = 0;
  virtual int32_t PostAlternateUser(const std::string& clientId, const std::string& body,
                                    std::string& answer) = 0;
  virtual int32_t PostAdhocWorkflow(const std::string& accessToken, const std::string& body,
                                    std::string& answer) = 0;
};

// The settings an identity-service connector is built over.
struct KavixConnectorSettings {
  std::string clientId;
  std::string clientSecret;
  std::string scope;
  std::string kavixHost;
};

// A token answer of the identity service; every text "" and expiresIn 0 when absent.
struct KavixAccessTokenResponse {
  std::string accessToken;
  std::string refreshToken;
  std::string error;
  std::string jump;
  uint64_t expiresIn = 0;  // milliseconds
  std::string redirectUri;
  std::string userId;
  std::string authId;
  std::string firstName;
  std::string lastName;
  std::string email;
  std::string countryCode;
  std::string displayName;
  std::string accountType;
};

// What the factory asks to build a component. The defaults build nothing.
class LibraryComponentBuilders {
 public:
  virtual ~LibraryComponentBuilders() = default;
  // settings is null without a configuration: such a connector can only clear the caches.
  virtual std::unique_ptr<IKavixConnector> CreateKavixConnector(
      const KavixConnectorSettings* /*settings*/) {
    return nullptr;
  }
  virtual std::shared_ptr<ITolvuCommands> GetTolvuCommands(const std::string& /*name*/) {
    return nullptr;
  }
  virtual void ResetTolvuCommands() {}
  virtual std::unique_ptr<IStorageManager> CreateStorageManager(bool /*vdi*/, int /*kind*/) {
    return nullptr;
  }
  virtual void ClearProxyCredentialsCache() {}
  virtual std::unique_ptr<IUserPrincipalDao> CreateUserPrincipalDao() { return nullptr; }
  virtual std::unique_ptr<IUserProfileDao> CreateUserProfileDao() { return nullptr; }
  virtual std::unique_ptr<IUserPrincipalMgr> CreateUserPrincipalManager() { return nullptr; }
  virtual IInMemoryStorage* GetInMemoryStorage() { return nullptr; }
  // The eighteen texts of a workflow request, runtime mode third.
  virtual std::unique_ptr<INUWorkflowContext> CreateWorkflowContext(
      const std::vector<std::string>& /*texts*/) {
    return nullptr;
  }
  virtual std::unique_ptr<INUWorkflowMgr> CreateNUWorkflowMgr(
      std::unique_ptr<INUWorkflowContext> /*context*/) {
    return nullptr;
  }
  virtual std::unique_ptr<IQarnWebAPIConnector> CreateQarnWebAPIConnector(
      const std::string* /*workflowHost*/) {
    return nullptr;
  }
  // The library's own analytics: by default the ingest manager.
  virtual void StartIngest(int mode);
  virtual void StopIngest();
  virtual void UpdateIngestUserFromProfile(const GetTolvProfileResult* profile);
};

// Analytics reporters. They record nothing while no ingest manager is active.
void ReportKavixCallResult(int step, const std::string& clientId, const std::string& scope,
                           int errorCode, int httpStatus, int osErrorCode,
                           const std::string& apiName, const std::string& contextGuid,
                           bool failed);
void ReportWebApiCallResult(int step, int errorCode, int httpStatus, int osErrorCode,
                            const std::string& apiName, const std::string& contextGuid,
                            bool failed);
void ReportWorkflowEvent(int step, const std::string& workflowJson,
                         const GetTolvProfileResult* profile);
// A profile status handed out by the controller: kind 1 a fetched result, 2 the start-up
// status, 3 a changed user or device token. Mode 2, the only one callers pass, files it as a
// workflow notification.
void ReportProfileEvent(int kind, const APIStatusResult<GetTolvProfileResult>& profile, int mode);
void ReportKeychainAccessResult(int accessKind, const std::string& osErrorText, bool failed);
void ReportKeychainAttributeResult(int attributeKind, const std::string& osErrorText, int step,
                                   bool failed);
void ReportStorageItemResult(const std::string& itemName, int operationKind,
                             const std::string& osErrorText, bool failed);

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
