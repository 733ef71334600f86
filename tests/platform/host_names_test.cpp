#include <gtest/gtest.h>

#include <string>

#include "platform/HostNames.h"

namespace {

TEST(HostNamesTest, OnlyNamesUnderTheInvalidDomainAreReserved) {
  const struct {
    const char* host;
    bool reserved;
  } cases[] = {
      {"cdn.velmora-services.invalid", true},
      {"CDN.VELMORA-SERVICES.INVALID", true},
      {"identity.Velmora-Services.InValid", true},
      {"cdn.velmora-services.invalid.", true},  // fully qualified
      {"cdn.velmora-services.invalid..", true},
      {"invalid", true},
      {"INVALID.", true},
      {"a.b.c.invalid", true},
      {".invalid", true},
      // International names count by the ASCII form they are looked up in: full-width dots
      // and letters are plain ones there.
      {"cdn.velmora-services\xEF\xBC\x8Einvalid", true},       // U+FF0E
      {"cdn.velmora-services\xE3\x80\x82invalid", true},       // U+3002
      {"cdn.\xEF\xBD\x89\xEF\xBD\x8E\xEF\xBD\x96\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x89\xEF\xBD\x84", true},
      {"b\xC3\xBC" "cher.invalid", true},
      {"b\xC3\xBC" "cher.example", false},
      {"\xEF\xBD\x98invalid", false},  // full-width "x" before "invalid": one label
      // "invalid" anywhere but as the last label is an ordinary name.
      {"invalid.example", false},
      {"invalid.example.", false},
      {"cdn.invalid.velmora.test", false},
      {"xinvalid", false},
      {"cdn.xinvalid", false},
      {"cdn-invalid", false},
      {"cdn.invalidx", false},
      {"cdn.invalid.x", false},
      {"invali", false},
      {"nvalid", false},
      // Addresses and other names.
      {"127.0.0.1", false},
      {"10.0.0.1", false},
      {"[::1]", false},
      {"::1", false},
      {"[fe80::1%25eth0]", false},
      {"localhost", false},
      {"example.test", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::IsUnderInvalidDomain(c.host), c.reserved) << '"' << c.host << '"';
  }
}

}  // namespace
