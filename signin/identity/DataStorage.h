#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/CredentialStore.h"
#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

// Results of the storage operations.
enum SecureStorageError : int {
  kStorageSuccess = 0,
  kStorageOtherError = 1,
  kStorageConversionFailure = 2,
  kStorageDataNotAvailable = 3,
  kStorageNoResult = 4,
  kStorageInvalidParameter = 5,
  kStorageNoMemory = 6,
  kStorageNoSpace = 7,
  kStorageNotFound = 8,
  kStorageAccessDenied = 9,
};

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  virtual int SaveToUserStorage(const std::string& resourceName, const std::string& key,
                                const std::string& data, const KeyValuePairs* attributes) = 0;
  virtual int GetFromUserStorage(const std::string& resourceName, const std::string& key,
                                 std::string& data, KeyValuePairs* attributes) = 0;
  virtual int DeleteFromUserStorage(const std::string& resourceName, const std::string& key) = 0;
  virtual int SaveToDeviceStorage(const std::string& resourceName, const std::string& key,
                                  const std::string& data, const KeyValuePairs* attributes) = 0;
  virtual int GetFromDeviceStorage(const std::string& resourceName, const std::string& key,
                                   std::string& data, KeyValuePairs* attributes) = 0;
  virtual int DeleteFromDeviceStorage(const std::string& resourceName,
                                      const std::string& key) = 0;
};

// One request's door to the credential store: items by resource name (service) and key
// (account) in the user or device domain, an optional attribute list in a companion item
// "<key>{|}ATTRIBUTES", and the store's statuses mapped to SecureStorageError. When the
// keychain-route marker and the helper tool both pass their checks, every operation goes to the
// helper tool instead.
class DataStorage : public SecureStorage {
 public:
  // The storage kind and the two further arguments are kept without effect.
  DataStorage(int storageKind, int reserved, void* context);

  int SaveToUserStorage(const std::string& resourceName, const std::string& key,
                        const std::string& data, const KeyValuePairs* attributes) override;
  int GetFromUserStorage(const std::string& resourceName, const std::string& key,
                         std::string& data, KeyValuePairs* attributes) override;
  int DeleteFromUserStorage(const std::string& resourceName, const std::string& key) override;
  int SaveToDeviceStorage(const std::string& resourceName, const std::string& key,
                          const std::string& data, const KeyValuePairs* attributes) override;
  int GetFromDeviceStorage(const std::string& resourceName, const std::string& key,
                           std::string& data, KeyValuePairs* attributes) override;
  int DeleteFromDeviceStorage(const std::string& resourceName, const std::string& key) override;
  // The VDI variants use the user domain; only their names differ.
  int SaveToVDIStorage(const std::string& resourceName, const std::string& key,
                       const std::string& data, const KeyValuePairs* attributes);
  int GetFromVDIStorage(const std::string& resourceName, const std::string& key,
                        std::string& data, KeyValuePairs* attributes);
  int DeleteFromVDIStorage(const std::string& resourceName, const std::string& key);

  static int MapOSErrorToSecureStorageError(int status);

  static const char kAttributesSuffix[];  // "{|}ATTRIBUTES"
  static const char kTimeAttribute[];     // "ZorvoTime"

 private:
  using Domain = platform::CredentialDomain;

  int Save(const char* operation, Domain domain, const std::string& resourceName,
           const std::string& key, const std::string& data, const KeyValuePairs* attributes);
  int Get(const char* operation, Domain domain, const std::string& resourceName,
          const std::string& key, std::string& data, KeyValuePairs* attributes);
  int Delete(const char* operation, Domain domain, const std::string& resourceName,
             const std::string& key);

  int SaveToStorage(Domain domain, const std::string& resourceName, const std::string& key,
                    const std::string& data, const KeyValuePairs* attributes);
  // companion: the encoded attributes to write in the same update, or null.
  int SaveToStorageImpl(Domain domain, const std::string& resourceName, const std::string& key,
                        const std::string& data, const std::string* companion, bool retrying);
  int GetItemFromStorage(Domain domain, const std::string& resourceName, const std::string& key,
                         std::string& data, KeyValuePairs* attributes,
                         platform::CredentialItem* item);
  int GetItemFromStorageImpl(Domain domain, const std::string& resourceName,
                             const std::string& key, std::string& data,
                             platform::CredentialItem* item);
  int DeleteItemFromStorage(Domain domain, const std::string& resourceName,
                            const std::string& key);
  int DeleteItemFromStorageImpl(Domain domain, const std::string& resourceName,
                                const std::string& key);
  int GetKeychainHandle(Domain domain);
  bool TryUnlockAgain(Domain domain);
  int GetItemModificationTime(const platform::CredentialItem* item, KeyValuePairs* attributes);

  const char* tag_ = "DataStorage";
  int storageKind_;
  int reserved_;
  void* context_;
  std::atomic<bool> unlockRetried_{false};
  std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
