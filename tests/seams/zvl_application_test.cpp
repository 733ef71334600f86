// The application description read from a local file, as the null service reads it too.

#include <gtest/gtest.h>

#include <string>

#include "TestHelpers.h"
#include "ZvlApplication.h"

namespace {

using velmora_test::TempDir;
using velmora_test::WriteFile;

// One file content with the outcome of reading it. The test sets each field to "before" first,
// which is why that word stands for "untouched" in the failing rows.
struct DescriptionCase {
  const char* what;
  const char* content;  // null: no file at all
  bool parsed;
  const char* appVersion;  // expected after the call; on failure the values set before it
  const char* platform;
};

// A description without a version still parses and clears appVersion to "", while a failed read
// changes nothing. The corrupt file breaks off after a complete version element, yet 3.1.0 must
// not reach the object: values may be taken over only once the whole file has parsed.
const DescriptionCase kCases[] = {
    {"valid description",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<application><name>Velmora</name><version>3.1.0</version><platform>osx10</platform>"
     "<packageSets><packageSet><name>ZVLC</name><version>3.1.0</version></packageSet>"
     "</packageSets></application>\n",
     true, "3.1.0", "osx10"},
    {"no version", "<application><name>Velmora</name><platform>osx10</platform></application>",
     true, "", "osx10"},
    {"corrupt file", "<application><version>3.1.0</version><platform>osx10", false, "before",
     "before"},
    {"empty file", "", false, "before", "before"},
    {"missing file", nullptr, false, "before", "before"},
};

// Carries no state of its own; each row of kCases becomes a separate test.
class ZvlApplicationFromPath : public testing::TestWithParam<DescriptionCase> {};

TEST_P(ZvlApplicationFromPath, ReadsVersionAndPlatform) {
  const DescriptionCase& c = GetParam();
  TempDir dir("zvl-application");
  const std::string path = dir.path() + "/ApplicationInfo.xml";
  // Null and "" are different cases: null leaves the path without a file, "" creates an empty one.
  if (c.content != nullptr) {
    ASSERT_TRUE(WriteFile(path, c.content));
  }

  NullZvlApplication application;
  // Every field gets a value that no file contains, so a field left alone can be told from one
  // that was emptied.
  application.version = "before";
  application.manifestUrl = "before";
  application.applicationXml = "before";
  application.appVersion = "before";
  application.platform = "before";
  application.totalAssetSize = 7;

  EXPECT_EQ(application.parseApplicationInfoXMLFromPath(path), c.parsed);
  EXPECT_EQ(application.appVersion, c.appVersion);
  EXPECT_EQ(application.platform, c.platform);
  // Only the app's own values come from this file.
  EXPECT_EQ(application.version, "before");
  // The valid file has a version inside its packageSet as well, and none of that may leak into the
  // other fields.
  EXPECT_EQ(application.manifestUrl, "before");
  EXPECT_EQ(application.applicationXml, "before");
  EXPECT_EQ(application.totalAssetSize, 7);
}

INSTANTIATE_TEST_SUITE_P(Descriptions, ZvlApplicationFromPath, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DescriptionCase>& info) {
                           // Parameter names in GoogleTest may hold only letters, digits and
                           // underscores, and must be unique. "empty file" becomes "empty_file",
                           // so a label with other punctuation or a repeated label would be
                           // rejected.
                           std::string name;
                           for (const char* p = info.param.what; *p != '\0'; ++p)
                             name += (*p == ' ') ? '_' : *p;
                           return name;
                         });

// The fake answers from its script and records the call, so appVersion stays empty. A test that
// needs values from a file has to use NullZvlApplication.
TEST(ZvlApplicationRecording, DoesNotReadTheFile) {
  RecordingZvlApplication application;
  application.parseFromPathResult = false;
  EXPECT_FALSE(application.parseApplicationInfoXMLFromPath(velmora_test::TempRoot() +
                                                           "/no-such-folder/ApplicationInfo.xml"));
  EXPECT_EQ(application.recorder.count("parseApplicationInfoXMLFromPath"), 1u);
  EXPECT_TRUE(application.appVersion.empty());
}

}  // namespace
