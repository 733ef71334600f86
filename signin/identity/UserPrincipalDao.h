/*
 * Declares the two store-backed data access objects of the sign-in library, one for the
 * principal's item and one for the profile-information item. Each holds its own storage manager
 * and reports plain numeric statuses, which UserPrincipalManager turns into its own codes.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "signin/base/LibraryComponents.h"
#include "signin/identity/UserPrincipalEntity.h"

namespace zorvo {
namespace tolv {
namespace internal {

// Reads, writes and deletes the principal's store item. Statuses as on IUserPrincipalDao.
class UserPrincipalDao : public IUserPrincipalDao {
 public:
  // MapDaoStatusToManagerStatus uses these numbers as table indexes, so a changed or added value
  // needs a matching change there. The gap at 6 still has a table entry, which maps to a read
  // failure.
  enum Status : uint32_t {
    kSuccess = 0,
    kWriteFailed = 1,
    kReadFailed = 2,
    kUnreadable = 3,
    kBadDeviceToken = 4,
    kIncomplete = 5,
    kWriteDenied = 7,
    kReadDenied = 8,
    kNotStored = 9,
  };

  static std::unique_ptr<UserPrincipalDao> Create();
  UserPrincipalDao();

  std::unique_ptr<UserPrincipalEntity> GetUserProfile(uint32_t& status) override;
  uint32_t SaveUserProfile(const std::string& creatorId, const std::string& deviceToken,
                           const std::string& encodedIdentifier) override;
  uint32_t RemoveUserProfile() override;

 private:
  const char* tag_ = "UserPrincipalDao";
  std::unique_ptr<IStorageManager> storage_;
};

// Reads, writes and deletes the profile-information item; 0 or 3.
class UserProfileDao : public IUserProfileDao {
 public:
  static std::unique_ptr<UserProfileDao> Create();
  UserProfileDao();

  uint32_t SaveUserProfileInfo(const std::string& text) override;
  uint32_t GetUserProfileInfo(std::string& text) override;
  uint32_t RemoveUserProfileInfo() override;

 private:
  const char* tag_ = "UserProfileDao";
  std::unique_ptr<IStorageManager> storage_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
