/*
 * Keeps refresh tokens in one process-wide map behind a mutex. Callers build a key with
 * MakeRefreshTokenStoreKey and use that same key to store, read and remove a token.
 */
#include "signin/identity/RefreshTokenStore.h"

#include <map>
#include <mutex>

#include "signin/base/LibraryComponents.h"
#include "signin/identity/AccessTokenCache.h"
#include "signin/identity/KavixExchange.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

// Each access to tokens below holds this mutex.
struct Store {
  std::mutex mutex;
  std::map<std::string, std::string> tokens;
};

Store& TheStore() {
  static Store store;
  return store;
}

}  // namespace

std::string RefreshTokenStore::MakeRefreshTokenStoreKey(const KavixConnectorSettings& settings,
                                                        const std::string& deviceToken) {
  // Made like the throttle keys: two different tuples never share a key.
  return MakeKavixCacheKey(
      {settings.clientId, settings.clientSecret, settings.scope, deviceToken});
}

void RefreshTokenStore::StoreRefreshToken(const std::string& key,
                                          const std::string& refreshToken) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  // A second token under the same key replaces the first.
  store.tokens[key] = refreshToken;
}

// Returns a copy, which stays valid after the lock is released and the entry is gone.
std::string RefreshTokenStore::GetStoredRefreshToken(const std::string& key) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  const auto found = store.tokens.find(key);
  return found == store.tokens.end() ? std::string() : found->second;
}

void RefreshTokenStore::RemoveStoredRefreshToken(const std::string& key) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  const auto found = store.tokens.find(key);
  if (found == store.tokens.end()) return;
  // Must come before the erase, which destroys the string found->second refers to. It runs with
  // the store's non-recursive mutex held, so AccessTokenCache must not call back into this class,
  // or the thread would deadlock.
  AccessTokenCache::RemoveAccessTokenFromMap(found->second);
  store.tokens.erase(found);
}

void RefreshTokenStore::Clear() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.tokens.clear();
}

bool RefreshTokenStore::Empty() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  return store.tokens.empty();
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
