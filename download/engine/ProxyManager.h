#pragma once

#include <memory>

#include "EngineMutex.h"
#include "platform/Settings.h"

namespace dle {

// The proxy of a download's requests. Proxies come from the installer's platform settings only,
// never from the environment; nothing on Linux announces a change, so a download reads them
// again when it is resumed (proxyHasChanged).
class ProxyManager {
 public:
  using ProxyDict = std::shared_ptr<const platform::ProxySettings>;

  ProxyManager();
  ~ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  void obtainProxySettings();
  void proxyHasChanged();

  // The settings in force; the caller's reference stays valid across a refresh.
  ProxyDict gProxyDict() const;
  void setGProxyDict(ProxyDict proxy);

 private:
  mutable EngineMutex lock_;
  ProxyDict gProxyDict_;
};

}  // namespace dle
