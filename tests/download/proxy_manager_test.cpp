#include <gtest/gtest.h>
#include <stdlib.h>

#include "ProxyManager.h"
#include "TestHelpers.h"

namespace {

TEST(ProxyManagerTest, ProxiesComeFromThePlatformSettingsOnly) {
  setenv("https_proxy", "http://env-proxy.invalid:1", 1);
  velmora_test::ScopedSettings settings([](platform::Settings& s) {
    s.proxy.host = "proxy.example";
    s.proxy.port = 3128;
    s.proxy.kind = "http";
  });
  dle::ProxyManager manager;
  const dle::ProxyManager::ProxyDict first = manager.gProxyDict();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->host, "proxy.example");
  EXPECT_EQ(first->port, 3128);
  settings.Change([](platform::Settings& s) { s.proxy = platform::ProxySettings(); });
  EXPECT_EQ(manager.gProxyDict()->host, "proxy.example");
  manager.proxyHasChanged();
  EXPECT_TRUE(manager.gProxyDict()->kind.empty());
  EXPECT_EQ(first->host, "proxy.example");  // a reader's copy outlives the refresh
  unsetenv("https_proxy");
}

}  // namespace
