#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "signin/base/LibraryComponents.h"
#include "signin/identity/UserPrincipalEntity.h"

namespace zorvo {
namespace tolv {
namespace internal {

// What a principal manager works through; the manager owns it. Members go in reverse order:
// the profile object first, then the principal object.
struct UserPrincipalDaoAccessor {
  std::string creatorId;
  std::string groupId;
  std::unique_ptr<IUserPrincipalDao> principalDao;
  std::unique_ptr<IUserProfileDao> profileDao;
};

// The key the stored identifier is protected with: the device identifier (the VDI one in VDI
// mode), rebuilt on every call; empty when there is none.
std::string MakeDevicePrincipalKey();

// A principal store status as a manager status; anything unknown is a read failure (2).
uint8_t MapDaoStatusToManagerStatus(uint32_t daoStatus);

// The one way in to the stored principal and profile information: protects the identifier
// under the device key and the profile information under the identifier, and tells the helper
// tool when a principal is stored or removed.
class UserPrincipalManager : public IUserPrincipalMgr {
 public:
  enum Status : uint8_t {
    kSuccess = 0,
    kWriteFailed = 1,
    kReadFailed = 2,
    kUnreadable = 3,
    kReadDenied = 4,
    kWriteDenied = 5,
    kNotStored = 6,
    kProfileInfoFailed = 12,
    kTokenRefused = 13,
  };
  using KeySource = std::function<std::string()>;

  static std::unique_ptr<UserPrincipalManager> Create(
      std::unique_ptr<UserPrincipalDaoAccessor> accessor);
  explicit UserPrincipalManager(std::unique_ptr<UserPrincipalDaoAccessor> accessor);

  std::unique_ptr<IUserPrincipalEntity> GetPrincipal(int32_t& status) override;
  uint8_t SavePrincipal(const std::string& deviceToken, const std::string& identifier) override;
  uint8_t SavePrincipalAndProfile(const std::string& deviceToken, const std::string& profileInfo,
                                  const std::string& identifier) override;
  uint8_t SaveProfileInfo(const std::string& profileInfo, const std::string& key) override;
  uint8_t GetProfileInfo(std::string& profileInfo) override;
  uint8_t RemoveProfileInfo() override;
  uint8_t RemovePrincipal() override;
  UserPrincipalDaoAccessor* GetDaoAccessor() { return accessor_.get(); }

  // Replaces MakeDevicePrincipalKey (a machine without a device identifier, in tests).
  void SetKeySource(KeySource source) { keySource_ = std::move(source); }

 private:
  std::unique_ptr<UserPrincipalEntity> ReadPrincipal(int32_t& status);
  std::string PrincipalKey() const;

  const char* tag_ = "UserPrincipalManager";
  std::unique_ptr<UserPrincipalDaoAccessor> accessor_;
  KeySource keySource_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
