/*
 * Keeps access tokens, each with its response text and expiry, in one map keyed by refresh token.
 * All the static methods work on the map that TheCache creates on first use, so callers anywhere
 * in the process share the same entries.
 */
#include "signin/identity/AccessTokenCache.h"

#include "signin/base/LibraryLog.h"
#include "signin/identity/LockedMap.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

struct Entry {
  std::string accessToken;
  std::string responseText;
  uint64_t expiry = 0;
};

LockedMap<Entry>& TheCache() {
  static LockedMap<Entry> cache;
  return cache;
}

}  // namespace

void AccessTokenCache::AddAccessTokenToMap(const std::string& refreshToken,
                                           const std::string& accessToken,
                                           const std::string& responseText, uint64_t expiry) {
  TheCache().Put(refreshToken, Entry{accessToken, responseText, expiry});
}

void AccessTokenCache::GetAccessTokenFromMap(const std::string& refreshToken,
                                             std::string& accessToken, std::string& responseText,
                                             uint64_t& expiry) {
  // The expiry is not compared with the clock, so an outdated token comes back like a fresh one
  // and the caller has to check it. A miss overwrites the outputs too, and the log line tells only
  // hit or miss, without the token.
  Entry entry;
  const bool found = TheCache().Find(refreshToken, entry);
  accessToken = entry.accessToken;
  responseText = entry.responseText;
  expiry = entry.expiry;
  LibraryLog("KAVIXConnector", 20, "",
             found ? "%s - Access token found in cache" : "%s - Access token not found in cache",
             "GetAccessTokenFromMap");
}

void AccessTokenCache::RemoveAccessTokenFromMap(const std::string& refreshToken) {
  TheCache().Erase(refreshToken);
}

void AccessTokenCache::Clear() { TheCache().Clear(); }

bool AccessTokenCache::Empty() { return TheCache().Empty(); }

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
