// The base address of a configured service: the setting when the address rule accepts it.
#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "foundation/ServiceUrl.h"
#include "platform/Settings.h"

namespace {

TEST(ConfiguredServiceHostTest, SettingWhenAcceptedElseBuiltIn) {
  const struct {
    const char* name;
    const char* setting;  // null: no such key
    bool allowLoopbackHttp;
    const char* host;
    bool refused;
  } cases[] = {
      {"no key", nullptr, false, "https://built.invalid", false},
      {"https, slashes trimmed", "https://content.example//", false, "https://content.example", false},
      {"loopback http allowed", "http://127.0.0.1:8080/", true, "http://127.0.0.1:8080", false},
      {"loopback http not allowed", "http://127.0.0.1:8080", false, "https://built.invalid", true},
      {"plain http elsewhere", "http://content.example", true, "https://built.invalid", true},
      {"other scheme", "file:///etc/passwd", true, "https://built.invalid", true},
      {"blank inside", "https://content.example/a b", false, "https://built.invalid", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_test::ScopedSettings settings([&](platform::Settings& s) {
      // Erased first, so the null case really has no key whatever the settings held before.
      s.services.erase("content");
      if (c.setting != nullptr) s.services["content"] = c.setting;
      s.allowLoopbackHttp = c.allowLoopbackHttp;
    });
    // Starts as the opposite of the expected value, so the check fails unless the function writes
    // the flag in both outcomes.
    bool refused = !c.refused;
    EXPECT_EQ(c.host, quenta::ConfiguredServiceHost("content", "https://built.invalid/", &refused));
    EXPECT_EQ(c.refused, refused);
  }
}

}  // namespace
