/*
 * Reads the user fields out of a JSON profile document and copies them into an existing profile.
 * Parse sets the fields one by one and empties them all when a member cannot be read as text;
 * FillUserSection parses into a temporary object first and then copies field by field. A new field
 * therefore has to be added to Parse, Clear and FillUserSection alike.
 */
#include "ZMTUserProfile.h"

#include <json/json.h>

#include <memory>
#include <sstream>
#include "platform/JsonReader.h"

namespace zorvo {
namespace tolvcontroller {

namespace {

// A missing or null member is empty; numbers and booleans come as JsonCpp writes them. Arrays
// and objects make asString throw.
std::string MemberText(const Json::Value& root, const char* name) {
  const Json::Value& member = root[name];
  if (member.isNull()) return std::string();
  return member.asString();
}

}  // namespace

ZMTUserProfile::ZMTUserProfile(const std::string& document) {
  if (!document.empty()) Parse(document);
}

ZMTUserProfile::~ZMTUserProfile() = default;

void ZMTUserProfile::Parse(const std::string& document) {
  Json::Value root;
  if (!platform::ParseJson(document, &root)) return;
  try {
    userId = MemberText(root, "userId");
    authId = MemberText(root, "authId");
    firstName = MemberText(root, "firstName");
    lastName = MemberText(root, "lastName");
    email = MemberText(root, "email");
    countryCode = MemberText(root, "countryCode");
    displayName = MemberText(root, "displayName");
    accountType = MemberText(root, "accountType");
  } catch (const std::exception&) {
    // The throw can come after some fields were already set; clearing keeps new and old values
    // from being mixed in one profile.
    Clear();
  }
}

void ZMTUserProfile::Clear() {
  userId.clear();
  authId.clear();
  firstName.clear();
  lastName.clear();
  email.clear();
  countryCode.clear();
  displayName.clear();
  accountType.clear();
}

void FillUserSection(const tolv::TolvProfileData& data, ZMTUserProfile& target) {
  const std::string& document = data.GetUserProfileDocument();
  if (document.empty() || document == "{}") return;
  // The temporary starts empty, so a text that is not JSON blanks the target here, whereas Parse
  // on the target itself would have kept its fields.
  const ZMTUserProfile section(document);
  target.userId = section.userId;
  target.authId = section.authId;
  target.firstName = section.firstName;
  target.lastName = section.lastName;
  target.email = section.email;
  target.countryCode = section.countryCode;
  target.displayName = section.displayName;
  target.accountType = section.accountType;
}

}  // namespace tolvcontroller
}  // namespace zorvo
