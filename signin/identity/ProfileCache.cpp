#include "signin/identity/ProfileCache.h"

#include <map>
#include <mutex>

#include "signin/base/LibraryLog.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

struct Entry {
  std::string profileText;
  int64_t expiry = 0;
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

void ProfileCache::AddKAVIXProfileToMap(const std::string& accessToken,
                                        const std::string& profileText, int64_t expiry) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.entries[accessToken] = Entry{profileText, expiry};
}

bool ProfileCache::GetKAVIXProfileFromMap(const std::string& accessToken,
                                          std::string& profileText, int64_t& expiry) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto found = cache.entries.find(accessToken);
  if (found == cache.entries.end()) {
    profileText.clear();
    expiry = 0;
    LibraryLog("KAVIXConnector", 20, "", "%s - KAVIX Profile not found in cache",
               "GetKAVIXProfileFromMap");
    return false;
  }
  profileText = found->second.profileText;
  expiry = found->second.expiry;
  LibraryLog("KAVIXConnector", 20, "", "%s - KAVIX Profile found in cache",
             "GetKAVIXProfileFromMap");
  return true;
}

void ProfileCache::RemoveKAVIXProfileFromMap(const std::string& accessToken) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.entries.erase(accessToken);
}

void ProfileCache::Clear() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.entries.clear();
}

bool ProfileCache::Empty() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.entries.empty();
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
