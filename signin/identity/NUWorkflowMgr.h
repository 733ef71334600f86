#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signin/base/LibraryComponents.h"
#include "signin/identity/WorkflowRequestBodies.h"

namespace zorvo {
namespace tolv {
namespace internal {

// The manager's fixed inputs, copied from the configuration when the manager is built, and the
// three components it talks through.
class NUWorkflowContext : public INUWorkflowContext {
 public:
  static constexpr size_t kTextCount = 18;
  // The eighteen texts in the factory's order (runtime mode third); builds the identity
  // connector, the workflow-service connector and the principal manager through the factory.
  explicit NUWorkflowContext(const std::vector<std::string>& texts);

  const std::string& GetAppId() const { return texts_[0]; }
  const std::string& GetAppVersion() const { return texts_[1]; }
  const std::string& GetRuntimeMode() const { return texts_[2]; }
  const std::string& GetLibraryVersion() const { return texts_[3]; }
  const std::string& GetLocale() const { return texts_[4]; }
  const std::string& GetAppNameForLocale() const { return texts_[5]; }
  const std::string& GetAppVersionForLocale() const { return texts_[6]; }
  const std::string& GetOSName() const { return texts_[7]; }
  const std::string& GetOSVersion() const { return texts_[8]; }
  const std::string& GetDeviceId() const { return texts_[9]; }
  const std::string& GetConsoleUserDeviceId() const { return texts_[10]; }
  const std::string& GetMachineName() const { return texts_[11]; }
  const std::string& GetClientId() const { return texts_[12]; }
  const std::string& GetAuthorizeUrl() const { return texts_[13]; }
  const std::string& GetScope() const { return texts_[14]; }
  const std::string& GetRedirectUrl() const { return texts_[15]; }
  const std::string& GetLaunchState() const { return texts_[16]; }
  const std::string& GetAppProfileScope() const { return texts_[17]; }

  WorkflowAppDetails AppDetails() const;
  WorkflowDeviceDetails DeviceDetails() const;

  // Each may be null when the factory could not build it.
  IKavixConnector* GetKavixConnector() const { return kavix_.get(); }
  IQarnWebAPIConnector* GetQarnConnector() const { return qarn_.get(); }
  IUserPrincipalMgr* GetPrincipalManager() const { return principals_.get(); }

 private:
  std::vector<std::string> texts_;
  std::unique_ptr<IKavixConnector> kavix_;
  std::unique_ptr<IQarnWebAPIConnector> qarn_;
  std::unique_ptr<IUserPrincipalMgr> principals_;
};

// Workflow statuses of the manager's operations.
struct NUWorkflowStatus {
  enum : int32_t {
    Success = 0,
    IdentityRefused = 1,
    Unauthorised = 2,
    ProxyAuthenticationRequired = 3,
    BodyFailed = 4,
    TaviWorkflowFailed = 5,
    WorkflowFailed = 6,
    IdentityServiceError = 7,
    NetworkFailure = 27,
    BadParameters = 28,
    PrincipalUnreadable = 29,
    InternalFailure = 30,
  };
};

int32_t MapKavixStatusToWorkflowStatus(int32_t status);
int32_t MapQarnStatusToWorkflowStatus(int32_t status);
int32_t MapPrincipalStatusToTolvStatus(int32_t status);

// Asks the workflow service for web workflows and hands back its answers as JSON text. A
// manager without a context (built before the library was configured) refuses every operation
// with 503 and makes no request.
class NUWorkflowMgr : public INUWorkflowMgr {
 public:
  explicit NUWorkflowMgr(std::unique_ptr<INUWorkflowContext> context);

  int32_t GetPrincipalIdentity(std::string& deviceToken, std::string& identifier) override;
  int32_t RequestWorkflow(std::string& workflowJson) override;
  int32_t RequestErrorNotificationWorkflow(const std::string& errorCode,
                                           const std::string& errorMessage,
                                           std::string& workflowJson) override;
  int32_t RequestWorkflowWithAuthDetails(const std::string& clientId, const std::string& scope,
                                         std::string& workflowJson) override;
  int32_t SubmitWorkflowResult(const EmbeddedBrowserAuthResult& result,
                               std::string& replyJson) override;
  const NUWorkflowContext* GetWorkflowContext() const { return context_.get(); }

  static constexpr int32_t kNotConfigured = 503;

 private:
  std::unique_ptr<NUWorkflowContext> context_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
