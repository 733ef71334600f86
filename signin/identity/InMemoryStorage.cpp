/*
 * Holds the signed-in principal and its device identifier in memory for the whole process, behind
 * one mutex. Getters return copies, so a caller never reads the strings outside the lock. Each
 * call locks for itself, so setting both values takes two calls and a reader in between can see
 * one new value beside an old one.
 */
#include "signin/identity/InMemoryStorage.h"

#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {
const char kTag[] = "InMemoryStorage";
}

InMemoryStorage* InMemoryStorage::GetInstance() {
  // Built once, thread-safely, on first use; destroyed at process exit.
  static InMemoryStorage instance;
  return &instance;
}

std::string InMemoryStorage::GetPrincipal() {
  std::lock_guard<std::mutex> lock(mutex_);
  return principal_;
}

void InMemoryStorage::SetPrincipal(const std::string& principal) {
  // Logged before the lock: logging never runs under it.
  LibraryLog(kTag, kLogDebug, "", "%s: invoked", "SetPrincipal");
  std::lock_guard<std::mutex> lock(mutex_);
  principal_ = principal;
}

std::string InMemoryStorage::GetKavixDeviceId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kavixDeviceId_;
}

void InMemoryStorage::SetKavixDeviceId(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  kavixDeviceId_ = deviceId;
}

// Clears both values under one lock, so no reader sees only one of them gone.
void InMemoryStorage::Flush() {
  LibraryLog(kTag, kLogDebug, "", "%s: invoked", "Flush");
  std::lock_guard<std::mutex> lock(mutex_);
  principal_.clear();
  kavixDeviceId_.clear();
}

// Clears the same values as Flush, but writes no log line and always reports true.
bool InMemoryStorage::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  principal_.clear();
  kavixDeviceId_.clear();
  return true;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
