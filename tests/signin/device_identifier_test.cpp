/*
 * Checks how a device identifier is derived from the machine serial and the console user, and
 * where the serial comes from. The tests change the platform settings, ask for identifiers by kind
 * and compare them with digests computed here. Results are cached per kind, so the fixture clears
 * the cache before and after each test; without that, an identifier made from an earlier serial
 * would be returned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestHelpers.h"
#include "platform/MachineSerial.h"
#include "signin/base/Digests.h"
#include "signin/identity/DeviceIdentifier.h"

namespace {

using namespace zorvo::tolv::internal;
using velmora_test::ScopedSettings;

// The result of DigestToHex is not looked at. It refuses empty input, so an empty text would give
// an empty string here; the callers pass non-empty ones.
std::string Sha256Of(const std::string& text) {
  std::string hex;
  DigestToHex(Sha256, text, hex);
  return hex;
}

bool IsHex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Takes an int so that tests can ask for kinds outside the enumeration, such as -1. A failing call
// is reported with its kind and does not stop the test.
std::string Identifier(int kind) {
  std::string out;
  EXPECT_EQ(GetDeviceIdentifier(static_cast<DeviceIdentifierKind>(kind), out), 0) << kind;
  return out;
}

class DeviceIdentifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDeviceIdentifierCache(); }
  void TearDown() override { ResetDeviceIdentifierCache(); }
};

TEST_F(DeviceIdentifierTest, KindsFromSerialAndConsoleUser) {
  const std::string user = velmora_test::ConsoleUserName();
  if (user.empty()) GTEST_SKIP() << "needs the test console user";
  ScopedSettings serial([](platform::Settings& s) { s.machineSerial = "C02TEST123"; });
  const std::string device = Sha256Of("C02TEST123");
  // The user part hashes the user name followed by the device digest, not by the serial itself.
  // The same user therefore gets a different value on another machine.
  const std::string userDigest = Sha256Of(user + device);
  struct Case {
    int kind;
    std::string expected;
  };
  // Kind 1 joins both digests with a dot, device first. Kinds 3 and -1 give the same as kind 0.
  const std::vector<Case> cases = {
      {0, device}, {1, device + "." + userDigest}, {2, userDigest}, {3, device}, {-1, device},
  };
  for (const Case& c : cases) EXPECT_EQ(Identifier(c.kind), c.expected) << c.kind;
  EXPECT_TRUE(IsHex64(device));

  // Cached per kind: a changed serial shows only after a reset.
  serial.Change([](platform::Settings& s) { s.machineSerial = "OTHER"; });
  for (const Case& c : cases) EXPECT_EQ(Identifier(c.kind), c.expected) << c.kind;
  ResetDeviceIdentifierCache();
  EXPECT_EQ(Identifier(0), Sha256Of("OTHER"));
  EXPECT_EQ(Identifier(-1), Sha256Of("OTHER"));
}

TEST_F(DeviceIdentifierTest, FallbacksWithoutSerialOrConsoleUser) {
  velmora_test::TempDir empty("signin-no-serial");
  // Takes away each source at once: the configured serial, the files under the root and an
  // existing console user. Both fallbacks have the form of a digest, so the result looks the same
  // in shape.
  ScopedSettings bare([&](platform::Settings& s) {
    s.machineSerial.clear();
    s.root = empty.path();  // no firmware serial, no machine id under this root
    s.consoleUser = "velmora-nobody-here";
  });
  EXPECT_EQ(platform::MachineSerial(), "");
  const std::string platformFallback = kPlatformSerialFallback;
  const std::string userFallback = kConsoleUserFallback;
  EXPECT_TRUE(IsHex64(platformFallback));
  EXPECT_TRUE(IsHex64(userFallback));
  EXPECT_NE(platformFallback, userFallback);
  EXPECT_EQ(Identifier(0), platformFallback);
  EXPECT_EQ(Identifier(1), platformFallback + "." + userFallback);
  EXPECT_EQ(Identifier(2), userFallback);
}

// The sources are added from weakest to strongest: machine-id, then the firmware serial, then the
// setting. Each new one must win over those before it, and surrounding blanks and line ends are
// dropped.
TEST_F(DeviceIdentifierTest, SerialSources) {
  velmora_test::TempDir root("signin-serial-root");
  ScopedSettings settings([&](platform::Settings& s) {
    s.machineSerial.clear();
    s.root = root.path();
  });
  velmora_test::MakeFolders(root.path() + "/etc");
  velmora_test::WriteFile(root.path() + "/etc/machine-id", "0123abcd\n");
  EXPECT_EQ(platform::MachineSerial(), "0123abcd");
  velmora_test::MakeFolders(root.path() + "/sys/class/dmi/id");
  velmora_test::WriteFile(root.path() + "/sys/class/dmi/id/product_serial", "  \n");
  EXPECT_EQ(platform::MachineSerial(), "0123abcd");  // a blank serial does not count
  velmora_test::WriteFile(root.path() + "/sys/class/dmi/id/product_serial", "SN-42 \n");
  EXPECT_EQ(platform::MachineSerial(), "SN-42");
  settings.Change([](platform::Settings& s) { s.machineSerial = "SET"; });
  EXPECT_EQ(platform::MachineSerial(), "SET");
}

TEST_F(DeviceIdentifierTest, ValidateAgainstOwnValue) {
  ScopedSettings serial([](platform::Settings& s) { s.machineSerial = "C02TEST123"; });
  DeviceIdentifierForDevice identifier(std::make_unique<DeviceIdentifierImpl>());
  bool matches = false;
  EXPECT_EQ(identifier.ValidateIdentifier(Sha256Of("C02TEST123"), matches), 0);
  EXPECT_TRUE(matches);
  // matches is still true from the call above, so this also shows that a mismatch sets it to
  // false.
  EXPECT_EQ(identifier.ValidateIdentifier("other", matches), 1);
  EXPECT_FALSE(matches);
  DeviceIdentifierImpl bare;
  EXPECT_EQ(bare.ValidateIdentifier("", matches), 1);
  EXPECT_FALSE(matches);
}

}  // namespace
