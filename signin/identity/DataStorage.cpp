/*
 * Saves, reads and deletes named secrets, either through the TOLVU commands or in the platform's
 * credential store. The public methods choose a domain and pass through Save, Get or Delete, which
 * pick the route anew on each call. On the local route the parameters are validated first, then
 * the Impl methods talk to the store, report its raw result and translate it to a kStorage code.
 * Attributes live in a second item, the companion, whose key is the item's key plus a suffix. A
 * quickly denied read may lock and unlock the store once and try again, guarded by unlockRetried_.
 */
#include "signin/identity/DataStorage.h"

#include <chrono>
#include <new>

#include "platform/FileCredentialStore.h"
#include "signin/base/LibraryComponents.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/DataStorageDataValidator.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

using platform::CredentialChange;
using platform::CredentialItem;
namespace status = platform::store_status;

// A denied read that took this long came from a person's answer, not from a locked store.
constexpr std::chrono::nanoseconds kQuickDenial(499999999);

// These values go into the reported results as they are, so renumbering them changes what is
// reported.
enum StorageOperation { kCreateItem = 1, kLookupItem = 2, kUpdateItem = 3, kDeleteItem = 4 };

// Takes the store's raw result, before it is mapped. Any nonzero result sets the last flag, so the
// lookup that comes before saving a new item is reported with the flag set although nothing went
// wrong.
void ReportItem(const std::string& key, int operation, int result) {
  ReportStorageItemResult(key, operation, std::to_string(result), result != 0);
}

// The marker only counts when the tool it sends everything to passes its own check too.
std::shared_ptr<ITolvuCommands> RoutedCommands() {
  // A null return means the local store is used. Nothing is remembered here, so the route is
  // decided afresh for every operation.
  if (!GetKeychainRouteConfigPath()) return nullptr;
  std::string tool;
  if (GetTolvuHelperPath(tool) != 0) return nullptr;
  auto factory = TolvLibFactory::GetInstance();
  return factory ? factory->GetTolvuCommands() : nullptr;
}

bool InList(int value, std::initializer_list<int> list) {
  for (int entry : list)
    if (entry == value) return true;
  return false;
}

}  // namespace

// Appended to the item's key: attributes of "token" are stored under "token{|}ATTRIBUTES". With
// another suffix, companions already stored would no longer be found or deleted.
const char DataStorage::kAttributesSuffix[] = "{|}ATTRIBUTES";
const char DataStorage::kTimeAttribute[] = "ZorvoTime";

DataStorage::DataStorage(int storageKind, int reserved, void* context)
    : storageKind_(storageKind),
      reserved_(reserved),
      context_(context),
      store_(platform::CurrentCredentialStore()) {
  (void)storageKind_;
  (void)reserved_;
  (void)context_;
  // A store moved aside must leave one clear line in the library's log.
  if (auto* files = dynamic_cast<platform::FileCredentialStore*>(store_.get())) {
    // The sink captures nothing, so it does not depend on this object staying alive. The notice is
    // passed as an argument to "%s", so a percent sign in it is not taken as a format.
    files->SetNoticeSink([](const std::string& notice) {
      LibraryLog("DataStorage", kLogWarn, "", "%s", notice.c_str());
    });
  }
}

int DataStorage::SaveToUserStorage(const std::string& resourceName, const std::string& key,
                                   const std::string& data, const KeyValuePairs* attributes) {
  return Save("SaveToUserStorage", Domain::User, resourceName, key, data, attributes);
}
int DataStorage::GetFromUserStorage(const std::string& resourceName, const std::string& key,
                                    std::string& data, KeyValuePairs* attributes) {
  return Get("GetFromUserStorage", Domain::User, resourceName, key, data, attributes);
}
int DataStorage::DeleteFromUserStorage(const std::string& resourceName, const std::string& key) {
  return Delete("DeleteFromUserStorage", Domain::User, resourceName, key);
}
int DataStorage::SaveToDeviceStorage(const std::string& resourceName, const std::string& key,
                                     const std::string& data, const KeyValuePairs* attributes) {
  return Save("SaveToDeviceStorage", Domain::Device, resourceName, key, data, attributes);
}
int DataStorage::GetFromDeviceStorage(const std::string& resourceName, const std::string& key,
                                      std::string& data, KeyValuePairs* attributes) {
  return Get("GetFromDeviceStorage", Domain::Device, resourceName, key, data, attributes);
}
int DataStorage::DeleteFromDeviceStorage(const std::string& resourceName,
                                         const std::string& key) {
  return Delete("DeleteFromDeviceStorage", Domain::Device, resourceName, key);
}
// The three VDI methods use Domain::User, so on the local route they share their items with user
// storage: what SaveToVDIStorage writes, GetFromUserStorage reads under the same resource name and
// key.
int DataStorage::SaveToVDIStorage(const std::string& resourceName, const std::string& key,
                                  const std::string& data, const KeyValuePairs* attributes) {
  return Save("SaveToVDIStorage", Domain::User, resourceName, key, data, attributes);
}
int DataStorage::GetFromVDIStorage(const std::string& resourceName, const std::string& key,
                                   std::string& data, KeyValuePairs* attributes) {
  return Get("GetFromVDIStorage", Domain::User, resourceName, key, data, attributes);
}
int DataStorage::DeleteFromVDIStorage(const std::string& resourceName, const std::string& key) {
  return Delete("DeleteFromVDIStorage", Domain::User, resourceName, key);
}

// The operation name serves only the log line. The domain matters only on the local route, as the
// routed call does not take one; Get and Delete work the same way.
int DataStorage::Save(const char* operation, Domain domain, const std::string& resourceName,
                      const std::string& key, const std::string& data,
                      const KeyValuePairs* attributes) {
  if (auto commands = RoutedCommands()) {
    LibraryLog(tag_, kLogInfo, "", "%s: Routed to TOLVU", operation);
    return commands->TOLVUSaveToStorage(resourceName, key, data);
  }
  return SaveToStorage(domain, resourceName, key, data, attributes);
}

int DataStorage::Get(const char* operation, Domain domain, const std::string& resourceName,
                     const std::string& key, std::string& data, KeyValuePairs* attributes) {
  if (auto commands = RoutedCommands()) {
    LibraryLog(tag_, kLogInfo, "", "%s: Routed to TOLVU", operation);
    return commands->TOLVUGetItemFromStorage(resourceName, key, data, attributes);
  }
  return GetItemFromStorage(domain, resourceName, key, data, attributes, nullptr);
}

int DataStorage::Delete(const char* operation, Domain domain, const std::string& resourceName,
                        const std::string& key) {
  if (auto commands = RoutedCommands()) {
    LibraryLog(tag_, kLogInfo, "", "%s: Routed to TOLVU", operation);
    return commands->TOLVUDeleteItemFromStorage(resourceName, key);
  }
  return DeleteItemFromStorage(domain, resourceName, key);
}

int DataStorage::SaveToStorage(Domain domain, const std::string& resourceName,
                               const std::string& key, const std::string& data,
                               const KeyValuePairs* attributes) {
  if (!DataStorageDataValidator::ValidateDataKey(key) ||
      !DataStorageDataValidator::ValidateDataResourceName(resourceName) ||
      !DataStorageDataValidator::ValidateAttributes(attributes) ||
      !DataStorageDataValidator::ValidateKeychainDataLength(data)) {
    LibraryLog(tag_, kLogError, "", "%s: Invalid Storage Param", "SaveToStorage");
    return kStorageInvalidParameter;
  }
  // Null attributes mean that the companion is not touched, so attributes stored by an earlier
  // save stay with the item. A list that is given is encoded into one string and written along
  // with the data.
  if (attributes == nullptr) return SaveToStorageImpl(domain, resourceName, key, data, nullptr,
                                                       false);
  // The companion's key is checked before anything is written, so a refused save changes
  // nothing.
  if (!DataStorageDataValidator::ValidateDataKey(key + kAttributesSuffix)) {
    LibraryLog(tag_, kLogError, "", "%s: Invalid Storage Data", "SaveToStorage");
    return kStorageInvalidParameter;
  }
  std::string companion;
  BuildQueryString(attributes, companion);
  return SaveToStorageImpl(domain, resourceName, key, data, &companion, false);
}

// Looks the item up, then creates or updates it, with at most one second attempt. For example, the
// lookup finds nothing, another writer adds the item, and Create answers kDuplicate; the call
// repeats with retrying set, now finds the item, and replaces it by Erase and Create. Since
// retrying is passed as true from then on, a further duplicate is returned as an error instead of
// recursing again.
int DataStorage::SaveToStorageImpl(Domain domain, const std::string& resourceName,
                                   const std::string& key, const std::string& data,
                                   const std::string* companion, bool retrying) {
  if (key.empty() || resourceName.empty()) {
    LibraryLog(tag_, kLogError, "", "%s: Error invalid storage parameter", "SaveToStorageImpl");
    return kStorageInvalidParameter;
  }
  // Only a successful read counts as existing. A lookup that failed for another reason, such as
  // denied access, also takes the create branch, and the store's answer to Create then decides.
  std::string existing;
  CredentialItem found;
  const bool exists =
      GetItemFromStorage(domain, resourceName, key, existing, nullptr, &found) == 0;

  // The item and its companion always change in one update of the store: a failure leaves
  // both as they were.
  std::vector<CredentialChange> changes;
  // Every change gets the same resourceName as its service, so the item and its companion differ
  // only in the account.
  auto add = [&changes, &resourceName](CredentialChange::Kind kind, const std::string& account,
                                       const std::string& bytes) {
    CredentialChange change;
    change.kind = kind;
    change.service = resourceName;
    change.account = account;
    change.data = bytes;
    changes.push_back(change);
  };

  if (!exists) {
    // The update branch needs no such check, because its successful lookup has already opened the
    // domain. The handle result is already a kStorage code and must not go through
    // MapOSErrorToSecureStorageError.
    int handle = GetKeychainHandle(domain);
    if (handle != 0) {
      LibraryLog(tag_, kLogError, "", "%s Error: Unable to get the keychain", "SaveToStorageImpl");
      LibraryLog(tag_, kLogError, "", "%s Error: Failed in writing to storage with return val: %d",
                 "SaveToStorageImpl", handle);
      return handle;
    }
    add(CredentialChange::Kind::Create, key, data);
    if (companion) add(CredentialChange::Kind::Put, key + kAttributesSuffix, *companion);
    int result = store_->Apply(domain, changes);
    ReportItem(key, kCreateItem, result);
    if (result == status::kDuplicate && !retrying) {
      // Another writer made the item since it was read: write over it rather than lose this
      // save.
      LibraryLog(tag_, kLogError, "", "%s Got error %d, writing over the new item.",
                 "SaveToStorageImpl", result);
      return SaveToStorageImpl(domain, resourceName, key, data, companion, true);
    }
    if (result != 0) {
      LibraryLog(tag_, kLogError, "", "%s Error: Failed in writing to storage with return val: %d",
                 "SaveToStorageImpl", result);
      return MapOSErrorToSecureStorageError(result);
    }
    LibraryLog(tag_, kLogInfo, "", "%s: New note created", "SaveToStorageImpl");
    return kStorageSuccess;
  }

  if (retrying) {
    // Delete and write again, as one update.
    add(CredentialChange::Kind::Erase, key, std::string());
    // Erase goes in before Create so that the key is free again. Only the item itself is erased:
    // without a new companion, the stored attributes stay.
    add(CredentialChange::Kind::Create, key, data);
  } else {
    add(CredentialChange::Kind::Update, key, data);
  }
  // Whether a companion exists has not been looked up, so it goes in as Put rather than as Create
  // or Update.
  if (companion) add(CredentialChange::Kind::Put, key + kAttributesSuffix, *companion);
  int result = store_->Apply(domain, changes);
  ReportItem(key, kUpdateItem, result);
  // On the first pass a duplicate leads to the retry. On the second it is only logged here and
  // falls through to the general error return below.
  if (result == status::kDuplicate) {
    if (!retrying) {
      LibraryLog(tag_, kLogError, "", "%s Got error %d, trying delete and write.",
                 "SaveToStorageImpl", result);
      return SaveToStorageImpl(domain, resourceName, key, data, companion, true);
    }
    LibraryLog(tag_, kLogError, "", "%s Got error %d again, returning error.",
               "SaveToStorageImpl", result);
  }
  if (result != 0) {
    LibraryLog(tag_, kLogError, "", "%s Error: Failed in writing to storage with return val: %d",
               "SaveToStorageImpl", result);
    return MapOSErrorToSecureStorageError(result);
  }
  LibraryLog(tag_, kLogInfo, "", "%s: New note created", "SaveToStorageImpl");
  return kStorageSuccess;
}

// Reads the item and, when attributes are wanted, its companion and modification time. The return
// value speaks for the item alone: a missing or unreadable companion just means that its pairs are
// not added. The item output is written only on success.
int DataStorage::GetItemFromStorage(Domain domain, const std::string& resourceName,
                                    const std::string& key, std::string& data,
                                    KeyValuePairs* attributes, CredentialItem* item) {
  if (!DataStorageDataValidator::ValidateDataResourceName(resourceName) ||
      !DataStorageDataValidator::ValidateDataKey(key)) {
    LibraryLog(tag_, kLogError, "", "%s: Error invalid storage parameter", "GetItemFromStorage");
    return kStorageInvalidParameter;
  }
  CredentialItem found;
  int result = GetItemFromStorageImpl(domain, resourceName, key, data, &found);
  if (attributes != nullptr && result == 0) {
    std::string encoded;
    if (GetItemFromStorageImpl(domain, resourceName, key + kAttributesSuffix, encoded,
                               nullptr) == 0)
      ParseKeyValueString(encoded, attributes);
    GetItemModificationTime(&found, attributes);
  }
  if (item != nullptr && result == 0) *item = found;
  return result;
}

// Reads one item without validating the key, and may call itself once more after a denied read. On
// a failed lookup data keeps what the caller had in it.
int DataStorage::GetItemFromStorageImpl(Domain domain, const std::string& resourceName,
                                        const std::string& key, std::string& data,
                                        CredentialItem* item) {
  int handle = GetKeychainHandle(domain);
  // A domain that cannot be opened returns here, so it never reaches the unlock attempt below,
  // although the code is kStorageAccessDenied as well.
  if (handle != 0) return handle;
  CredentialItem found;
  const auto t0 = std::chrono::steady_clock::now();
  int result = store_->Find(domain, resourceName, key, &found);
  ReportItem(key, kLookupItem, result);
  const auto t1 = std::chrono::steady_clock::now();
  if (result == 0) {
    if (item != nullptr) *item = found;
    try {
      // An empty item is an empty value, never what the caller's text held before.
      data = found.data;
    } catch (const std::bad_alloc&) {
      LibraryLog(tag_, kLogError, "", "%s: Exception thrown becuase of insufficient memory",
                 "GetItemFromStorageImpl");
      return kStorageNoMemory;
    }
    return kStorageSuccess;
  }
  int code = MapOSErrorToSecureStorageError(result);
  // Once unlockRetried_ is set, each later denial ends here. This also stops the recursion: the
  // repeated read finds the flag set and returns its own code.
  if (code != kStorageAccessDenied || unlockRetried_.load()) return code;
  const auto elapsed = t1 - t0;
  const long long elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A denial after 120 ms goes on to the unlock, while one after 3000 ms is returned, so that a
  // person who has just refused is not asked again. This return leaves the flag unset, so a later
  // quick denial can still use the one attempt.
  if (elapsed > kQuickDenial) {
    LibraryLog(tag_, kLogError, "",
               "%s: Access denied after %lld ms, not unlocking the keychain again",
               "GetItemFromStorageImpl", elapsedMs);
    return kStorageAccessDenied;
  }
  // Several threads can pass the load above at the same time; exchange lets only the first one go
  // on, and the others return the denial. The flag has to be set before the read is repeated.
  if (unlockRetried_.exchange(true)) return kStorageAccessDenied;
  LibraryLog(tag_, kLogError, "", "%s: Access denied after %lld ms, unlocking the keychain again",
             "GetItemFromStorageImpl", elapsedMs);
  if (!TryUnlockAgain(domain)) return kStorageAccessDenied;
  return GetItemFromStorageImpl(domain, resourceName, key, data, item);
}

int DataStorage::DeleteItemFromStorage(Domain domain, const std::string& resourceName,
                                       const std::string& key) {
  if (!DataStorageDataValidator::ValidateDataResourceName(resourceName) ||
      !DataStorageDataValidator::ValidateDataKey(key)) {
    LibraryLog(tag_, kLogError, "", "%s: Invalid Storage Param", "DeleteItemFromStorage");
    return kStorageInvalidParameter;
  }
  int result = DeleteItemFromStorageImpl(domain, resourceName, key);
  // The companion is removed also when the item was not found, which clears one left behind alone.
  // After any other error the item may still be stored, so its attributes are kept.
  if (result != kStorageSuccess && result != kStorageNotFound) return result;
  // This is a separate store operation, not one update as in a save. Its result is ignored, since
  // an item without attributes has no companion to delete; the caller gets the item's own result.
  DeleteItemFromStorageImpl(domain, resourceName, key + kAttributesSuffix);
  return result;
}

int DataStorage::DeleteItemFromStorageImpl(Domain domain, const std::string& resourceName,
                                           const std::string& key) {
  std::string scratch;
  CredentialItem found;
  // Reading first lets a deletion use the same validation and unlock attempt as a read. The lookup
  // code is already mapped, so it is returned unchanged, kStorageNotFound included.
  int lookup = GetItemFromStorage(domain, resourceName, key, scratch, nullptr, &found);
  if (lookup != 0) return lookup;
  int result = store_->Delete(domain, resourceName, key);
  ReportItem(key, kDeleteItem, result);
  if (result != 0) {
    LibraryLog(tag_, kLogError, "", "%s: Got an error while deleting item from keychain %d",
               "DeleteItemFromStorageImpl", result);
    return MapOSErrorToSecureStorageError(result);
  }
  LibraryLog(tag_, kLogInfo, "", "%s: Resource successfully deleted", "DeleteItemFromStorageImpl");
  return kStorageSuccess;
}

// Every failure to open becomes kStorageAccessDenied; the store's own code survives only in the
// report and the log.
int DataStorage::GetKeychainHandle(Domain domain) {
  int result = store_->Open(domain);
  if (result == 0) return kStorageSuccess;
  ReportKeychainAccessResult(5, std::to_string(result), true);
  LibraryLog(tag_, kLogError, "",
             "%s Error: Failed in SecKeychainCopyDomainDefault with return val: %d",
             "GetKeychainHandle", result);
  return kStorageAccessDenied;
}

// Locks the domain and unlocks it again. Success depends on Unlock alone, as the lock status is
// merely logged. GetItemFromStorageImpl calls this after setting unlockRetried_.
bool DataStorage::TryUnlockAgain(Domain domain) {
  LibraryLog(tag_, kLogInfo, "", "%s Trying to unlock the keychain again", "TryUnlockAgain");
  int handle = GetKeychainHandle(domain);
  if (handle != 0) {
    LibraryLog(tag_, kLogError, "", "%s Unable to get keychain handle, got error %d",
               "TryUnlockAgain", handle);
    return false;
  }
  int locked = store_->Lock(domain);
  LibraryLog(tag_, kLogInfo, "", "%s Got keychain lock status as %d", "TryUnlockAgain", locked);
  int unlocked = store_->Unlock(domain);
  if (unlocked != 0) {
    ReportKeychainAccessResult(6, std::to_string(unlocked), true);
    LibraryLog(tag_, kLogError, "", "%s Keychain unlock failed with status %d", "TryUnlockAgain",
               unlocked);
    return false;
  }
  LibraryLog(tag_, kLogInfo, "", "%s Got keychain unlock status as %d", "TryUnlockAgain",
             unlocked);
  return true;
}

// Appends the time as text in milliseconds, so modifiedMs 1700000000000 gives the pair
// "ZorvoTime", "1700000000000". Pairs already in the list stay. GetItemFromStorage ignores the
// return value, so an item without a date is still read successfully, only without this pair.
int DataStorage::GetItemModificationTime(const CredentialItem* item,
                                         KeyValuePairs* attributes) {
  if (item == nullptr || attributes == nullptr) return kStorageInvalidParameter;
  ReportKeychainAttributeResult(5, "0", 65, false);
  if (item->modifiedMs <= 0) {
    LibraryLog(tag_, kLogError, "", "%s",
               "SecKeychainItemCopyAttributesAndData successful but without date");
    return kStorageNoResult;
  }
  attributes->emplace_back(kTimeAttribute, std::to_string(item->modifiedMs));
  return kStorageSuccess;
}

// Expects a raw store result; a kStorage code must not be passed in again. No number stands in two
// lists, so the order of the checks does not affect the outcome.
int DataStorage::MapOSErrorToSecureStorageError(int result) {
  const char* name = "MapOSErrorToSecureStorageError";
  const char* tag = "DataStorage";
  if (result == 0) return kStorageSuccess;
  // Returned without a log line, because a lookup that finds nothing is ordinary, as in the first
  // save of an item.
  if (result == status::kNotFound) return kStorageNotFound;
  if (InList(result, {-25303, -25306})) {
    LibraryLog(tag, kLogError, "", "%s: Error data not found in data storage, error returned : %d",
               name, result);
    return kStorageNotFound;
  }
  if (InList(result, {-50, -909, -67767, -67766, -67765, -67764})) {
    LibraryLog(tag, kLogError, "",
               "%s: Error invalid parameter in data storage, error returned : %d", name, result);
    return kStorageInvalidParameter;
  }
  if (InList(result, {-34, -108, -25311, -67596, -67597, -67672, -67735})) {
    LibraryLog(tag, kLogError, "",
               "%s: Error insufficient memory in data storage, error returned : %d", name, result);
    return kStorageNoMemory;
  }
  // This group also steers the reading: -25293, for example, becomes kStorageAccessDenied, which
  // makes GetItemFromStorageImpl consider the unlock attempt. Moving a number into or out of the
  // list changes when that happens.
  if (InList(result, {-61, -128, -25292, -25293, -25309, -25320, -67726})) {
    LibraryLog(tag, kLogError, "", "%s: Error access denied in data storage, error returned : %d",
               name, result);
    return kStorageAccessDenied;
  }
  if (result == -67594) {
    LibraryLog(tag, kLogError, "", "%s: Error data conversion in data storage, error returned : %d",
               name, result);
    return kStorageConversionFailure;
  }
  if (InList(result, {-25316, -25317})) {
    LibraryLog(tag, kLogError, "", "%s: Error data retrieval in data storage, error returned : %d",
               name, result);
    return kStorageDataNotAvailable;
  }
  if (InList(result, {-25301, -25302, -25312})) {
    LibraryLog(tag, kLogError, "",
               "%s: Error insufficient storage in data storage, error returned : %d", name, result);
    return kStorageNoSpace;
  }
  // A number in none of the lists ends here, so a nonzero result never comes out as success; the
  // log line keeps the original number.
  LibraryLog(tag, kLogError, "", "%s: Error occurred in data storage, error returned : %d", name,
             result);
  return kStorageOtherError;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
