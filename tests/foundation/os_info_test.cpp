/*
 * Checks how OS versions are formatted, compared and read from settings text, and how architecture
 * and bitness are reported. Tests that depend on the OS facts install them through a
 * ScopedSettings object, one per table row, which has to stay alive while the queries run. Outputs
 * start from recognisable values, so the checks can tell a written result from one left alone.
 */
#include "OSInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TestHelpers.h"

namespace {

using quenta::OSVersionInfo;

// A settings change that gives the OS facts.
std::function<void(platform::Settings&)> OSFacts(const std::string& osVersion,
                                                 const std::string& architecture) {
  // The capture copies both strings, so the returned function does not depend on the caller's
  // arguments still existing.
  return [=](platform::Settings& s) {
    s.osVersion = osVersion;
    s.architecture = architecture;
  };
}

TEST(OSInfoTest, NamesAndDottedTexts) {
  struct Case {
    OSVersionInfo version;
    const char* name;
    const char* dotted;
  };
  const Case cases[] = {
      {{10, 7, 5}, "Mac OS 10.7.5", "10.7.5"},
      {{10, 15, 7}, "Mac OS 10.15.7", "10.15.7"},
      {{10, 9, 0}, "Mac OS 10.9.0", "10.9.0"},
      {{11, 0, 0}, "Mac OS 11.0.0", "11.0.0"},
  };
  for (const Case& c : cases) {
    // Both texts start as "old" to prove that the result replaces the content and is not appended
    // to it.
    std::string name = "old";
    std::string dotted = "old";
    EXPECT_TRUE(quenta::GetCurrentOSName(c.version, name));
    EXPECT_EQ(c.name, name);
    EXPECT_TRUE(quenta::GetOSVersionStringFromOSVersion(c.version, dotted));
    EXPECT_EQ(c.dotted, dotted);
  }
}

TEST(OSInfoTest, CompareOSVersions) {
  struct Case {
    OSVersionInfo a;
    OSVersionInfo b;
    int result;
  };
  // The first differing part decides: 11.0.0 beats 10.15.7 although its minor and patch are
  // smaller. The row with -1 needs a signed comparison, since 99 in the later parts must not
  // outweigh it.
  const Case cases[] = {
      {{10, 14, 6}, {10, 15, 0}, -1}, {{11, 0, 0}, {10, 15, 7}, 1}, {{10, 15, 7}, {10, 15, 7}, 0},
      {{10, 15, 6}, {10, 15, 7}, -1}, {{10, 15, 8}, {10, 15, 7}, 1}, {{-1, 99, 99}, {0, 0, 0}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, quenta::CompareOSVersions(c.a, c.b))
        << c.a.major << "." << c.a.minor << "." << c.a.patch;
  }
}

TEST(OSInfoTest, CurrentVersionComesFromTheSettings) {
  struct Case {
    const char* text;
    bool ok;
    OSVersionInfo version;
  };
  // Two or three plain numbers are accepted, and a missing third one reads as 0, so "11.0" gives
  // 11.0.0. One part, four parts, an empty part, a sign, a space at either end or a number too
  // large for the field makes the whole text fail.
  const Case cases[] = {
      {"10.15.7", true, {10, 15, 7}}, {"11.0", true, {11, 0, 0}},   {"12.6.1", true, {12, 6, 1}},
      {"", false, {}},                {"abc", false, {}},           {"10", false, {}},
      {"10.", false, {}},             {"10.x.1", false, {}},        {"10.15.7.1", false, {}},
      {"-10.1.2", false, {}},         {" 10.1.2", false, {}},       {"10.15.7 ", false, {}},
      {"99999999999999999999.1.1", false, {}},
  };
  for (const Case& c : cases) {
    velmora_test::ScopedSettings settings(OSFacts(c.text, ""));
    // A failed read must leave 1.2.3 in place, with no part overwritten.
    OSVersionInfo version{1, 2, 3};
    EXPECT_EQ(c.ok, quenta::GetCurrentOSVersion(version)) << c.text;
    const OSVersionInfo expected = c.ok ? c.version : OSVersionInfo{1, 2, 3};
    EXPECT_EQ(expected.major, version.major) << c.text;
    EXPECT_EQ(expected.minor, version.minor) << c.text;
    EXPECT_EQ(expected.patch, version.patch) << c.text;

    std::string text = "untouched";
    EXPECT_EQ(c.ok, quenta::GetOSVersionString(text, false)) << c.text;
    if (c.ok) {
      std::string dotted;
      quenta::GetOSVersionStringFromOSVersion(c.version, dotted);
      EXPECT_EQ(dotted, text);
      // With true the bitness follows the version, as in "10.15.7:64".
      EXPECT_TRUE(quenta::GetOSVersionString(text, true));
      EXPECT_EQ(dotted + ":64", text);
    } else {
      EXPECT_EQ("untouched", text);
    }
  }
}

TEST(OSInfoTest, ArchitectureIsNeverZero) {
  struct Case {
    const char* setting;
    int32_t expected;  // 0: whatever this machine is
  };
  // An empty setting falls back to the real machine, so that row accepts either known value.
  const Case cases[] = {{"arm64", 2}, {"x86_64", 1}, {"", 0}};
  for (const Case& c : cases) {
    velmora_test::ScopedSettings settings(OSFacts("10.15.7", c.setting));
    int32_t architecture = -1;
    EXPECT_TRUE(quenta::GetCurrentOSArchitecture(architecture));
    EXPECT_NE(0, architecture) << c.setting;
    if (c.expected != 0) {
      EXPECT_EQ(c.expected, architecture) << c.setting;
    } else {
      EXPECT_TRUE(architecture == 1 || architecture == 2);
    }
  }
}

TEST(OSInfoTest, BitnessAndProcess) {
  int32_t bitness = 0;
  EXPECT_TRUE(quenta::GetCurrentOSBitness(bitness));
  EXPECT_EQ(64, bitness);
  EXPECT_TRUE(quenta::Is64BitProcess());
}

}  // namespace
