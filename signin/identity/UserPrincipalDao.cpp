/*
 * Saves, loads and removes the signed-in principal and a separate profile text through a storage
 * manager. The principal goes to the store as serialized JSON and is checked step by step when
 * read back, each kind of failure having its own status; the profile text passes through without
 * being inspected. Each object gets its own storage manager when created. If there is none, the
 * object still works, but its operations report a store failure.
 */
#include "signin/identity/UserPrincipalDao.h"

#include "platform/JsonReader.h"
#include "signin/base/HttpRequestData.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/base/TolvTimeUtils.h"
#include "signin/identity/DataStorage.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

// May give null when no library factory is available, so each operation tests storage_ before
// using it.
std::unique_ptr<IStorageManager> NewStorageManager() {
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  return factory ? factory->CreateStorageManager(1) : nullptr;
}

// Without a storage manager every item operation fails as an "other" store error.
constexpr int kNoStorageManager = kStorageOtherError;

}  // namespace

std::unique_ptr<UserPrincipalDao> UserPrincipalDao::Create() {
  return std::unique_ptr<UserPrincipalDao>(new UserPrincipalDao());
}

UserPrincipalDao::UserPrincipalDao() : storage_(NewStorageManager()) {}

// A null result comes with the reason in status, and a non-null one with kSuccess. The checks run
// from store to JSON, then required fields, then device token, so the status names the first stage
// that failed.
std::unique_ptr<UserPrincipalEntity> UserPrincipalDao::GetUserProfile(uint32_t& status) {
  static const char kName[] = "GetUserPrincipal";
  status = kSuccess;
  std::string text;
  const int stored = storage_ ? storage_->GetUserProfile(text) : kNoStorageManager;
  if (stored != kStorageSuccess) {
    // A missing record and a refused read stay distinguishable from other store errors, so a
    // caller can tell "nobody stored" from "could not look".
    status = stored == kStorageAccessDenied ? kReadDenied
             : stored == kStorageNotFound   ? kNotStored
                                            : kReadFailed;
    LibraryLog(tag_, kLogError, "", "%s failed in GetUserProfile, status: %d", kName, stored);
    return nullptr;
  }
  UserPrincipalStoredEntity entity;
  // jsoncpp accessors throw when a member has an unsuitable type, so reading the fields is guarded
  // as well as the parsing. Both kinds of failure end as kUnreadable, and no exception leaves this
  // block.
  try {
    Json::Value root;
    if (!platform::ParseJson(text, &root)) {
      status = kUnreadable;
      LibraryLog(tag_, kLogError, "", "%s failed in parsing principal", kName);
      return nullptr;
    }
    entity = UserPrincipalStoredEntity::Parse(root);
  } catch (...) {
    status = kUnreadable;
    LibraryLog(tag_, kLogError, "", "%s : exception in parsing principal", kName);
    return nullptr;
  }
  // A timestamp of 0 counts as missing. identifierForKAVIXInteraction is not tested, so a record
  // without it is still accepted.
  if (entity.deviceToken.empty() || entity.creationTimestamp == 0 ||
      entity.modificationTimestamp == 0 || entity.creatorId.empty()) {
    status = kIncomplete;
    LibraryLog(tag_, kLogError, "", "%s : error invalid stored principal", kName);
    return nullptr;
  }
  // Of the four parts only userId is used below; the parse also serves as a check, since a token
  // that cannot be split makes the whole record unusable.
  std::string deviceId, userId, tokenId, clientId;
  if (!ParseDeviceToken("DeviceTokenParser", entity.deviceToken, deviceId, userId, tokenId,
                        clientId)) {
    status = kBadDeviceToken;
    LibraryLog(tag_, kLogError, "", "%s failed in parsing device token", kName);
    return nullptr;
  }
  return std::unique_ptr<UserPrincipalEntity>(new UserPrincipalEntity(
      entity.creatorId, entity.creationTimestamp, entity.modificationTimestamp, userId,
      entity.identifierForKAVIXInteraction, entity.deviceToken));
}

// Both timestamps are set to the current time, so saving again also renews the creation time.
// creatorId and deviceToken should not be empty: they are not tested here, but GetUserProfile
// answers kIncomplete for a record that lacks either.
uint32_t UserPrincipalDao::SaveUserProfile(const std::string& creatorId,
                                           const std::string& deviceToken,
                                           const std::string& encodedIdentifier) {
  UserPrincipalStoredEntity entity;
  entity.creatorId = creatorId;
  entity.creationTimestamp = CurrentTimeMillis();
  entity.modificationTimestamp = CurrentTimeMillis();
  entity.deviceToken = deviceToken;
  entity.identifierForKAVIXInteraction = encodedIdentifier;
  std::string text;
  entity.Serialize(text);
  // An empty text is refused by the storage manager.
  const int stored = storage_ ? storage_->SaveUserProfile(text) : kNoStorageManager;
  if (stored != kStorageSuccess) {
    LibraryLog(tag_, kLogError, "", "%s failed in SaveUserProfile, status: %d",
               "SaveUserPrincipal", stored);
    return stored == kStorageAccessDenied ? kWriteDenied : kWriteFailed;
  }
  return kSuccess;
}

uint32_t UserPrincipalDao::RemoveUserProfile() {
  const int stored = storage_ ? storage_->RemoveUserProfile() : kNoStorageManager;
  if (stored != kStorageSuccess) {
    LibraryLog(tag_, kLogError, "", "%s failed in RemoveUserProfile, status: %d",
               "DeleteUserPrincipal", stored);
    // Only a refused access is singled out. Any other store status, kStorageNotFound included,
    // comes back as kWriteFailed.
    return stored == kStorageAccessDenied ? kWriteDenied : kWriteFailed;
  }
  return kSuccess;
}

std::unique_ptr<UserProfileDao> UserProfileDao::Create() {
  return std::unique_ptr<UserProfileDao>(new UserProfileDao());
}

UserProfileDao::UserProfileDao() : storage_(NewStorageManager()) {}

// The methods of this class reduce the store's status to 0 for success and 3 for everything else,
// a missing storage manager included.
uint32_t UserProfileDao::SaveUserProfileInfo(const std::string& text) {
  const int stored = storage_ ? storage_->SaveUserProfileInfo(text) : kNoStorageManager;
  if (stored == kStorageSuccess) return 0;
  LibraryLog(tag_, kLogError, "", "%s failed in SaveUserProfileInfo", "SaveUserProfileInfo");
  return 3;
}

uint32_t UserProfileDao::GetUserProfileInfo(std::string& text) {
  const int stored = storage_ ? storage_->GetUserProfileInfo(text) : kNoStorageManager;
  // A profile text that was never stored is therefore not distinguishable from a failed read; both
  // give 3.
  if (stored == kStorageSuccess) return 0;
  LibraryLog(tag_, kLogError, "", "%s failed in GetUserProfileInfo", "GetUserProfileInfo");
  return 3;
}

uint32_t UserProfileDao::RemoveUserProfileInfo() {
  const int stored = storage_ ? storage_->RemoveUserProfileInfo() : kNoStorageManager;
  if (stored == kStorageSuccess) return 0;
  LibraryLog(tag_, kLogError, "", "%s failed in RemoveUserProfileInfo", "RemoveUserProfileInfo");
  return 3;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
