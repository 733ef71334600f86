/*
 * Checks by table which command-line arguments are masked for the log and which key names count as
 * sensitive. In both tables a word such as token or auth is enough anywhere in the key, in upper
 * or lower case.
 */
#include <gtest/gtest.h>

#include <string>

#include "ArgumentMask.h"

namespace {

// The key ends at the first equals sign: in --userToken=x=y all of x=y is masked, while
// --outputPath=/a=pipe stays, as pipe stands in its value. The mask is four asterisks whatever the
// value's length, and an argument with an empty key or value comes back unchanged.
TEST(ArgumentMaskTest, MasksValuesOfSensitiveKeys) {
  struct Case {
    const char* argument;
    const char* logged;
  } cases[] = {
      {"--pipename=abc", "--pipename=****"},
      {"--PipeName=abc", "--PipeName=****"},
      {"pipename=abc", "pipename=****"},
      {"-pipe=abc", "-pipe=****"},
      {"--userToken=x=y", "--userToken=****"},
      {"--password=p", "--password=****"},
      {"--passwd=p", "--passwd=****"},
      {"--client_secret=s", "--client_secret=****"},
      {"--credentials=c", "--credentials=****"},
      {"--authCode=a", "--authCode=****"},
      {"--Cookie=c", "--Cookie=****"},
      {"--apikey=k", "--apikey=****"},
      {"--API_KEY=k", "--API_KEY=****"},
      {"--sessionId=s", "--sessionId=****"},
      // Nothing to hide.
      {"--mode=VLDI", "--mode=VLDI"},
      {"--locale=fr_FR", "--locale=fr_FR"},
      {"--outputPath=/a=pipe", "--outputPath=/a=pipe"},
      {"--pipename", "--pipename"},
      {"--pipename=", "--pipename="},
      {"--=pipe", "--=pipe"},
      {"-psn_0_123", "-psn_0_123"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quenta::MaskArgumentForLog(c.argument), c.logged) << c.argument;
  }
}

// oauthState is sensitive through the auth inside it; an empty key is not sensitive.
TEST(ArgumentMaskTest, SensitiveKeys) {
  struct Case {
    const char* key;
    bool sensitive;
  } cases[] = {
      {"pipename", true}, {"PIPENAME", true},   {"token", true},       {"accessToken", true},
      {"Password", true}, {"passwd", true},     {"secret", true},      {"credential", true},
      {"auth", true},     {"oauthState", true}, {"cookie", true},      {"apiKey", true},
      {"api_key", true},  {"session", true},    {"mode", false},       {"locale", false},
      {"", false},        {"parentPID", false}, {"outputPath", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quenta::IsSensitiveKey(c.key), c.sensitive) << c.key;
  }
}

}  // namespace
