/*
 * Pins the JSON that the workflow requests send. Each body is built from the same sample app and
 * device details, serialized to text and parsed again, so the checks see what a receiver would.
 * One test compares the exact key sets and value types of four bodies. The other follows a browser
 * result's credential to the places where it may appear, depending on its kind.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <set>
#include <sstream>
#include <string>

#include "signin/identity/WorkflowRequestBodies.h"
#include "TestJson.h"

namespace {

namespace tolv = zorvo::tolv::internal;
using Keys = std::set<std::string>;

using velmora_test::ExpectJson;

// Returns a set, so the order of members does not matter. A missing section reads as a null value,
// which has no members, and therefore compares as an empty set.
Keys KeysOf(const Json::Value& object) {
  const auto names = object.getMemberNames();
  return Keys(names.begin(), names.end());
}

tolv::WorkflowAppDetails App() {
  // The fourth value, "0", is the one expected as tolvLibRuntimeMode at the end of the key set
  // test.
  return {"app", "1.0", "lib-1", "0", "en_US", "Velmora", "1.0 loc"};
}
tolv::WorkflowDeviceDetails Device() { return {"dev-1", "os-user-1", "machine", "MAC", "10.15.7"}; }

const Keys kApp = {"tolvAppId", "tolvAppVersion",   "tolvLibRuntimeMode", "tolvLibVersion",
                   "locale",    "appNameForLocale", "appVersionForLocale"};
// Takes the keys by value, so kApp and kDevice stay unchanged when a case extends them.
Keys Plus(Keys keys, std::initializer_list<const char*> more) {
  for (const char* key : more) keys.insert(key);
  return keys;
}
const Keys kDevice = {"deviceId",
                      "osUserId",
                      "deviceName",
                      "osName",
                      "osVersion",
                      "currentTimestamp",
                      "embeddedBrowserVersion",
                      "currentDate"};

TEST(WorkflowBodiesTest, KeySets) {
  const tolv::EmbeddedBrowserAuthResult result("r", "1", 3, "tok", false, {});
  struct Case {
    const char* name;
    std::string text;
    // Maps each top-level section to its complete key set. Both levels are compared for equality,
    // so an added key fails the test just as a missing one does.
    std::map<std::string, Keys> sections;
  };
  std::string request, auth, error, submit;
  ASSERT_TRUE(tolv::WorkflowRequestBody(App(), Device(), 17, "WK-1", "date").Serialize(request));
  ASSERT_TRUE(tolv::AuthWorkflowRequestBody(App(), Device(), "WORKFLOW_STATE", "ps", "cid", "scope",
                                            17, "WK-1", "date")
                  .Serialize(auth));
  ASSERT_TRUE(tolv::ErrorNotificationRequestBody(App(), Device(), "218", "no token", "date")
                  .Serialize(error));
  ASSERT_TRUE(tolv::WorkflowResultRequestBody(result, App(), Device(), "WORKFLOW_STATE", "ps",
                                              "dev-1", "cid", "scope", 17, "WK-1", "date")
                  .Serialize(submit));
  const Keys launch = Plus(kApp, {"tolvAppLaunchState", "tolvAppProfileScope"});
  const Case cases[] = {
      {"request", request, {{"appDetails", kApp}, {"deviceDetails", kDevice}}},
      {"alternate user",
       auth,
       {{"appDetails", launch},
        {"deviceDetails", kDevice},
        {"authDetails", {"kavixClientId", "kavixScope"}}}},
      {"error notification",
       error,
       {{"appDetails", kApp},
        {"deviceDetails",
         {"deviceId", "osUserId", "deviceName", "osName", "osVersion", "currentDate"}},
        {"errorDetails", {"errorCode", "errorMessage"}}}},
      {"result submission",
       submit,
       {{"workflowResult", {"id", "version", "type", "instanceId", "response"}},
        {"appDetails", launch},
        {"deviceDetails", Plus(kDevice, {"accessToken", "params"})},
        {"authDetails", {"kavixClientId", "kavixScope", "kavixDeviceId"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json::Value root = ExpectJson(c.text);
    Keys top;
    for (const auto& section : c.sections) top.insert(section.first);
    EXPECT_EQ(KeysOf(root), top);
    for (const auto& section : c.sections) {
      EXPECT_EQ(KeysOf(root[section.first]), section.second) << section.first;
      for (const auto& key : section.second) {
        // The timestamp is the one value that must be a number; the rest must be strings,
        // including params, which carries JSON as text.
        const Json::Value& value = root[section.first][key];
        if (key == "currentTimestamp") {
          EXPECT_TRUE(value.isUInt64() && !value.isString());
          EXPECT_EQ(value.asUInt64(), 17u);
        } else {
          EXPECT_TRUE(value.isString()) << key;
        }
      }
    }
  }
  const Json::Value errorRoot = ExpectJson(error);
  EXPECT_EQ(errorRoot["errorDetails"]["errorCode"].asString(), "218");
  EXPECT_EQ(errorRoot["errorDetails"]["errorMessage"].asString(), "no token");
  EXPECT_EQ(ExpectJson(auth)["appDetails"]["tolvLibRuntimeMode"].asString(), "0");
  // Parsing would hide how the number was written, so the raw text is searched as well. This also
  // fixes the writer's blanks around the colon.
  EXPECT_NE(request.find("\"currentTimestamp\" : 17"), std::string::npos) << request;
}

// Follows one credential, "cred", through a submitted result. Kind 3 puts it in the bearer value
// and in both access token fields, and the device id comes from the context. Kind 2 uses it as the
// device id and leaves the token fields empty. Kind 1 goes either way by its flag: as a token it
// becomes the bearer value, yet the access token fields stay empty.
TEST(WorkflowBodiesTest, CredentialKinds) {
  struct Case {
    const char* name;
    int kind;
    bool asToken;
    std::map<std::string, std::string> params;
    const char* bearer;       // GetTokenCredential
    const char* accessToken;  // deviceDetails.accessToken and params.accessToken
    const char* deviceId;     // authDetails.kavixDeviceId
  };
  const Case cases[] = {
      {"kind 1 as device id", 1, false, {}, "", "", "cred"},
      {"kind 1 as token", 1, true, {}, "cred", "", "ctx-device"},
      {"kind 2", 2, false, {}, "", "", "cred"},
      {"kind 3", 3, false, {}, "cred", "cred", "ctx-device"},
      {"params override", 2, false, {{"accessToken", "planted"}, {"a", "b"}}, "", "", "cred"},
      {"params override kind 3",
       3,
       false,
       {{"accessToken", "planted"}},
       "cred",
       "cred",
       "ctx-device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tolv::EmbeddedBrowserAuthResult result("rid", "2", c.kind, "cred", c.asToken, c.params);
    EXPECT_EQ(tolv::GetTokenCredential(result), c.bearer);
    std::string text;
    ASSERT_TRUE(tolv::WorkflowResultRequestBody(result, App(), Device(), "S", "ps", "ctx-device",
                                                "cid", "scope", 1, "WK", "d")
                    .Serialize(text));
    const Json::Value root = ExpectJson(text);
    EXPECT_EQ(root["deviceDetails"]["accessToken"].asString(), c.accessToken);
    ASSERT_TRUE(root["deviceDetails"]["params"].isString());
    // params is a string that holds JSON, so it needs a second parse before its members can be
    // read.
    const Json::Value params = ExpectJson(root["deviceDetails"]["params"].asString());
    // The token chosen by kind wins over one that arrived in the result's own params: "planted"
    // becomes empty for kind 2 and "cred" for kind 3.
    EXPECT_EQ(params["accessToken"].asString(), c.accessToken);
    for (const auto& entry : c.params) {
      // accessToken was checked above and may differ from the input. Other entries, such as "a"
      // with "b", have to come through unchanged.
      if (entry.first != "accessToken") {
        EXPECT_EQ(params[entry.first].asString(), entry.second);
      }
    }
    EXPECT_EQ(root["authDetails"]["kavixDeviceId"].asString(), c.deviceId);
    EXPECT_EQ(root["workflowResult"]["type"].asString(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
    EXPECT_EQ(root["workflowResult"]["id"].asString(), "rid");
  }
}

}  // namespace
