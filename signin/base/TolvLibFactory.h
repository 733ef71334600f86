#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "signin/base/LibraryComponents.h"
#include "signin/base/Logger.h"
#include "signin/base/TolvAppLibConfig.h"
#include "signin/base/TolvLibConfig.h"
#include "signin/base/ZorvoEndpointConfig.h"

namespace zorvo {
namespace tolv {
namespace internal {

extern const char kInitState[];      // "INIT_STATE"
extern const char kWorkflowState[];  // "WORKFLOW_STATE"
extern const char kShutdownState[];  // "SHUTDOWN_STATE"

// Unforced changes are ignored once the library is shut down.
void SetLibraryState(const std::string& name, bool force);

// The library's process-wide context: configuration, logger, cached identifiers and the
// builders of the library's components. Configurations and the logger are handed out as shared
// pointers, so a reader keeps what it read across a reset.
class TolvLibFactory {
 public:
  static std::shared_ptr<TolvLibFactory> GetInstance();
  // The library logger with its tag set, or null once the library is shut down. Call with the
  // library logging mutex held (see LibraryLog).
  static std::shared_ptr<Logger> GetLogger(const std::string& tag, const std::string& part1,
                                           const std::string& part2);
  static std::string GetLibraryState();
  static void MarkShutdown();
  // True when a factory existed and was torn down; the state is then "WORKFLOW_STATE".
  static bool ResetLibrary();
  static void StartIngest(int mode);
  static void StopIngest();
  static void UpdateIngestUserFromProfile(const GetTolvProfileResult* profile);
  // Installs the builders of the other parts of the library (null: build nothing).
  static void SetComponentBuilders(std::shared_ptr<LibraryComponentBuilders> builders);
  // Installs these builders only while none were installed; true when it did.
  static bool SetComponentBuildersIfUnset(std::shared_ptr<LibraryComponentBuilders> builders);

  ~TolvLibFactory();
  TolvLibFactory(const TolvLibFactory&) = delete;
  TolvLibFactory& operator=(const TolvLibFactory&) = delete;

  void SetConfig(std::unique_ptr<TolvLibConfig> config);
  void SetAppRuntimeConfig(std::unique_ptr<TolvAppRuntimeConfig> config);
  std::shared_ptr<const TolvLibConfig> GetConfig() const;
  std::shared_ptr<const TolvAppRuntimeConfig> GetAppRuntimeConfig() const;
  std::string GetSessionId();
  bool IsVdiMode();
  bool IsSyncAuthEnabled();
  std::string GetMachineName();
  std::string GetConsoleUserDeviceId();
  std::string GetDeviceId();
  std::string GetIdentifierForKavixInteraction(bool skipPrincipal);

  std::shared_ptr<ITolvuCommands> GetTolvuCommands();
  IInMemoryStorage* GetInMemoryStorage();
  std::unique_ptr<IStorageManager> CreateStorageManager(int storageKind);
  std::unique_ptr<ZorvoEndpointConfig> CreateEndpointConfig();
  std::unique_ptr<IUserPrincipalDao> CreateUserPrincipalDao();
  std::unique_ptr<IUserProfileDao> CreateUserProfileDao();
  std::unique_ptr<IUserPrincipalMgr> CreateUserPrincipalManager();
  std::unique_ptr<IKavixConnector> CreateKavixConnector(const std::string& scope,
                                                        const std::string& clientId,
                                                        const std::string& clientSecret);
  std::unique_ptr<IQarnWebAPIConnector> CreateQarnWebAPIConnector();
  std::unique_ptr<INUWorkflowContext> CreateWorkflowContext();
  std::unique_ptr<INUWorkflowMgr> CreateNUWorkflowMgr();

 private:
  TolvLibFactory();
  std::shared_ptr<Logger> CreateLogger(const std::string& part1, const std::string& part2);

  mutable std::mutex configMutex_;
  std::shared_ptr<const TolvLibConfig> config_;
  std::shared_ptr<const TolvAppRuntimeConfig> runtimeConfig_;
  std::string deviceId_;
  std::string machineName_;
  std::mutex loggerMutex_;
  std::shared_ptr<Logger> logger_;
  std::string identityDeviceId_;
  std::string consoleUserDeviceId_;
  bool vdiMode_ = false;
  bool vdiUnread_ = true;
  bool syncAuth_ = false;
  bool syncAuthUnread_ = true;
  std::atomic<bool> live_{true};
  std::mutex vdiMutex_, syncAuthMutex_, identityMutex_, deviceIdMutex_, machineNameMutex_,
      consoleUserMutex_;

  friend struct FactoryHolder;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
