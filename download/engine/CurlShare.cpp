#include "CurlShare.h"

#include <mutex>

#include "CurlTransport.h"

namespace dle {

namespace {

// One lock per kind of shared data; libcurl names them by curl_lock_data.
std::mutex g_locks[CURL_LOCK_DATA_LAST];

void lockData(CURL*, curl_lock_data data, curl_lock_access, void*) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) g_locks[data].lock();
}

void unlockData(CURL*, curl_lock_data data, void*) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) g_locks[data].unlock();
}

}  // namespace

CURLSH* CurlShare::handle() {
  // Never cleaned up: an easy handle may use it until the very end of the process.
  static CURLSH* const share = [] {
    quenta::CurlGlobalInit();
    CURLSH* made = curl_share_init();
    if (made == nullptr) return made;
    curl_share_setopt(made, CURLSHOPT_LOCKFUNC, &lockData);
    curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, &unlockData);
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    return made;
  }();
  return share;
}

}  // namespace dle
