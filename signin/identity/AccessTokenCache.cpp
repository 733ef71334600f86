#include "signin/identity/AccessTokenCache.h"

#include <map>
#include <mutex>

#include "signin/base/LibraryLog.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

struct Entry {
  std::string accessToken;
  std::string responseText;
  uint64_t expiry = 0;
};

struct Cache {
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

}  // namespace

void AccessTokenCache::AddAccessTokenToMap(const std::string& refreshToken,
                                           const std::string& accessToken,
                                           const std::string& responseText, uint64_t expiry) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.entries[refreshToken] = Entry{accessToken, responseText, expiry};
}

void AccessTokenCache::GetAccessTokenFromMap(const std::string& refreshToken,
                                             std::string& accessToken, std::string& responseText,
                                             uint64_t& expiry) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto found = cache.entries.find(refreshToken);
  if (found == cache.entries.end()) {
    accessToken.clear();
    responseText.clear();
    expiry = 0;
    LibraryLog("KAVIXConnector", 20, "", "%s - Access token not found in cache",
               "GetAccessTokenFromMap");
    return;
  }
  accessToken = found->second.accessToken;
  responseText = found->second.responseText;
  expiry = found->second.expiry;
  LibraryLog("KAVIXConnector", 20, "", "%s - Access token found in cache",
             "GetAccessTokenFromMap");
}

void AccessTokenCache::RemoveAccessTokenFromMap(const std::string& refreshToken) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.entries.erase(refreshToken);
}

void AccessTokenCache::Clear() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.entries.clear();
}

bool AccessTokenCache::Empty() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.entries.empty();
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
