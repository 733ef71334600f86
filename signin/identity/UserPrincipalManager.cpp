/*
 * Stores, reads and removes the signed-in principal and its profile information through the two
 * data access objects in the accessor. Two keys are chained: the device key opens the stored
 * identifier, and that plain identifier in turn opens the profile information. Reading the profile
 * therefore goes through ReadPrincipal first, and a principal without a usable identifier leaves
 * the profile closed. Saving and removing a principal also informs the helper tool, whose failure
 * is logged and by itself does not fail the call.
 */
#include "signin/identity/UserPrincipalManager.h"

#include "signin/base/Digests.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/OSUtils.h"
#include "signin/base/TolvIngestConfig.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/DeviceIdentifier.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

// An empty key would protect nothing, so it counts as a failed encryption.
bool Protect(const std::string& plain, const std::string& key, std::string& encoded) {
  if (key.empty()) return false;
  std::string cipher;
  if (OSUtils::EncryptString(plain, key, cipher) != 0) return false;
  // The cipher is raw bytes, so it is encoded as text that a JSON string can carry.
  encoded = Base64Encode(reinterpret_cast<const unsigned char*>(cipher.data()),
                         static_cast<int32_t>(cipher.size()));
  return true;
}

// A value whose tag does not verify under the key fails here.
bool Unprotect(const std::string& encoded, const std::string& key, std::string& plain) {
  // SavePrincipal stores an empty value when encryption failed, so that case ends here without a
  // decryption attempt.
  if (key.empty() || encoded.empty()) return false;
  std::string decrypted;
  if (OSUtils::DecryptString(Base64Decode(encoded), key, decrypted) != 0) return false;
  // The output is assigned only after success, so a caller's string keeps its old content on
  // failure.
  plain = decrypted;
  return true;
}

}  // namespace

// Without a factory the plain device kind is used. If the two kinds give different identifiers, a
// value stored in one mode does not decrypt in the other.
std::string MakeDevicePrincipalKey() {
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  const DeviceIdentifierKind kind =
      factory && factory->IsVdiMode() ? DeviceIdentifierKind::VDI : DeviceIdentifierKind::Device;
  std::string key;
  // A failed call may have left something in key; clearing it makes Protect and Unprotect refuse
  // it.
  if (GetDeviceIdentifier(kind, key) != 0) key.clear();
  return key;
}

// The store status is the index: 7 (write denied) gives 5, 8 (read denied) gives 4 and 9 (not
// stored) gives 6. Statuses 3, 4 and 5 all become 3, since each means a record that cannot be
// used.
uint8_t MapDaoStatusToManagerStatus(uint32_t daoStatus) {
  static const uint8_t kMap[] = {0, 1, 2, 3, 3, 3, 2, 5, 4, 6};
  // sizeof equals the number of entries only because the elements are one byte wide.
  if (daoStatus < sizeof(kMap)) return kMap[daoStatus];
  return UserPrincipalManager::kReadFailed;
}

std::unique_ptr<UserPrincipalManager> UserPrincipalManager::Create(
    std::unique_ptr<UserPrincipalDaoAccessor> accessor) {
  return std::unique_ptr<UserPrincipalManager>(new UserPrincipalManager(std::move(accessor)));
}

UserPrincipalManager::UserPrincipalManager(std::unique_ptr<UserPrincipalDaoAccessor> accessor)
    : accessor_(std::move(accessor)) {
  // The accessor is never null after this, but the objects inside it may be, so the methods test
  // those before use.
  if (!accessor_) accessor_.reset(new UserPrincipalDaoAccessor());
}

std::string UserPrincipalManager::PrincipalKey() const {
  return keySource_ ? keySource_() : MakeDevicePrincipalKey();
}

// Returns an entity exactly when status is kSuccess. SavePrincipal, GetProfileInfo and
// RemovePrincipal rely on the status to tell an absent principal from one that could not be read.
std::unique_ptr<UserPrincipalEntity> UserPrincipalManager::ReadPrincipal(int32_t& status) {
  status = kSuccess;
  uint32_t daoStatus = 2;  // read failed, when there is no principal store
  std::unique_ptr<UserPrincipalEntity> entity;
  if (accessor_->principalDao) entity = accessor_->principalDao->GetUserProfile(daoStatus);
  if (daoStatus != 0 || !entity) {
    status = MapDaoStatusToManagerStatus(daoStatus);
    // A store that reports 0 but hands back no entity would map to success, so it is turned into a
    // read failure.
    if (status == kSuccess) status = kReadFailed;
    return nullptr;
  }
  // A principal whose identifier cannot be decrypted is still the principal.
  std::string identifier;
  if (!Unprotect(entity->GetEncryptedIdentifier(), PrincipalKey(), identifier))
    identifier.clear();
  entity->SetIdentifierForKavixInteraction(identifier);
  return entity;
}

std::unique_ptr<IUserPrincipalEntity> UserPrincipalManager::GetPrincipal(int32_t& status) {
  return ReadPrincipal(status);
}

// Runs in the order encrypt, store, inform the helper tool, check. A failed encryption still saves
// the principal, with an empty identifier, so the device token is not lost. A failed store returns
// before the helper tool hears of it.
uint8_t UserPrincipalManager::SavePrincipal(const std::string& deviceToken,
                                            const std::string& identifier) {
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  std::string plain = identifier;
  // The caller's identifier wins; the factory's is only the fallback for an empty one.
  if (plain.empty() && factory) plain = factory->GetIdentifierForKavixInteraction(false);
  std::string encoded;
  if (!Protect(plain, PrincipalKey(), encoded)) {
    encoded.clear();
    LibraryLog(tag_, kLogError, "", "%s: identifier not encrypted, saving without it",
               "SavePrincipal");
  }
  const uint32_t daoStatus =
      accessor_->principalDao
          ? accessor_->principalDao->SaveUserProfile(accessor_->creatorId, deviceToken, encoded)
          : 1u;
  if (daoStatus != 0) return MapDaoStatusToManagerStatus(daoStatus);

  // The helper tool fetches its own access token; what it answers changes nothing here while
  // the principal stays. A refused token ends the sign-in on the way, and a save that leaves
  // nothing stored is no save.
  std::shared_ptr<ITolvuCommands> commands = factory ? factory->GetTolvuCommands() : nullptr;
  if (commands) {
    const int told = commands->UpdateIdentity(
        deviceToken, factory->GetIdentifierForKavixInteraction(false), std::string());
    if (told != 0) {
      LibraryLog(tag_, kLogError, "", "%s: helper tool not updated, status %d", "SavePrincipal",
                 told);
      // The principal is read back because the update may have removed it. Only kNotStored turns
      // the save into kTokenRefused; another read error leaves the result a success, since it does
      // not show that the record is gone.
      int32_t readStatus = kSuccess;
      ReadPrincipal(readStatus);
      if (readStatus == kNotStored) {
        LibraryLog(tag_, kLogError, "", "%s: device token refused, principal removed",
                   "SavePrincipal");
        return kTokenRefused;
      }
    }
  } else {
    LibraryLog(tag_, kLogError, "", "%s: no helper tool to update", "SavePrincipal");
  }
  LibraryLog(tag_, kLogInfo, "", "Successfully saved principal");
  return kSuccess;
}

// The principal goes first because GetProfileInfo needs it to recover the key. If the profile part
// then fails, the principal stays stored and the result is kProfileInfoFailed. The caller's
// identifier is the profile key, with no fallback to the factory's, so an empty one fails here
// even when SavePrincipal found another.
uint8_t UserPrincipalManager::SavePrincipalAndProfile(const std::string& deviceToken,
                                                      const std::string& profileInfo,
                                                      const std::string& identifier) {
  const uint8_t status = SavePrincipal(deviceToken, identifier);
  if (status != kSuccess) {
    LibraryLog("UserPrincipalManager SaveUserPrincipalAndProfile", kLogInfo, "",
               "Failed to save principal in SavePrincipalAndProfile");
    return status;
  }
  return SaveProfileInfo(profileInfo, identifier);
}

// The key must equal the identifier stored with the principal, because GetProfileInfo decrypts
// with that one. A different key is accepted here, but the next read fails to decrypt and deletes
// the item.
uint8_t UserPrincipalManager::SaveProfileInfo(const std::string& profileInfo,
                                              const std::string& key) {
  if (profileInfo.empty() || key.empty()) {
    LibraryLog(tag_, kLogError, "", "Profile or Key is Empty");
    return kProfileInfoFailed;
  }
  std::string encoded;
  if (!Protect(profileInfo, key, encoded)) {
    LibraryLog(tag_, kLogError, "", "Failed to Encrypt the Zorvo Profile Info");
    return kProfileInfoFailed;
  }
  if (!accessor_->profileDao || accessor_->profileDao->SaveUserProfileInfo(encoded) != 0) {
    LibraryLog(tag_, kLogError, "", "Failed to save Zorvo Profile Info");
    return kProfileInfoFailed;
  }
  LibraryLog(tag_, kLogInfo, "", "Successfully saved Zorvo Profile Info");
  return kSuccess;
}

// The caller's string is changed only on success. The stored text is fetched before the principal,
// so an absent profile item returns early and nothing is deleted.
uint8_t UserPrincipalManager::GetProfileInfo(std::string& profileInfo) {
  std::string stored;
  if (!accessor_->profileDao || accessor_->profileDao->GetUserProfileInfo(stored) != 0) {
    LibraryLog(tag_, kLogError, "", "Failed to Fetch Zorvo Profile Info");
    return kProfileInfoFailed;
  }
  int32_t principalStatus = kSuccess;
  std::unique_ptr<UserPrincipalEntity> principal = ReadPrincipal(principalStatus);
  if (principalStatus != kSuccess) {
    // Only a principal that is gone or unreadable makes the stored information useless; a
    // refused or failed read may pass, and the information is still good then.
    if (principalStatus == kNotStored || principalStatus == kUnreadable) {
      RemoveProfileInfo();
      LibraryLog(tag_, kLogError, "",
                 "Retrieval of Zorvo User Info Failed while trying to fetch Zorvo Profile Info. "
                 "Deleting the Zorvo Profile Info");
    } else {
      LibraryLog(tag_, kLogError, "",
                 "Retrieval of Zorvo User Info Failed while trying to fetch Zorvo Profile Info. "
                 "Keeping the Zorvo Profile Info, status %d",
                 principalStatus);
    }
    return kProfileInfoFailed;
  }
  std::string plain;
  // An identifier that ReadPrincipal could not decrypt is empty here and fails in the same way as
  // a wrong key, so the stored item is deleted in both cases.
  if (!Unprotect(stored, principal->GetIdentifierForKavixInteraction(), plain)) {
    RemoveProfileInfo();
    LibraryLog(tag_, kLogError, "",
               "Decryption failed for Zorvo Profile Info. Deleting the Zorvo Profile Info");
    return kProfileInfoFailed;
  }
  profileInfo = plain;
  LibraryLog(tag_, kLogInfo, "", "Successfully fetched Zorvo Profile Info");
  return kSuccess;
}

uint8_t UserPrincipalManager::RemoveProfileInfo() {
  if (!accessor_->profileDao || accessor_->profileDao->RemoveUserProfileInfo() != 0) {
    LibraryLog(tag_, kLogError, "", "Failed to remove Zorvo Profile Info");
    return kProfileInfoFailed;
  }
  LibraryLog(tag_, kLogInfo, "", "Successfully removed Zorvo Profile Info");
  return kSuccess;
}

// The profile information is not touched here; GetProfileInfo drops it once a read reports
// kNotStored.
uint8_t UserPrincipalManager::RemovePrincipal() {
  int32_t readStatus = kSuccess;
  // The read has to come before the removal, because the user id for the sign-out is gone
  // afterwards. A failed read does not stop the removal.
  std::unique_ptr<UserPrincipalEntity> principal = ReadPrincipal(readStatus);
  const uint32_t daoStatus =
      accessor_->principalDao ? accessor_->principalDao->RemoveUserProfile() : 1u;
  // On failure the principal may still be stored, so the helper tool is not told and the event
  // user stays set.
  if (daoStatus != 0) {
    LibraryLog(tag_, kLogError, "", "Failed to remove principal");
    return MapDaoStatusToManagerStatus(daoStatus);
  }
  // Only a principal that could be read names the user to sign out.
  if (readStatus == kSuccess && principal) {
    std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
    std::shared_ptr<ITolvuCommands> commands = factory ? factory->GetTolvuCommands() : nullptr;
    // A missing helper tool counts as -1, so it is logged like a refused sign-out.
    const int told = commands ? commands->Signout(principal->GetUserId()) : -1;
    if (told != 0)
      LibraryLog(tag_, kLogError, "", "%s: helper tool not told of the sign-out, status %d",
                 "RemovePrincipal", told);
  }
  // Events after the removal must not carry the removed user.
  TolvIngestConfig::GetInstance().ClearUser();
  LibraryLog(tag_, kLogInfo, "", "Successfully removed principal");
  return kSuccess;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
