#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/CredentialStore.h"

namespace platform {

// Where a file store keeps its folders: the user domain relative to the console user's home,
// the device domain relative to the root prefix.
struct CredentialStorePlaces {
  std::string userFolder = "Library/TOLV/Keychain";
  std::string deviceFolder = "Library/Application Support/Zorvo/TOLV/Keychain";
};

// An owner-only encrypted store, one per domain: a 0700 folder owned by the domain's owner (the
// console user, or root for the device domain) holding "items.store" (AES-256-GCM over the JSON
// of all items), "items.key" (a random 256-bit key) and "items.lock" (flock), all 0600. A folder
// or file that is a link, belongs to someone else or is open to group or others is refused with
// kDenied and never read or rewritten; so is a lock not had within a few seconds. Only a key
// file that cannot be a key (not a regular file, another owner, the wrong size: what a run
// killed while making it could leave) is replaced, and what it sealed is then gone. Every change
// is read, change, write to a fresh temporary file, fsync, rename, fsync of the folder, under an
// exclusive flock; the key too appears only whole.
class FileCredentialStore : public CredentialStore {
 public:
  explicit FileCredentialStore(CredentialStorePlaces places = CredentialStorePlaces());

  int Open(CredentialDomain domain) override;
  int Find(CredentialDomain domain, const std::string& service, const std::string& account,
           CredentialItem* item) override;
  int Apply(CredentialDomain domain, const std::vector<CredentialChange>& changes) override;
  int Delete(CredentialDomain domain, const std::string& service,
             const std::string& account) override;

  // The domain's folder path (it may not exist yet); empty when the domain has no owner now.
  std::string FolderOf(CredentialDomain domain) const;

  // Told once whenever an unreadable store is moved aside.
  void SetNoticeSink(std::function<void(const std::string&)> sink);
  // Runs after the new contents are written and synced, before they replace the old (tests
  // stop a writer there).
  void SetBeforeReplaceHook(std::function<void()> hook) { beforeReplace_ = std::move(hook); }

 private:
  struct Session;
  int Begin(CredentialDomain domain, bool create, bool exclusive, Session* session) const;

  CredentialStorePlaces places_;
  mutable std::mutex noticeMutex_;
  std::function<void(const std::string&)> notice_;
  std::function<void()> beforeReplace_;
};

}  // namespace platform
