#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "signin/base/LibraryComponents.h"

namespace zorvo {
namespace tolv {
namespace internal {

// What every stored principal record carries.
class PrincipalEntity {
 public:
  PrincipalEntity(std::string creatorId, uint64_t creationTimestamp,
                  uint64_t modificationTimestamp)
      : creatorId_(std::move(creatorId)),
        creationTimestamp_(creationTimestamp),
        modificationTimestamp_(modificationTimestamp) {}
  virtual ~PrincipalEntity() = default;

  const std::string& GetCreatorId() const { return creatorId_; }
  uint64_t GetCreationTimestamp() const { return creationTimestamp_; }
  uint64_t GetModificationTimestamp() const { return modificationTimestamp_; }

 private:
  std::string creatorId_;
  uint64_t creationTimestamp_;
  uint64_t modificationTimestamp_;
};

// The signed-in user's principal as the rest of the library sees it. The plain identifier is
// empty until the principal manager has decrypted the stored one.
class UserPrincipalEntity : public PrincipalEntity, public IUserPrincipalEntity {
 public:
  UserPrincipalEntity(std::string creatorId, uint64_t creationTimestamp,
                      uint64_t modificationTimestamp, std::string userId,
                      std::string encryptedIdentifier, std::string deviceToken)
      : PrincipalEntity(std::move(creatorId), creationTimestamp, modificationTimestamp),
        userId_(std::move(userId)),
        encryptedIdentifier_(std::move(encryptedIdentifier)),
        deviceToken_(std::move(deviceToken)) {}

  const std::string& GetUserId() const override { return userId_; }
  const std::string& GetEncryptedIdentifier() const { return encryptedIdentifier_; }
  const std::string& GetIdentifierForKavixInteraction() const override {
    return identifierForKavixInteraction_;
  }
  const std::string& GetDeviceToken() const override { return deviceToken_; }
  void SetIdentifierForKavixInteraction(const std::string& identifier) {
    identifierForKavixInteraction_ = identifier;
  }

 private:
  std::string userId_;
  std::string encryptedIdentifier_;
  std::string identifierForKavixInteraction_;
  std::string deviceToken_;
};

// The JSON object held in the principal's store item.
struct UserPrincipalStoredEntity {
  std::string creatorId;
  uint64_t creationTimestamp = 0;
  uint64_t modificationTimestamp = 0;
  std::string deviceToken;
  std::string identifierForKAVIXInteraction;

  // False, with text left empty, when the writer throws.
  bool Serialize(std::string& text) const;
  // Missing members read as "" and 0; a member of the wrong type throws Json::Exception.
  static UserPrincipalStoredEntity Parse(const Json::Value& value);
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
