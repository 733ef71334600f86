/*
 * Holds the proxy settings as a shared pointer to a constant snapshot; a refresh builds a new
 * snapshot outside the lock and swaps only the pointer under it.
 */
#include "ProxyManager.h"

#include <utility>

namespace dle {

ProxyManager::ProxyManager() {
  // Must come first, because obtainProxySettings ends in a setter that takes this lock.
  lock_.initialize();
  obtainProxySettings();
}

ProxyManager::~ProxyManager() { lock_.destroy(); }

void ProxyManager::obtainProxySettings() {
  setGProxyDict(std::make_shared<const platform::ProxySettings>(platform::GetSettings().proxy));
}

void ProxyManager::proxyHasChanged() { obtainProxySettings(); }

ProxyManager::ProxyDict ProxyManager::gProxyDict() const {
  EngineLock hold(lock_);
  return gProxyDict_;
}

void ProxyManager::setGProxyDict(ProxyDict proxy) {
  EngineLock hold(lock_);
  gProxyDict_ = std::move(proxy);
}

}  // namespace dle
