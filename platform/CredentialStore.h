#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The credential store that stands where the macOS keychain stood: generic items identified by
// (service, account) in a user domain (the console user's) and a device domain (the machine's).
// Results are the keychain's own status numbers, so callers keep their mapping of them.
namespace store_status {
constexpr int kOk = 0;
constexpr int kNotFound = -25300;
constexpr int kDuplicate = -25299;
constexpr int kDenied = -25293;
constexpr int kNoSpace = -25301;
constexpr int kConversion = -67594;  // the store's bytes cannot be read back
constexpr int kNoMemory = -34;
}  // namespace store_status

enum class CredentialDomain { User = 0, Device = 1 };

struct CredentialItem {
  std::string data;
  int64_t modifiedMs = 0;  // when the item was last written, milliseconds since 1970
};

// One change of an atomic update.
struct CredentialChange {
  enum class Kind {
    Create,  // kDuplicate when the item exists
    Update,  // kNotFound when it does not
    Put,     // create or replace
    Erase,   // removes it; a missing item is no failure
  };
  Kind kind = Kind::Put;
  std::string service;
  std::string account;
  std::string data;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // 0 when the domain's store can be used by this thread's user, else a status.
  virtual int Open(CredentialDomain domain) = 0;
  virtual int Find(CredentialDomain domain, const std::string& service,
                   const std::string& account, CredentialItem* item) = 0;
  // All changes or none: a failure leaves the store as it was.
  virtual int Apply(CredentialDomain domain, const std::vector<CredentialChange>& changes) = 0;
  // kNotFound when the item is missing.
  virtual int Delete(CredentialDomain domain, const std::string& service,
                     const std::string& account) = 0;
  // The keychain could be locked and unlocked again to clear a denied read; a file store has
  // nothing to unlock, so these succeed.
  virtual int Lock(CredentialDomain) { return store_status::kOk; }
  virtual int Unlock(CredentialDomain) { return store_status::kOk; }
};

// The store the sign-in library uses: the file store in its standard places unless a test or
// tool replaced it. Never null.
std::shared_ptr<CredentialStore> CurrentCredentialStore();
// Null restores the standard one.
void SetCredentialStore(std::shared_ptr<CredentialStore> store);

}  // namespace platform
