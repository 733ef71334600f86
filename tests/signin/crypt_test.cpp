/*
 * Checks string encryption, keychain timestamp parsing, hex digests and Base64, with fixed inputs
 * and known answers. Texts are sealed with OSUtils and opened again, then opened wrongly, to show
 * that a failed call leaves the caller's output as it was. Timestamps run under a zone with
 * daylight saving, so a parser that used local time would miss the expected seconds. The digest
 * and Base64 cases are tables walked by a loop. The timestamp test changes the TZ variable of the
 * whole process and puts it back at its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "signin/base/Digests.h"
#include "signin/base/OSUtils.h"

namespace {

using namespace zorvo::tolv::internal;

TEST(SignInCryptTest, EncryptedTextsOpenOnlyWhole) {
  // The length is given because the text holds a zero byte: built from the literal alone, the
  // string would stop after 17 bytes instead of 30.
  const std::string plain = std::string("principal secret \0 with a zero", 30);
  std::string sealed;
  ASSERT_EQ(OSUtils::EncryptString(plain, "device key", sealed), 0);
  // Sealing adds 28 bytes, so 30 become 58. An empty text therefore seals to 28 bytes, and the
  // 27-byte case below is shorter than any sealed text can be.
  EXPECT_EQ(sealed.size(), 12 + plain.size() + 16);
  std::string again;
  ASSERT_EQ(OSUtils::EncryptString(plain, "device key", again), 0);
  EXPECT_NE(again, sealed);  // a fresh nonce each time

  std::string opened;
  EXPECT_EQ(OSUtils::DecryptString(sealed, "device key", opened), 0);
  EXPECT_EQ(opened, plain);

  struct Case {
    const char* label;
    std::string text;
    std::string key;
  };
  std::string flipped = sealed;
  // One bit of one byte inside the 58 is enough to make opening fail.
  flipped[20] = static_cast<char>(flipped[20] ^ 0x01);
  const std::vector<Case> cases = {
      {"wrong key", sealed, "other key"},
      {"flipped byte", flipped, "device key"},
      {"cut", sealed.substr(0, sealed.size() - 1), "device key"},
      {"too short", sealed.substr(0, 27), "device key"},
  };
  for (const Case& c : cases) {
    // The preset value shows that a refused text hands out nothing, not even a part of what was
    // decrypted.
    std::string out = "unchanged";
    EXPECT_EQ(OSUtils::DecryptString(c.text, c.key, out), 1) << c.label;
    EXPECT_EQ(out, "unchanged") << c.label;
  }
  std::string empty;
  ASSERT_EQ(OSUtils::EncryptString("", "k", empty), 0);
  // Starts non-empty, so a call that returned 0 without writing its output would be noticed.
  std::string emptyOpened = "x";
  EXPECT_EQ(OSUtils::DecryptString(empty, "k", emptyOpened), 0);
  EXPECT_EQ(emptyOpened, "");
}

// Keychain dates are UTC whatever the local zone and its daylight-saving state.
TEST(SignInCryptTest, KeychainTimestampsAcrossDaylightSaving) {
  const char* saved = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards the pointer
  // serves only to tell an unset TZ from a set one.
  const std::string savedZone = saved ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    const char* text;
    int64_t seconds;
  };
  // Berlin moves its clocks at 01:00 UTC on 31 March 2024, which is second 1711846800; the first
  // row lies one second before it. In the autumn row 02:30 happens twice on local clocks but once
  // in UTC. The last row has no Z and is accepted too.
  const Case cases[] = {
      {"20240331005959Z", 1711846799},  // before the spring change
      {"20240331030000Z", 1711854000},  // after it
      {"20241027023000Z", 1729996200},  // inside the repeated autumn hour
      {"19700101000000", 0},
  };
  for (const Case& c : cases) {
    std::chrono::system_clock::time_point time;
    EXPECT_EQ(OSUtils::ParseKeychainTimestamp(c.text, time), 0) << c.text;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count(),
              c.seconds)
        << c.text;
  }
  auto untouched = std::chrono::system_clock::time_point(std::chrono::seconds(5));
  auto time = untouched;
  // Thirteen digits, one short of a full date and time: the call returns 1 and leaves the time
  // point alone.
  EXPECT_EQ(OSUtils::ParseKeychainTimestamp("2024033100595", time), 1);
  EXPECT_EQ(time, untouched);
  if (saved) setenv("TZ", savedZone.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(SignInDigestTest, Digests) {
  struct Case {
    DigestAlgorithm algorithm;
    const char* hex;
  };
  const Case cases[] = {
      {Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(DigestToHex(c.algorithm, "abc", out));
    EXPECT_EQ(out, c.hex);
    EXPECT_EQ(out.size(), std::string(c.hex).size());
  }
  EXPECT_EQ(std::string(cases[0].hex).size(), 40u);
  EXPECT_EQ(std::string(cases[1].hex).size(), 64u);
  EXPECT_EQ(std::string(cases[2].hex).size(), 128u);
  // A plain int, so that the table can hold values the enumeration does not list.
  struct Refused {
    int algorithm;
    const char* input;
  };
  for (const Refused& r : {Refused{3, "abc"}, Refused{-1, "abc"}, Refused{1, ""}}) {
    std::string out = "untouched";
    EXPECT_FALSE(DigestToHex(static_cast<DigestAlgorithm>(r.algorithm), r.input, out));
    EXPECT_EQ(out, "untouched");
  }
}

TEST(SignInDigestTest, Base64) {
  // Only a view into the given string, so the string must outlive the call that uses the pointer.
  auto bytes = [](const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  };
  struct Encoded {
    std::string plain;
    const char* standard;
    const char* url;
    const char* urlPadded;
  };
  // The last row tells the alphabets apart: bytes fb ff split into the six-bit values 62, 63 and
  // 60, giving +/8 in the standard form and -_8 in the URL form.
  const Encoded encoded[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg=="},
      {"fo", "Zm8=", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8", "-_8="},
  };
  for (const Encoded& e : encoded) {
    EXPECT_EQ(Base64Encode(bytes(e.plain), static_cast<int32_t>(e.plain.size())), e.standard);
    EXPECT_EQ(Base64UrlEncode(bytes(e.plain), e.plain.size(), false), e.url);
    EXPECT_EQ(Base64UrlEncode(bytes(e.plain), e.plain.size(), true), e.urlPadded);
  }
  struct Decoded {
    const char* text;
    std::string bytes;
  };
  // Both alphabets are read, with or without padding. A lone character carries six bits, too few
  // for a byte, so Z gives nothing. In Z*== the Z is 25 and the star counts as 0, which makes
  // 01100100, or hex 64.
  const Decoded decoded[] = {
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vY", "foo"},   // a fifth character is not read
      {"Zm9vYg", "foob"},
      {"Z", ""},
      {"Zm=", ""},
      {"-_8", "\xfb\xff"},
      {"+/8=", "\xfb\xff"},
      {"Z*==", std::string(1, '\x64')},  // outside the alphabets counts as 0
      {"", ""},
  };
  for (const Decoded& d : decoded) EXPECT_EQ(Base64Decode(d.text), d.bytes) << d.text;
}

}  // namespace
