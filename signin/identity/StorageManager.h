#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "signin/base/LibraryComponents.h"

namespace zorvo {
namespace tolv {
namespace internal {

class DataStorage;

// The fixed store items of the sign-in library: proxy credentials, the console user's GUID, the
// principal and the profile information, with the environment's item names and a process-wide
// copy of the proxy credentials. Statuses are those of DataStorage, plus 4 (no store object)
// and 5 (empty value to save).
class StorageManager : public IStorageManager {
 public:
  static constexpr int kNoStore = 4;
  static constexpr int kEmptyValue = 5;

  // The kind is kept but selects nothing.
  static std::unique_ptr<StorageManager> Create(bool vdiMode, int storageKind);
  static void ClearProxyCredentialsCache();

  // Item names by environment (5 production, 2 stage, 1 development).
  static std::string PrincipalResourceName(int32_t environment);
  static std::string ProfileInfoResourceName(int32_t environment);

  // A pair is written or deleted whole: when the second item fails the first is put back.
  // The cache follows only a complete change.
  int SaveProxyCredentials(const std::string& user, const std::string& password,
                           bool persist) override;
  int GetProxyCredentials(std::string& user, std::string& password) override;
  int SaveOSUserGuid(const std::string& guid) override;
  int RemoveOSUserGuid() override;
  int SaveUserProfile(const std::string& principalText) override;
  int GetUserProfile(std::string& principalText) override;
  int RemoveUserProfile() override;
  int SaveUserProfileInfo(const std::string& text) override;
  int GetUserProfileInfo(std::string& text) override;
  int RemoveUserProfileInfo() override;

  int32_t GetEnvironment() const { return environment_; }

 private:
  StorageManager(bool vdiMode, int storageKind);
  std::unique_ptr<DataStorage> NewStore() const;
  int WriteProxyPair(DataStorage& store, const std::string& user, const std::string& password);
  int DeleteProxyPair(DataStorage& store);

  const char* tag_ = "StorageManager";
  bool vdiMode_;
  int storageKind_;
  int32_t environment_ = 5;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
