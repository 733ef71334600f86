/*
 * Checks how a profile section takes eight text fields from a JSON document and how
 * FillUserSection copies a stored document into such a section. Each case starts from a section
 * with known contents, applies a second document and compares all the fields at once through
 * Fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signin/controller/ZMTUserProfile.h"

namespace {

using zorvo::tolv::TolvProfileData;
using zorvo::tolvcontroller::FillUserSection;
using zorvo::tolvcontroller::ZMTUserProfile;

const char kFull[] =
    R"({"userId": "u-1@Zorvo", "authId": "a-1", "firstName": "Ada", "lastName": "Byron",
        "email": "ada@example.test", "countryCode": "GB", "displayName": "Ada B",
        "accountType": "type2", "other": [1, 2]})";

// The expected vectors in this file list their values in this order, so moving an entry here
// shifts what they are compared with.
std::vector<std::string> Fields(const ZMTUserProfile& p) {
  return {p.GetUserId(),      p.GetAuthId(),      p.GetFirstName(),   p.GetLastName(),
          p.GetEmail(),       p.GetCountryCode(), p.GetDisplayName(), p.GetAccountType()};
}

const std::vector<std::string> kEmpty(8);
const std::vector<std::string> kFullFields = {"u-1@Zorvo", "a-1",   "Ada",    "Byron",
                                              "ada@example.test", "GB", "Ada B", "type2"};

TEST(ControllerUserProfileTest, ParseReadsTheEightMembers) {
  struct Case {
    const char* label;
    const char* earlier;  // parsed first; "" for a new section
    const char* document;
    std::vector<std::string> expected;
  };
  // Numbers and booleans become text, so 42 gives "42", while null gives an empty field. An array
  // or object in one of the eight members empties the whole section, userId included, yet kFull's
  // unrelated "other" array does no harm. Text that is not JSON leaves the earlier values.
  const std::vector<Case> cases = {
      {"full", "", kFull, kFullFields},
      {"empty object", "", "{}", kEmpty},
      {"only userId", "", R"({"userId": "u-2"})", {"u-2", "", "", "", "", "", "", ""}},
      {"number and null", "", R"({"userId": 42, "authId": null, "firstName": true})",
       {"42", "", "true", "", "", "", "", ""}},
      {"email as array", "", R"({"userId": "u-3", "authId": "a-3", "email": ["x"]})", kEmpty},
      {"object member", kFull, R"({"userId": "u-4", "accountType": {"a": 1}})", kEmpty},
      {"root not an object", kFull, "[1, 2]", kEmpty},
      {"not JSON keeps earlier", kFull, "{not json", kFullFields},
      {"not JSON on a new section", "", "userId=5", kEmpty},
  };
  for (const Case& c : cases) {
    ZMTUserProfile section(c.earlier);
    section.Parse(c.document);
    EXPECT_EQ(Fields(section), c.expected) << c.label;
  }
  EXPECT_EQ(Fields(ZMTUserProfile(kFull)), kFullFields) << "constructor parses";
}

TEST(ControllerUserProfileTest, ClearEmptiesEveryField) {
  ZMTUserProfile section(kFull);
  section.Clear();
  EXPECT_EQ(Fields(section), kEmpty);
}

TEST(ControllerUserProfileTest, FillUserSectionSkipsEmptyDocuments) {
  struct Case {
    const char* document;
    std::vector<std::string> expected;
  };
  // Unlike Parse, which empties a section for "{}", filling from "" or "{}" keeps "old". A
  // document with any content replaces everything: the last case names just email, and userId
  // "old" is gone.
  const std::vector<Case> cases = {
      {"", {"old", "", "", "", "", "", "", ""}},
      {"{}", {"old", "", "", "", "", "", "", ""}},
      {kFull, kFullFields},
      {R"({"email": "e@x.test"})", {"", "", "", "", "e@x.test", "", "", ""}},
  };
  for (const Case& c : cases) {
    ZMTUserProfile target(R"({"userId": "old"})");
    TolvProfileData data;
    data.SetUserProfileDocument(c.document);
    FillUserSection(data, target);
    EXPECT_EQ(Fields(target), c.expected) << c.document;
  }
}

}  // namespace
