/*
 * Saves, reads and removes the library's fixed items through a DataStorage object created afresh
 * for each operation. The environment chosen at construction decides the names of the principal
 * and profile items. Proxy credentials are two separate items treated as one pair, with a
 * process-wide copy in memory that is consulted before the store. Proxy operations run one at a
 * time across all instances, while the other items have no lock here.
 */
#include "signin/identity/StorageManager.h"

#include <mutex>
#include <new>

#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/TolvLibConfig.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/DataStorage.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

// Saved items are found again by these exact names, so changing one puts values that are already
// stored out of reach.
const char kProxyUserResource[] = "Zorvo Proxy Username";
const char kProxyUserKey[] = "Username";
const char kProxyPasswordResource[] = "Zorvo Proxy Password";
const char kProxyPasswordKey[] = "Password";
const char kOSUserResource[] = "Zorvo User OS Info";
const char kOSUserKey[] = "User OS Info";
const char kPrincipalKey[] = "User DT";
const char kProfileInfoKey[] = "User Profile";

// Two locks: operationMutex orders whole proxy operations and is held across the store calls
// (which may log and so reach the factory); dataMutex guards only the two strings, so the
// library reset can empty the cache under the factory's lock without waiting for a store call.
struct ProxyCache {
  std::mutex operationMutex;
  std::mutex dataMutex;
  std::string user;
  std::string password;
};
ProxyCache& Cache() {
  static ProxyCache cache;
  return cache;
}

// Both strings change under one lock, so a reader cannot get one user with another's password.
void SetCache(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(Cache().dataMutex);
  Cache().user = user;
  Cache().password = password;
}

// An empty user name marks the cache as empty. The outputs are then left untouched and the caller
// goes on to the store.
bool ReadCache(std::string& user, std::string& password) {
  std::lock_guard<std::mutex> lock(Cache().dataMutex);
  if (Cache().user.empty()) return false;
  user = Cache().user;
  password = Cache().password;
  return true;
}

// Puts an item back as it was before a failed pair change: its earlier value, or nothing.
void RestoreItem(DataStorage& store, const char* resource, const char* key, int earlierStatus,
                 const std::string& earlier) {
  const int status = earlierStatus == kStorageSuccess
                         ? store.SaveToUserStorage(resource, key, earlier, nullptr)
                         : store.DeleteFromUserStorage(resource, key);
  // A missing item is fine when the aim was to delete it. Other failures are only logged, because
  // the caller returns the status of the step that failed first.
  if (status != kStorageSuccess && status != kStorageNotFound)
    LibraryLog("StorageManager", kLogError, "", "%s: could not restore %s, status %d",
               "RestoreItem", resource, status);
}

}  // namespace

// The constructor is private, which rules out std::make_unique, so the object is created with new
// here.
std::unique_ptr<StorageManager> StorageManager::Create(bool vdiMode, int storageKind) {
  return std::unique_ptr<StorageManager>(new StorageManager(vdiMode, storageKind));
}

// The environment is settled once, here: from the configuration if there is one, otherwise by
// discovery, otherwise 5. An object built before the library is configured keeps its value
// afterwards, and with it its item names.
StorageManager::StorageManager(bool vdiMode, int storageKind)
    : vdiMode_(vdiMode), storageKind_(storageKind) {
  environment_ = 5;
  std::shared_ptr<TolvLibFactory> factory = TolvLibFactory::GetInstance();
  std::shared_ptr<const TolvLibConfig> config = factory ? factory->GetConfig() : nullptr;
  if (config) {
    environment_ = config->GetEnvironment();
  } else {
    int32_t discovered = 5;
    if (DiscoverEnvironment(discovered)) environment_ = discovered;
  }
}

// Clears only the copy in memory. Stored credentials stay, and a later GetProxyCredentials can
// load them again.
void StorageManager::ClearProxyCredentialsCache() { SetCache(std::string(), std::string()); }

// Only environment 5 gets the plain name, so 1 and 2 share the (STG) item.
std::string StorageManager::PrincipalResourceName(int32_t environment) {
  return environment == 5 ? "Zorvo User Info" : "Zorvo User Info (STG)";
}

// Only environment 2 gets the (STG) name, so 1 and 5 share the plain item.
std::string StorageManager::ProfileInfoResourceName(int32_t environment) {
  return environment == 2 ? "Zorvo Profile Info (STG)" : "Zorvo Profile Info";
}

// With nothrow, a failed allocation of the object gives null, which callers report as kNoStore.
std::unique_ptr<DataStorage> StorageManager::NewStore() const {
  return std::unique_ptr<DataStorage>(
      new (std::nothrow) DataStorage(storageKind_, vdiMode_ ? 1 : 0, nullptr));
}

// Reads the earlier user name before overwriting it, so that it can be put back. If "a" is stored,
// "b" is saved and the password then fails, RestoreItem writes "a" again. The password is written
// last and so needs no restoring. The caller must hold operationMutex, or another operation could
// slip in between the two writes.
int StorageManager::WriteProxyPair(DataStorage& store, const std::string& user,
                                   const std::string& password) {
  std::string earlierUser;
  const int earlierStatus =
      store.GetFromUserStorage(kProxyUserResource, kProxyUserKey, earlierUser, nullptr);
  int status = store.SaveToUserStorage(kProxyUserResource, kProxyUserKey, user, nullptr);
  if (status != kStorageSuccess) return status;
  status = store.SaveToUserStorage(kProxyPasswordResource, kProxyPasswordKey, password, nullptr);
  if (status != kStorageSuccess) {
    RestoreItem(store, kProxyUserResource, kProxyUserKey, earlierStatus, earlierUser);
    return status;
  }
  return kStorageSuccess;
}

// Deletes the user name first and puts it back if the password cannot be deleted. The caller must
// hold operationMutex here too.
int StorageManager::DeleteProxyPair(DataStorage& store) {
  std::string earlierUser;
  const int earlierStatus =
      store.GetFromUserStorage(kProxyUserResource, kProxyUserKey, earlierUser, nullptr);
  const int userStatus = store.DeleteFromUserStorage(kProxyUserResource, kProxyUserKey);
  // An item that is already gone does not stop the other from going.
  if (userStatus != kStorageSuccess && userStatus != kStorageNotFound) return userStatus;
  const int passwordStatus = store.DeleteFromUserStorage(kProxyPasswordResource, kProxyPasswordKey);
  if (passwordStatus != kStorageSuccess && passwordStatus != kStorageNotFound) {
    // Without an earlier value that was read successfully there is nothing to put back.
    if (earlierStatus == kStorageSuccess)
      RestoreItem(store, kProxyUserResource, kProxyUserKey, earlierStatus, earlierUser);
    return passwordStatus;
  }
  // Both items are gone at this point. If either was already missing the result is
  // kStorageNotFound, which SaveProxyCredentials also takes as a complete deletion.
  return userStatus != kStorageSuccess ? userStatus : passwordStatus;
}

// An empty user name means removal. With persist false only the memory copy changes: a name
// replaces it, and an empty name clears it, after which the next read goes to the store. With
// persist true the store changes first and the cache follows only if that worked, so a failed save
// leaves the earlier cached pair in use.
int StorageManager::SaveProxyCredentials(const std::string& user, const std::string& password,
                                         bool persist) {
  std::lock_guard<std::mutex> operation(Cache().operationMutex);
  if (!persist) {
    // Kept for this process's requests only.
    if (user.empty())
      SetCache(std::string(), std::string());
    else
      SetCache(user, password);
    return kStorageSuccess;
  }
  std::unique_ptr<DataStorage> store = NewStore();
  if (!store) return kNoStore;
  if (!user.empty()) {
    const int status = WriteProxyPair(*store, user, password);
    if (status == kStorageSuccess) SetCache(user, password);
    return status;
  }
  const int status = DeleteProxyPair(*store);
  if (status == kStorageSuccess || status == kStorageNotFound)
    SetCache(std::string(), std::string());
  return status;
}

// Go by the status and not by the strings: when the password read fails, user may already have
// been filled from the store.
int StorageManager::GetProxyCredentials(std::string& user, std::string& password) {
  std::lock_guard<std::mutex> operation(Cache().operationMutex);
  if (ReadCache(user, password)) return kStorageSuccess;
  std::unique_ptr<DataStorage> store = NewStore();
  if (!store) return kNoStore;
  int status = store->GetFromUserStorage(kProxyUserResource, kProxyUserKey, user, nullptr);
  if (status != kStorageSuccess) return status;
  status = store->GetFromUserStorage(kProxyPasswordResource, kProxyPasswordKey, password, nullptr);
  if (status != kStorageSuccess) return status;
  // Reached only after both reads succeeded, so half a pair is never cached.
  SetCache(user, password);
  return kStorageSuccess;
}

// An empty GUID returns kEmptyValue without opening a store and leaves a saved one in place;
// removing it takes RemoveOSUserGuid.
int StorageManager::SaveOSUserGuid(const std::string& guid) {
  int status = kEmptyValue;
  if (!guid.empty()) {
    std::unique_ptr<DataStorage> store = NewStore();
    status = store ? store->SaveToUserStorage(kOSUserResource, kOSUserKey, guid, nullptr)
                   : kNoStore;
  }
  LibraryLog(tag_, kLogDebug, "", "%s: status %d", "SaveOSUserGuid", status);
  return status;
}

int StorageManager::RemoveOSUserGuid() {
  std::unique_ptr<DataStorage> store = NewStore();
  const int status = store ? store->DeleteFromUserStorage(kOSUserResource, kOSUserKey) : kNoStore;
  LibraryLog(tag_, kLogDebug, "", "%s: status %d", "RemoveOSUserGuid", status);
  return status;
}

// The factory's mode at the time of the call, not vdiMode_, picks between VDI and user storage.
// GetUserProfile and RemoveUserProfile choose the same way, so they reach the saved item only
// while that mode and the environment's item name are the same.
int StorageManager::SaveUserProfile(const std::string& principalText) {
  int status = kEmptyValue;
  if (!principalText.empty()) {
    std::unique_ptr<DataStorage> store = NewStore();
    const std::string resource = PrincipalResourceName(environment_);
    if (!store)
      status = kNoStore;
    else if (TolvLibFactory::GetInstance()->IsVdiMode())
      status = store->SaveToVDIStorage(resource, kPrincipalKey, principalText, nullptr);
    else
      status = store->SaveToUserStorage(resource, kPrincipalKey, principalText, nullptr);
  }
  LibraryLog(tag_, kLogDebug, "", "%s: status %d", "SaveUserProfile", status);
  return status;
}

int StorageManager::GetUserProfile(std::string& principalText) {
  std::unique_ptr<DataStorage> store = NewStore();
  const std::string resource = PrincipalResourceName(environment_);
  // Stays the result when no store object could be created.
  int status = kNoStore;
  if (store) {
    status = TolvLibFactory::GetInstance()->IsVdiMode()
                 ? store->GetFromVDIStorage(resource, kPrincipalKey, principalText, nullptr)
                 : store->GetFromUserStorage(resource, kPrincipalKey, principalText, nullptr);
  }
  LibraryLog(tag_, kLogDebug, "", "%s: status %d", "GetUserProfile", status);
  return status;
}

int StorageManager::RemoveUserProfile() {
  std::unique_ptr<DataStorage> store = NewStore();
  const std::string resource = PrincipalResourceName(environment_);
  int status = kNoStore;
  if (store) {
    status = TolvLibFactory::GetInstance()->IsVdiMode()
                 ? store->DeleteFromVDIStorage(resource, kPrincipalKey)
                 : store->DeleteFromUserStorage(resource, kPrincipalKey);
  }
  LibraryLog(tag_, kLogDebug, "", "%s: status %d", "RemoveUserProfile", status);
  return status;
}

// Unlike SaveUserProfile, this writes an empty text as it is, and it uses user storage whatever
// the VDI mode.
int StorageManager::SaveUserProfileInfo(const std::string& text) {
  std::unique_ptr<DataStorage> store = NewStore();
  if (!store) return kNoStore;
  return store->SaveToUserStorage(ProfileInfoResourceName(environment_), kProfileInfoKey, text,
                                  nullptr);
}

// Without a store object it returns before touching text, so the caller's old content remains in
// that case.
int StorageManager::GetUserProfileInfo(std::string& text) {
  std::unique_ptr<DataStorage> store = NewStore();
  if (!store) return kNoStore;
  // A failed read leaves the caller's text empty.
  std::string read;
  const int status =
      store->GetFromUserStorage(ProfileInfoResourceName(environment_), kProfileInfoKey, read,
                                nullptr);
  text = read;
  return status;
}

// The store's status is passed on unchanged, so the caller decides whether a missing item matters.
int StorageManager::RemoveUserProfileInfo() {
  std::unique_ptr<DataStorage> store = NewStore();
  if (!store) return kNoStore;
  return store->DeleteFromUserStorage(ProfileInfoResourceName(environment_), kProfileInfoKey);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
