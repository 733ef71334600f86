/*
 * Checks the property list reader and writer against each other and against fixed text. A value
 * tree is written and parsed back for equality, then hand-written documents show which XML forms
 * the parser takes and which it refuses. On failure neither direction may touch the caller's
 * output, which the tests prove with values set beforehand. The last test covers how a value
 * behaves when it is used as a dictionary without being one.
 */
#include "platform/PropertyList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::ParsePropertyList;
using platform::PlistValue;
using platform::WritePropertyList;

// Serves two purposes: it opens the documents built here, and the writer's output must start with
// exactly these bytes.
const char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// Wraps the body in a valid header and plist element, so that a refusal comes from the body alone.
std::string Document(const std::string& body) {
  return std::string(kHeader) + "<plist version=\"1.0\">" + body + "</plist>";
}

TEST(PropertyListTest, EveryKindSurvivesWriteAndParse) {
  PlistValue root = PlistValue::MakeDict();
  root.Set("text", PlistValue::String("a < b & c > \"d\" 'e' \xC3\xA9"));
  root.Set("empty", PlistValue::String(""));
  root.Set("negative", PlistValue::Integer(-42));
  root.Set("largest", PlistValue::Integer(INT64_MAX));
  root.Set("real", PlistValue::Real(2.5));
  root.Set("yes", PlistValue::Bool(true));
  root.Set("no", PlistValue::Bool(false));
  // The length is given because the data starts with a zero byte, which would end a C string at
  // once. The six bytes are 00, 01, FF and "xyz"; the hex escape stops at "x", which is no hex
  // digit.
  root.Set("bytes", PlistValue::Data(std::string("\0\x01\xFFxyz", 6)));
  root.Set("when", PlistValue::Date(1700000000));
  PlistValue nested = PlistValue::MakeDict();
  nested.Set("inner", PlistValue::MakeArray({PlistValue::Integer(1), PlistValue::String("two")}));
  // Puts a dictionary and an empty array side by side in an array, so nesting and emptiness both
  // have to survive.
  root.Set("array", PlistValue::MakeArray({nested, PlistValue::MakeArray()}));

  std::string text;
  ASSERT_TRUE(WritePropertyList(root, &text));
  // Position 0 means the header is a prefix, not merely somewhere in the text.
  EXPECT_EQ(0u, text.find(kHeader)) << text;
  PlistValue parsed;
  std::string error;
  ASSERT_TRUE(ParsePropertyList(text, &parsed, &error)) << error << "\n" << text;
  EXPECT_EQ(root, parsed) << text;
  // Markup in a string is escaped, never taken as markup.
  EXPECT_NE(std::string::npos, text.find("a &lt; b &amp; c &gt;")) << text;
  // 1700000000 seconds after the epoch is this moment in UTC, so the writer must not use local
  // time.
  EXPECT_NE(std::string::npos, text.find("<date>2023-11-14T22:13:20Z</date>")) << text;
}

TEST(PropertyListTest, ReadsAnAppleInfoPlist) {
  const std::string text = Document(
      "\n<!-- a comment -->\n<dict>\n\t<key>CFBundleVersion</key>\n\t<string>1.2.3</string>\n"
      "\t<key>Flag</key><true/>\n\t<key>Empty</key><string/>\n\t<key>Count</key><integer> 7 "
      "</integer>\n\t<key>Blob</key><data>\n\tAAEC\n\tAw==\n\t</data>\n"
      "\t<key>Quoted</key><string><![CDATA[<raw>]]> &amp; more</string>\n</dict>\n");
  PlistValue value;
  std::string error;
  ASSERT_TRUE(ParsePropertyList(text, &value, &error)) << error;
  ASSERT_TRUE(value.IsDict());
  std::string version;
  EXPECT_TRUE(value.GetString("CFBundleVersion", &version));
  EXPECT_EQ("1.2.3", version);
  EXPECT_TRUE(value.Find("Flag")->boolean());
  EXPECT_EQ("", value.Find("Empty")->text());
  EXPECT_EQ(7, value.Find("Count")->integer());
  // The base64 is split over two indented lines: "AAEC" gives 00 01 02 and "Aw==" gives 03, so
  // whitespace inside the data has to be skipped.
  EXPECT_EQ(std::string("\0\x01\x02\x03", 4), value.Find("Blob")->text());
  // The CDATA part is taken literally while the entity after it is decoded, and both join into one
  // string.
  EXPECT_EQ("<raw> & more", value.Find("Quoted")->text());
  EXPECT_FALSE(value.GetString("Flag", &version));  // not a string
  EXPECT_FALSE(value.GetString("Missing", &version));
}

TEST(PropertyListTest, RefusesWhatIsNoPropertyList) {
  std::string deep;
  // Every array is closed again, so the document is well-formed and only its depth can be refused.
  for (int i = 0; i < platform::kMaxPlistDepth + 2; ++i) deep += "<array>";
  for (int i = 0; i < platform::kMaxPlistDepth + 2; ++i) deep += "</array>";
  // Each row breaks one rule. The overflowing integer is INT64_MAX plus one, and the entity rows
  // expect refusal whether the entity is defined inline or points to a file.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not XML", "plain text"},
      {"unclosed", Document("<dict><key>a</key><string>b</string>")},
      {"other root", "<?xml version=\"1.0\"?><root><string>a</string></root>"},
      {"empty plist", Document("")},
      {"two values", Document("<string>a</string><string>b</string>")},
      {"key without value", Document("<dict><key>a</key></dict>")},
      {"value without key", Document("<dict><string>a</string><string>b</string></dict>")},
      {"duplicate key", Document("<dict><key>a</key><true/><key>a</key><false/></dict>")},
      {"unknown element", Document("<set><string>a</string></set>")},
      {"element in string", Document("<string>a<b/>c</string>")},
      {"text in dict", Document("<dict>loose<key>a</key><true/></dict>")},
      {"text in boolean", Document("<true>yes</true>")},
      {"bad integer", Document("<integer>12a</integer>")},
      {"integer overflow", Document("<integer>9223372036854775808</integer>")},
      {"empty integer", Document("<integer></integer>")},
      {"bad real", Document("<real>1.5x</real>")},
      {"bad base64", Document("<data>AA*A</data>")},
      {"bad date", Document("<date>2023-13-01T00:00:00Z</date>")},
      {"internal entity",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x \"expanded\">]>"
       "<plist><string>&x;</string></plist>"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
       "<plist><string>&x;</string></plist>"},
      {"too deep", Document(deep)},
  };
  for (const auto& c : cases) {
    // A recognisable value, so the comparison below notices a parser that stores a partial result
    // before it fails.
    PlistValue value = PlistValue::String("untouched");
    std::string error;
    EXPECT_FALSE(ParsePropertyList(c.text, &value, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(PlistValue::String("untouched"), value) << c.name;
  }
  PlistValue value;
  EXPECT_FALSE(ParsePropertyList(nullptr, 0, &value, nullptr));
}

TEST(PropertyListTest, WriterRefusesTextXmlCannotCarry) {
  std::string out = "before";
  // C3 opens a two-byte UTF-8 sequence that nothing completes. The next two cases use a zero byte,
  // kept by the explicit length of 10, and a control character in a key instead of a value.
  EXPECT_FALSE(WritePropertyList(PlistValue::String("bad \xC3"), &out));
  EXPECT_FALSE(WritePropertyList(PlistValue::String(std::string("nul \0 byte", 10)), &out));
  EXPECT_FALSE(
      WritePropertyList(PlistValue::MakeDict({{"key\x01", PlistValue::Bool(true)}}), &out));
  EXPECT_EQ("before", out);
}

TEST(PropertyListTest, SetAndFindOnDictionariesOnly) {
  PlistValue value = PlistValue::Integer(3);
  EXPECT_EQ(nullptr, value.Find("a"));
  // Set on an integer replaces it with a dictionary holding the new key, whereas Find just above
  // returns null and leaves the value alone.
  value.Set("a", PlistValue::String("b"));
  ASSERT_TRUE(value.IsDict());
  std::string text;
  EXPECT_TRUE(value.GetString("a", &text));
  EXPECT_EQ("b", text);
}

}  // namespace
