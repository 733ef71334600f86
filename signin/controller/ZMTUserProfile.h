#pragma once

#include <string>

#include "ZMTProfile.h"
#include "signin/base/GetTolvProfileResult.h"

namespace zorvo {
namespace tolvcontroller {

// The user section of the profile document. Has no lock: the controller's copy is read and
// replaced under its profile mutex.
class ZMTUserProfile : public ZMTProfile {
 public:
  explicit ZMTUserProfile(const std::string& document = std::string());

  // A text that is not JSON leaves the fields as they were; a root that is not an object, or a
  // member that is an array or object, empties all of them.
  void Parse(const std::string& document) override;
  ~ZMTUserProfile() override;
  void Clear();

  const std::string& GetUserId() const { return userId; }
  const std::string& GetAuthId() const { return authId; }
  const std::string& GetFirstName() const { return firstName; }
  const std::string& GetLastName() const { return lastName; }
  const std::string& GetEmail() const { return email; }
  const std::string& GetCountryCode() const { return countryCode; }
  const std::string& GetDisplayName() const { return displayName; }
  const std::string& GetAccountType() const { return accountType; }

 private:
  friend void FillUserSection(const tolv::TolvProfileData& data, ZMTUserProfile& target);

  std::string userId;
  std::string authId;
  std::string firstName;
  std::string lastName;
  std::string email;
  std::string countryCode;
  std::string displayName;
  std::string accountType;
};

// Copies the profile's user section into the target; a document that is empty or exactly "{}"
// leaves the target as it is.
void FillUserSection(const tolv::TolvProfileData& data, ZMTUserProfile& target);

}  // namespace tolvcontroller
}  // namespace zorvo
