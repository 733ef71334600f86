/*
 * Answers authorization requests from a JSON script instead of asking a person. Load reads the
 * file and hands its text to Parse, which fills the two answer lists, the allowed programs and the
 * served uids. Afterwards Serves and Allows only look things up, while the two Next...Answer calls
 * move forward in their lists, so their results depend on how often they were called. Parse stores
 * as it goes and stops at the first error, so the parts read before a failure stay in the object.
 */
#include "AuthorityScript.h"

#include <json/json.h>

#include <sstream>

#include "platform/Authorizer.h"
#include "platform/RegularFile.h"
#include "platform/JsonReader.h"

namespace authority {

namespace {

// *status is written only when the name is known. The comparison is exact, so "Grant" is refused.
bool AnswerStatus(const Json::Value& value, int32_t* status) {
  if (!value.isString()) return false;
  const std::string name = value.asString();
  if (name == "grant") *status = platform::kAuthorizationSuccess;
  else if (name == "cancel") *status = platform::kAuthorizationCanceled;
  else if (name == "deny") *status = platform::kAuthorizationDenied;
  else if (name == "error") *status = platform::kAuthorizationInternal;
  else return false;
  return true;
}

bool ReadAnswers(const Json::Value& root, const char* key, std::vector<int32_t>* out,
                 std::string* error) {
  // A missing key is no error: *out keeps what it held before.
  if (!root.isMember(key)) return true;
  const Json::Value& value = root[key];
  std::vector<int32_t> statuses;
  int32_t status = 0;
  // An empty list also takes the other branch, where it fails as not being a string, so no empty
  // answer list is ever stored.
  if (value.isArray() && !value.empty()) {
    for (const auto& entry : value) {
      if (!AnswerStatus(entry, &status)) break;
      statuses.push_back(status);
    }
  } else if (AnswerStatus(value, &status)) {
    statuses.push_back(status);
  }
  // A bad entry ends the loop early and shows as a difference in size: ["grant", "x", "deny"]
  // yields one status for three entries and is refused as a whole.
  if (statuses.empty() || (value.isArray() && statuses.size() != value.size())) {
    *error = std::string("\"") + key + "\" must be grant, cancel, deny, error or a list of them";
    return false;
  }
  *out = statuses;
  return true;
}

}  // namespace

// The last answer repeats for good: "cancel", "grant" gives cancel, grant, grant and so on. The
// list must not be empty, which ReadAnswers ensures for those it stores.
int32_t AuthorityScript::Answers::Next() {
  const int32_t status = statuses[next];
  if (next + 1 < statuses.size()) ++next;
  return status;
}

bool AuthorityScript::Load(const std::string& path, std::string* error) {
  platform::RegularFileOptions options;
  options.followLinks = true;
  // 1 << 20 is 1,048,576 bytes.
  options.maxSize = 1 << 20;
  std::string text;
  if (!platform::ReadRegularFile(path, options, &text, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return Parse(text, error);
}

bool AuthorityScript::Parse(const std::string& json, std::string* error) {
  platform::JsonLimits limits;
  limits.rejectDuplicates = true;
  Json::Value root;
  std::string errors;
  try {
    if (!platform::ParseJsonObject(json, &root, &errors, limits)) {
      *error = "the script is not a JSON object " + errors;
      return false;
    }
    // A misspelt key stops the script here; ignored, it would leave its setting unchanged without
    // a word.
    for (const auto& name : root.getMemberNames()) {
      if (name != "copyRights" && name != "execute" && name != "programs" && name != "peers") {
        *error = "unknown key \"" + name + "\"";
        return false;
      }
    }
    if (!ReadAnswers(root, "copyRights", &copyRights_.statuses, error) ||
        !ReadAnswers(root, "execute", &execute_.statuses, error))
      return false;
    if (root.isMember("programs")) {
      if (!root["programs"].isArray()) {
        *error = "\"programs\" must be a list";
        return false;
      }
      for (const auto& entry : root["programs"]) {
        Program program;
        // The order counts: JsonCpp throws when a value that is not an object is asked for a key.
        // An empty path fails the comparison with "/" too.
        const bool pathOk = entry.isObject() && entry["path"].isString() &&
                            entry["path"].asString().compare(0, 1, "/") == 0;
        const bool argumentsOk =
            pathOk && (!entry.isMember("arguments") || entry["arguments"].isArray());
        if (!argumentsOk) {
          *error = "each program needs an absolute \"path\" and a list of \"arguments\"";
          return false;
        }
        program.path = entry["path"].asString();
        // Without "arguments" this loop runs zero times, and the program is then allowed only when
        // called with none.
        for (const auto& argument : entry["arguments"]) {
          if (!argument.isString()) {
            *error = "program arguments must be strings";
            return false;
          }
          program.arguments.push_back(argument.asString());
        }
        programs_.push_back(program);
      }
    }
    if (root.isMember("peers")) {
      if (!root["peers"].isArray()) {
        *error = "\"peers\" must be a list of uids";
        return false;
      }
      // The key replaces the served uids, whereas programs are added to those already there. An
      // empty list therefore leaves nobody served.
      peers_.clear();
      for (const auto& uid : root["peers"]) {
        if (!uid.isUInt()) {
          *error = "\"peers\" must be a list of uids";
          return false;
        }
        peers_.push_back(static_cast<uid_t>(uid.asUInt()));
      }
    }
  } catch (const std::exception& thrown) {
    *error = std::string("bad script: ") + thrown.what();
    return false;
  }
  return true;
}

int32_t AuthorityScript::NextCopyRightsAnswer() { return copyRights_.Next(); }

int32_t AuthorityScript::NextExecuteAnswer() { return execute_.Next(); }

// Only listed uids count; uid 0 gets no exception.
bool AuthorityScript::Serves(uid_t uid) const {
  for (uid_t served : peers_) {
    if (served == uid) return true;
  }
  return false;
}

bool AuthorityScript::Allows(const std::string& path,
                             const std::vector<std::string>& arguments) const {
  for (const auto& program : programs_) {
    if (program.path != path || program.arguments.size() != arguments.size()) continue;
    bool matches = true;
    for (size_t i = 0; i < arguments.size() && matches; ++i) {
      const std::string& pattern = program.arguments[i];
      // A star counts only at the end of a pattern: "--log=*" compares the first six characters,
      // so "--log=/tmp/a" matches and "--lo" does not. A lone "*" compares none and accepts any
      // argument, even an empty one.
      if (!pattern.empty() && pattern.back() == '*')
        matches = arguments[i].compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
      else
        matches = arguments[i] == pattern;
    }
    if (matches) return true;
  }
  return false;
}

const char* DecisionName(int32_t status) {
  switch (status) {
    case platform::kAuthorizationSuccess: return "granted";
    case platform::kAuthorizationCanceled: return "cancelled";
    case platform::kAuthorizationDenied: return "denied";
    default: return "error";
  }
}

}  // namespace authority
