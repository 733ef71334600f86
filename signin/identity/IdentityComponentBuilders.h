#pragma once

#include <memory>
#include <string>

#include "signin/base/LibraryComponents.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/InMemoryStorage.h"
#include "signin/identity/KAVIXConnector.h"
#include "signin/identity/StorageManager.h"
#include "signin/identity/NUWorkflowMgr.h"
#include "signin/identity/QarnWebAPIConnector.h"
#include "signin/identity/TolvuCommands.h"
#include "signin/identity/UserPrincipalDao.h"
#include "signin/identity/UserPrincipalManager.h"

namespace zorvo {
namespace tolv {
namespace internal {

// The factory's builders for what the identity half of the library has built so far: the
// helper-tool commands, the identity-service connector, the store items, the principal, the
// session store, the workflow-service connector and the web workflow manager. Install with
// TolvLibFactory::SetComponentBuilders; the other components stay unavailable until their parts
// add them here.
class IdentityComponentBuilders : public LibraryComponentBuilders {
 public:
  std::shared_ptr<ITolvuCommands> GetTolvuCommands(const std::string& name) override {
    return TolvuCommands::GetInstance(name);
  }
  void ResetTolvuCommands() override { TolvuCommands::ResetInstance(); }
  std::unique_ptr<IKavixConnector> CreateKavixConnector(
      const KavixConnectorSettings* settings) override {
    std::unique_ptr<KavixConnectorSettings> owned;
    if (settings) owned.reset(new KavixConnectorSettings(*settings));
    return KAVIXConnector::Create(std::move(owned));
  }
  std::unique_ptr<IStorageManager> CreateStorageManager(bool vdi, int kind) override {
    return StorageManager::Create(vdi, kind);
  }
  void ClearProxyCredentialsCache() override { StorageManager::ClearProxyCredentialsCache(); }
  std::unique_ptr<IUserPrincipalDao> CreateUserPrincipalDao() override {
    return UserPrincipalDao::Create();
  }
  std::unique_ptr<IUserProfileDao> CreateUserProfileDao() override {
    return UserProfileDao::Create();
  }
  // The data access objects come through the factory, so replaced builders reach them too.
  std::unique_ptr<IUserPrincipalMgr> CreateUserPrincipalManager() override {
    std::unique_ptr<UserPrincipalDaoAccessor> accessor(new UserPrincipalDaoAccessor());
    accessor->creatorId = "TOLV_CREATOR_ID";
    accessor->groupId = "TOLV_GROUP_ID";
    std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
    accessor->principalDao = factory->CreateUserPrincipalDao();
    accessor->profileDao = factory->CreateUserProfileDao();
    return UserPrincipalManager::Create(std::move(accessor));
  }
  IInMemoryStorage* GetInMemoryStorage() override { return InMemoryStorage::GetInstance(); }
  std::unique_ptr<IQarnWebAPIConnector> CreateQarnWebAPIConnector(
      const std::string* workflowHost) override {
    std::unique_ptr<std::string> host;
    if (workflowHost) host.reset(new std::string(*workflowHost));
    return std::unique_ptr<IQarnWebAPIConnector>(new QarnWebAPIConnector(std::move(host)));
  }
  std::unique_ptr<INUWorkflowContext> CreateWorkflowContext(
      const std::vector<std::string>& texts) override {
    if (texts.size() != NUWorkflowContext::kTextCount) return nullptr;
    return std::unique_ptr<INUWorkflowContext>(new NUWorkflowContext(texts));
  }
  std::unique_ptr<INUWorkflowMgr> CreateNUWorkflowMgr(
      std::unique_ptr<INUWorkflowContext> context) override {
    return std::unique_ptr<INUWorkflowMgr>(new NUWorkflowMgr(std::move(context)));
  }
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
