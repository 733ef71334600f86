// The messaging client's configuration: what it reads from the context, the text the page gets,
// and that it is built once and never logged.

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "ApplicationContext.h"
#include "MessagingClientConfig.h"
#include "RecordingContextTest.h"
#include "TestJson.h"

namespace {

// The tests set locale, environment and token on the shared context, build the configuration and
// read back the JSON text it yields. MessagingClientConfig takes no arguments, so everything must
// be set on the context before one is constructed: a value set later is not seen.
class MessagingClientConfigTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override { MakeContext(true); }

  static Json::Value Parse(const std::string& text) { return velmora_test::ExpectJson(text); }
};

struct ConfigCase {
  const char* name;
  const char* locale;
  const char* environment;
  const char* token;
  const char* language;
  const char* region;
  // True when the member env is expected. STAGE, stg and TEST all give the one value "stage",
  // while PROD, QE and an empty environment leave the member out altogether.
  bool stage;
  const char* accessToken;
};

TEST_F(MessagingClientConfigTest, MembersFollowTheContext) {
  // The locale is cut by position, not parsed: language is its first two characters and region the
  // two at offsets 3 and 4. So "zh_Hans_CN" gives region "Ha", not "CN", "en_U" gives "U", and a
  // locale of three characters or fewer gives an empty region.
  const ConfigCase cases[] = {
      {"french", "fr_FR", "PROD", "t0k3n", "fr", "FR", false, "Bearer t0k3n"},
      {"script subtag", "zh_Hans_CN", "", "t0k3n", "zh", "Ha", false, "Bearer t0k3n"},
      {"short locale", "en", "QE", "t0k3n", "en", "", false, "Bearer t0k3n"},
      {"four characters", "en_U", "", "t0k3n", "en", "U", false, "Bearer t0k3n"},
      {"one character", "e", "", "", "e", "", false, ""},
      {"empty locale", "", "", "", "", "", false, ""},
      {"stage", "en_US", "STAGE", "t0k3n", "en", "US", true, "Bearer t0k3n"},
      {"stage alias", "de_DE", "stg", "t0k3n", "de", "DE", true, "Bearer t0k3n"},
      {"no token", "en_US", "TEST", "", "en", "US", true, ""},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    context_->locale = c.locale;
    context_->configXml.setEnvironment(c.environment);
    factory_->userProfile->accessToken = c.token;

    // Each row builds its own object. The one the context hands out is made once and would repeat
    // the first row's values.
    const Json::Value config = Parse(MessagingClientConfig().toJsonString());
    ASSERT_TRUE(config.isObject());
    EXPECT_EQ(config["appid"], "VelmoraInstaller");
    EXPECT_EQ(config["appver"], "2.8.0.27");
    EXPECT_EQ(config["language"], c.language);
    EXPECT_EQ(config["region"], c.region);
    EXPECT_EQ(config["clientId"], "VelmoraInstaller_v1_0");
    // Present as a string even when there is no token.
    ASSERT_TRUE(config.isMember("accessToken"));
    EXPECT_TRUE(config["accessToken"].isString());
    EXPECT_EQ(config["accessToken"], c.accessToken);
    EXPECT_EQ(config["cookiesEnabled"], "true");
    EXPECT_EQ(config["appType"], "desktop");
    EXPECT_EQ(config.isMember("env"), c.stage);
    if (c.stage) {
      EXPECT_EQ(config["env"], "stage");
    }
    // The eight members checked above, plus env for a stage row. A member added to the
    // configuration fails here until the table is extended.
    EXPECT_EQ(config.size(), c.stage ? 9u : 8u);
  }
}

TEST_F(MessagingClientConfigTest, TextIsCompactJsonEndingInOneLineFeed) {
  context_->locale = "en_US";
  factory_->userProfile->accessToken = "abc";
  const std::string text = MessagingClientConfig().toJsonString();
  // The whole text is compared, so the alphabetical order of the members, the missing spaces and
  // the final line feed all count.
  EXPECT_EQ(text,
            "{\"accessToken\":\"Bearer abc\",\"appType\":\"desktop\","
            "\"appid\":\"VelmoraInstaller\",\"appver\":\"2.8.0.27\","
            "\"clientId\":\"VelmoraInstaller_v1_0\",\"cookiesEnabled\":\"true\","
            "\"language\":\"en\",\"region\":\"US\"}\n");
}

TEST_F(MessagingClientConfigTest, ContextBuildsItOnceAndKeepsTheFirstValues) {
  context_->locale = "fr_FR";
  factory_->userProfile->accessToken = "first-token";
  MessagingClientConfig* config = context_->getMessagingClientConfig();
  ASSERT_NE(config, nullptr);
  const std::string text = config->toJsonString();

  // A later sign-in or renewed token does not reach it.
  context_->locale = "de_DE";
  factory_->userProfile->accessToken = "second-token";
  context_->configXml.setEnvironment("STAGE");
  EXPECT_EQ(context_->getMessagingClientConfig(), config);
  // The text is made anew after the context has changed, so the values must have been taken at
  // construction and not at each call.
  EXPECT_EQ(config->toJsonString(), text);
  EXPECT_EQ(Parse(text)["accessToken"], "Bearer first-token");
  size_t made = 0;
  // Two calls for the configuration have been made by now, but the journal may hold only one
  // creation.
  for (const auto& name : journal_->with("new ")) made += name == "MessagingClientConfig" ? 1 : 0;
  EXPECT_EQ(made, 1u);
}

TEST_F(MessagingClientConfigTest, TokenNeverReachesTheLog) {
  factory_->userProfile->accessToken = "secret-token-value";
  const std::string text = context_->getMessagingClientConfig()->toJsonString();
  // Proves that the token was in use; otherwise the loop below would pass for a configuration that
  // had lost it.
  ASSERT_NE(text.find("secret-token-value"), std::string::npos);
  for (const auto& line : capture_.Lines()) {
    EXPECT_EQ(line.message.find("secret-token-value"), std::string::npos) << line.message;
    EXPECT_EQ(line.text2.find("secret-token-value"), std::string::npos) << line.text2;
  }
}

}  // namespace
