/*
 * Keeps profile texts and their expiry times in one process-wide map, with every operation
 * forwarded to a shared LockedMap. Expiry is stored and returned but not checked here, so a caller
 * must compare it with the clock itself and remove a stale entry.
 */
#include "signin/identity/ProfileCache.h"

#include "signin/base/LibraryLog.h"
#include "signin/identity/LockedMap.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

struct Entry {
  std::string profileText;
  int64_t expiry = 0;
};

// The map is built on first use, and C++ makes that construction thread-safe.
LockedMap<Entry>& TheCache() {
  static LockedMap<Entry> cache;
  return cache;
}

}  // namespace

void ProfileCache::AddKAVIXProfileToMap(const std::string& accessToken,
                                        const std::string& profileText, int64_t expiry) {
  TheCache().Put(accessToken, Entry{profileText, expiry});
}

bool ProfileCache::GetKAVIXProfileFromMap(const std::string& accessToken,
                                          std::string& profileText, int64_t& expiry) {
  // These defaults, empty text and expiry 0, are what a miss hands back.
  Entry entry;
  const bool found = TheCache().Find(accessToken, entry);
  profileText = entry.profileText;
  expiry = entry.expiry;
  LibraryLog("KAVIXConnector", 20, "",
             found ? "%s - KAVIX Profile found in cache" : "%s - KAVIX Profile not found in cache",
             "GetKAVIXProfileFromMap");
  return found;
}

void ProfileCache::RemoveKAVIXProfileFromMap(const std::string& accessToken) {
  TheCache().Erase(accessToken);
}

void ProfileCache::Clear() { TheCache().Clear(); }

bool ProfileCache::Empty() { return TheCache().Empty(); }

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
