// The library's working configuration, environment discovery, service endpoints and the time
// and status-text helpers.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include "platform/StdRegex.h"

#include "platform/Folders.h"
#include "platform/Settings.h"
#include "signin/base/TolvLibConfig.h"
#include "signin/base/TolvTimeUtils.h"
#include "signin/base/ZorvoEndpointConfig.h"
#include "tests/support/TestRoot.h"

namespace tolv = zorvo::tolv::internal;

// The fixed "/tmp/TOLV_ENVIRONMENT" is written and removed here: a /tmp of our own.
VELMORA_TEST_PRIVATE_TMP();

namespace {

// Installs settings with the given `services` for the life of the object.
class ScopedServices {
 public:
  // The given map replaces the whole services map and is not merged into it, so a key left out
  // here is absent while the object lives, even if the earlier settings had it. Other settings
  // keep their values, because `changed` starts as a copy of `saved_`.
  explicit ScopedServices(const std::map<std::string, std::string>& services)
      : saved_(platform::GetSettings()) {
    platform::Settings changed = saved_;
    changed.services = services;
    platform::InstallSettings(changed);
  }
  // Runs on every way out of the test's scope, including the early return of a failed ASSERT, so
  // changed services do not leak into later tests.
  ~ScopedServices() { platform::InstallSettings(saved_); }

 private:
  platform::Settings saved_;
};

std::unique_ptr<tolv::TolvLibConfig> MakeConfig(const std::string& id, const std::string& secret,
                                                const std::string& scope, int environment,
                                                const std::string& osVersion = "10.15.7") {
  // No endpoint configuration is handed over. UserAgentHostsAndRedirect then expects the hosts
  // that a ZorvoEndpointConfig of the same environment number gives.
  std::unique_ptr<tolv::ZorvoEndpointConfig> none;
  return std::unique_ptr<tolv::TolvLibConfig>(
      new tolv::TolvLibConfig(id, secret, scope, "VelmoraInstaller1", "2.1", "", "1.29.0.5",
                              "MAC", osVersion, environment, none));
}

}  // namespace

// The identity values count as a set. With "given-id", an empty secret and "given-scope", the id
// and the scope fall back to the defaults as well, so a caller's id is not paired with a default
// secret.
TEST(LibraryConfigTest, AnyMissingIdentityValueReplacesAllThree) {
  const platform::IdentityClientSettings defaults;
  struct Case {
    std::string id, secret, scope;
    bool replaced;
  } cases[] = {{"given-id", "", "given-scope", true},
               {"", "given-secret", "given-scope", true},
               {"given-id", "given-secret", "", true},
               {"given-id", "given-secret", "given-scope", false}};
  for (int environment : {1, 2, 5}) {
    for (const Case& c : cases) {
      auto config = MakeConfig(c.id, c.secret, c.scope, environment);
      EXPECT_EQ(config->GetClientId(), c.replaced ? defaults.clientId : c.id);
      EXPECT_EQ(config->GetClientSecret(), c.replaced ? defaults.clientSecret : c.secret);
      EXPECT_EQ(config->GetScope(), c.replaced ? defaults.scope : c.scope);
    }
  }
  // regex_match must fit the whole string, so an upper-case digit or a stray blank at either end
  // of the default secret fails as well.
  EXPECT_TRUE(std::regex_match(defaults.clientSecret,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                          "[0-9a-f]{12}")));
  // Defaults for an environment the tables do not know are an error, not a guess.
  EXPECT_THROW(MakeConfig("", "", "", 6), std::out_of_range);
  // The same environment number is accepted once the identity set is complete, because no default
  // has to be looked up for it.
  EXPECT_NO_THROW(MakeConfig("a", "b", "c", 6));
}

TEST(LibraryConfigTest, UserAgentHostsAndRedirect) {
  auto config = MakeConfig("", "", "", 2, "11.2.0");
  // The time in the brackets changes with each run, so only its shape is checked: three digits of
  // milliseconds and a signed four-digit offset, as in 2024-01-31T09:05:07.123+0530.
  EXPECT_TRUE(std::regex_match(
      config->GetUserAgent(),
      std::regex(R"(TOLV Client/1\.29\.0\.5 \(MAC/11\.2\.0\) )"
                 R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\])")))
      << config->GetUserAgent();
  tolv::ZorvoEndpointConfig stage(2);
  EXPECT_EQ(config->GetKavixHost(), stage.GetKavixHost());
  EXPECT_EQ(config->GetWorkflowServiceHost(), stage.GetWorkflowServiceHost());
  EXPECT_EQ(config->GetIngestHost(), stage.GetIngestHost());
  EXPECT_EQ(config->GetRedirectUrl(), "https://signin-redirect.velmora-services.invalid");
  // Declared after the first redirect check on purpose: from here to the end of the test the
  // intercept address is installed, and a configuration made now must return it in place of the
  // fixed address.
  ScopedServices services(
      std::map<std::string, std::string>{{"signinIntercept", "https://127.0.0.1:4443"}});
  EXPECT_EQ(MakeConfig("", "", "", 5)->GetRedirectUrl(), "https://127.0.0.1:4443");
}

TEST(LibraryConfigTest, ConfiguredEnvironmentsAndNames) {
  // Each pair is the configured number and the environment served for it. 3 is served as 1 and 4
  // as 2, while numbers outside the range, such as 0 and 7, end at 5.
  const std::pair<int, int> served[] = {{1, 1}, {2, 2}, {3, 1}, {4, 2}, {5, 5}, {0, 5}, {7, 5}};
  for (const auto& entry : served)
    EXPECT_EQ(tolv::MapConfiguredEnvironment(entry.first), entry.second) << entry.first;
  // Names are matched with their case: "DEV" gives 1, but "dev" is unknown and gives 5, as the
  // empty name does. DiscoverEnvironment is more lenient, since the cases further down expect "
  // stg " in a file to give 2.
  const std::pair<const char*, int> names[] = {{"DEV", 1},  {"QA", 1},  {"STAGE", 2},
                                               {"STG", 2},  {"PPD", 2}, {"PROD", 5},
                                               {"PRD", 5},  {"PRODUCTION", 5}, {"dev", 5},
                                               {"", 5}};
  for (const auto& entry : names)
    EXPECT_EQ(tolv::EnvironmentFromName(entry.first), entry.second) << entry.first;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  const std::string tmpFile_ = "/tmp/TOLV_ENVIRONMENT";
  std::string machineFile_;

  void SetUp() override {
    const std::string folder = platform::RootPath("/Library/Application Support/Zorvo");
    // The quotes are needed because the folder name contains a space. A failed ASSERT in SetUp
    // also keeps the test body from running without its folder.
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    machineFile_ = folder + "/TOLV_ENVIRONMENT";
    // Clearing before the test matters as much as after it: a file left by an aborted run, or a
    // variable inherited from the shell, would otherwise be found as a source.
    Clear();
  }
  void TearDown() override { Clear(); }
  void Clear() {
    // The results of unlink are ignored because a missing file is already the wanted state.
    unlink(tmpFile_.c_str());
    unlink(machineFile_.c_str());
    unsetenv("TOLV_ENVIRONMENT");
  }
  static void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before its mode changes and before anything reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Sets the exact mode whatever the umask is. With a umask of 022, creation alone could not
    // give the group-writable 0664 that one case needs.
    chmod(path.c_str(), mode);
  }
};

TEST_F(DiscoveryTest, SourcesInOrderAndUntrustedOnesIgnored) {
  struct Case {
    const char* tmp;      // null: no file
    const char* machine;  // null: no file
    bool found;
    int environment;
  } cases[] = {
      {" stg ", nullptr, true, 2},
      {"qa\n", "prod", true, 1},
      {"foo", "qa", true, 5},            // the first non-blank value ends the search
      {"   \nqa", "stage", true, 2},     // blank goes on to the next source
      {"STAGE\r\n", nullptr, true, 5},   // only spaces are trimmed
      {nullptr, " ppd", true, 2},
      {"", "", false, -1},
      {nullptr, nullptr, false, -1},
  };
  for (const Case& c : cases) {
    // A null entry means that the file does not exist, so what the previous row wrote has to go
    // first.
    Clear();
    if (c.tmp) Write(tmpFile_, c.tmp);
    if (c.machine) Write(machineFile_, c.machine);
    // Starts from a value that no source yields, so the rows with nothing found also check that
    // the output argument is left untouched.
    int environment = -1;
    EXPECT_EQ(tolv::DiscoverEnvironment(environment), c.found) << (c.tmp ? c.tmp : "-");
    EXPECT_EQ(environment, c.environment) << (c.tmp ? c.tmp : "-");
  }

  // Untrusted files, and the variable in a root process, count as absent.
  Clear();
  // The machine file names a different environment from the one in /tmp, so a result of 1 shows
  // that the /tmp file was passed over and the search went on; 2 would mean it was used.
  Write(machineFile_, "dev");
  Write(tmpFile_, "stage", 0664);  // group-writable
  int environment = -1;
  ASSERT_TRUE(tolv::DiscoverEnvironment(environment));
  EXPECT_EQ(environment, 1);

  // Giving a file to another user needs root, and the rule for the variable depends on the
  // effective user, so each kind of process checks its own half.
  if (geteuid() == 0) {
    struct passwd* intruder = getpwnam("velmora-intruder");
    if (intruder != nullptr) {
      // Rewriting also puts the mode back to 0644, which leaves the owner as the one thing wrong
      // with this file. The machine file still says "dev", hence the 1 expected below.
      Write(tmpFile_, "stage");
      ASSERT_EQ(chown(tmpFile_.c_str(), intruder->pw_uid, intruder->pw_gid), 0);
      environment = -1;
      ASSERT_TRUE(tolv::DiscoverEnvironment(environment));
      EXPECT_EQ(environment, 1);
    }
    // A root process does not take its environment from a variable anyone could set.
    Clear();
    setenv("TOLV_ENVIRONMENT", "stage", 1);
    environment = -1;
    EXPECT_FALSE(tolv::DiscoverEnvironment(environment));
  } else {
    Clear();
    // A variable of blanks does not end the search, so the file in /tmp is still reached and gives
    // 2.
    setenv("TOLV_ENVIRONMENT", "  ", 1);
    Write(tmpFile_, "stage");
    environment = -1;
    ASSERT_TRUE(tolv::DiscoverEnvironment(environment));
    EXPECT_EQ(environment, 2);
  }
}

TEST(EndpointConfigTest, HostsByEnvironmentAndPaths) {
  tolv::ZorvoEndpointConfig dev(1), stage(2), production(5), byDefault;
  // Environments 1 and 2 share the identity and ingest hosts but have their own workflow and log
  // upload hosts, so the two cannot be merged into one entry.
  EXPECT_EQ(dev.GetKavixHost(), stage.GetKavixHost());
  EXPECT_EQ(dev.GetIngestHost(), stage.GetIngestHost());
  EXPECT_NE(dev.GetWorkflowServiceHost(), stage.GetWorkflowServiceHost());
  EXPECT_NE(dev.GetLogUploadHost(), stage.GetLogUploadHost());
  EXPECT_NE(stage.GetKavixHost(), production.GetKavixHost());
  EXPECT_EQ(byDefault.GetKavixHost(), production.GetKavixHost());
  EXPECT_EQ(byDefault.GetIngestHost(), production.GetIngestHost());
  for (const auto* config : {&dev, &stage, &production}) {
    // 7 is the length of "/ingest". For an empty host the subtraction wraps to a huge position and
    // substr throws, so a missing host fails the test too.
    EXPECT_EQ(config->GetIngestHost().substr(config->GetIngestHost().size() - 7), "/ingest");
    const std::string url = config->GetKavixHost() + config->GetKavixTokenPath();
    // Host and path are joined without a separator. A host ending in a slash would give "//kavix"
    // and miss the pattern, as `[^/]+` must be followed by exactly one slash.
    EXPECT_TRUE(std::regex_match(url, std::regex(R"(https://[^/]+/kavix/token/v1)"))) << url;
  }
  for (int environment : {0, 3, 4, 6}) {
    tolv::ZorvoEndpointConfig none(environment);
    // The joined text is empty just when each of the four hosts is empty, so one comparison covers
    // them. An unknown environment is accepted here, unlike in the library configuration, where
    // looking up defaults for it throws.
    EXPECT_EQ(none.GetWorkflowServiceHost() + none.GetLogUploadHost() + none.GetKavixHost() +
                  none.GetIngestHost(),
              "");
    const std::pair<std::string, const char*> paths[] = {
        {none.GetLogUploadPath(), "/durel/v1"},
        {none.GetPostAuthWorkflowPath(), "/v1/workflow/post_auth"},
        {none.GetManageAccountWorkflowPath(), "/v1/workflow/manage_account"},
        {none.GetAlternateUserWorkflowPath(), "/v1/workflow/auth/alternate_user"},
        {none.GetErrorNotificationWorkflowPath(), "/v1/workflow/error_notification"},
        {none.GetAdhocWorkflowPath(), "/workflow/adhoc/v1"},
        {none.GetKavixTokenPath(), "/kavix/token/v1"},
        {none.GetKavixProfilePath(), "/kavix/profile/v1"},
        {none.GetKavixInvalidateTokenPath(), "/kavix/invalidate_token/v1"},
        {none.GetKavixJumpTokenPath(), "/kavix/jumptoken/v1"},
        {none.GetKavixAuthorizePath(), "/kavix/authorize/v1"},
        {none.GetKavixLogoutPath(), "/kavix/logout/v1"}};
    for (const auto& path : paths) EXPECT_EQ(path.first, path.second);
  }
}

TEST(EndpointConfigTest, ServicesSettingOverridesEveryEnvironment) {
  ScopedServices services(std::map<std::string, std::string>{{"identity", "http://127.0.0.1:8001"},
                           {"workflowHost", "http://127.0.0.1:8002"},
                           {"logUploadHost", "http://127.0.0.1:8003"},
                           {"ingestAddress", "http://127.0.0.1:8004/ingest"}});
  for (int environment : {1, 2, 5}) {
    tolv::ZorvoEndpointConfig config(environment);
    EXPECT_EQ(config.GetKavixHost(), "http://127.0.0.1:8001");
    EXPECT_EQ(config.GetWorkflowServiceHost(), "http://127.0.0.1:8002");
    EXPECT_EQ(config.GetLogUploadHost(), "http://127.0.0.1:8003");
    EXPECT_EQ(config.GetIngestHost(), "http://127.0.0.1:8004/ingest");
  }
  // The override replaces hosts of the environments that have them. It does not give a host to
  // environment 3, even while "identity" is set.
  EXPECT_EQ(tolv::ZorvoEndpointConfig(3).GetKavixHost(), "");
}

TEST(TimeHelpersTest, IsoTimestampCarriesTheZoneOffset) {
  const char* saved = getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  // Afterwards `saved` serves just to tell whether the variable was set at all.
  const std::string savedZone = saved ? saved : "";
  // POSIX zone strings count the offset westwards: "IST-5:30" lies east of UTC and prints +0530,
  // and "PST8" lies west and prints -0800. Neither has a daylight saving rule, so the result is
  // the same all year.
  const std::pair<const char*, const char*> zones[] = {{"IST-5:30", "+0530"}, {"PST8", "-0800"}};
  for (const auto& zone : zones) {
    setenv("TZ", zone.first, 1);
    tzset();
    const std::string text = tolv::FormatIsoTimestamp();
    // The added backslash escapes the sign of the offset. Without it, the plus of "+0530" would be
    // read as a repetition of the digits before it.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})" + std::string("\\") +
                         zone.second)))
        << text;
  }
  // An unset variable and an empty one can mean different zones, so the variable is removed if it
  // was not there before. The tzset that follows makes the C library take up the restored zone.
  if (saved) setenv("TZ", savedZone.c_str(), 1); else unsetenv("TZ");
  tzset();
  const uint64_t now = tolv::CurrentTimeMillis();
  // The clock is read twice, so the two values may fall in different seconds; the margin of 2
  // absorbs that.
  EXPECT_NEAR(static_cast<double>(now / 1000), static_cast<double>(time(nullptr)), 2.0);
}

TEST(TimeHelpersTest, StatusMappingAndTexts) {
  // Each pair is the connector status and the library status. 214 is the result for -1, 40 and 42
  // and also for several numbers within the range, and the last two rows cross over: 38 gives 323
  // and 39 gives 322.
  const std::pair<int, int> rows[] = {
      {0, 0},    {-1, 214}, {40, 214}, {42, 214}, {1, 214},  {3, 220},  {6, 214},  {7, 102},
      {8, 106},  {9, 103},  {17, 214}, {18, 317}, {19, 302}, {24, 307}, {25, 214}, {26, 308},
      {27, 309}, {28, 311}, {33, 316}, {34, 318}, {36, 320}, {37, 321}, {38, 323}, {39, 322}};
  for (const auto& row : rows)
    EXPECT_EQ(tolv::MapKavixStatusToTolvStatus(row.first), row.second) << row.first;
  EXPECT_EQ(tolv::KavixConnectorStatusToString(18), "KAVIXConnectorStatus:18");
  EXPECT_EQ(tolv::TolvStatusCodeToString(-5), "TolvStatusCode:-5");
  EXPECT_EQ(tolv::MillisToSecondsString(999), "0");
  // The division drops the fraction towards zero, so -999 gives "0" and neither "-1" nor "-0".
  EXPECT_EQ(tolv::MillisToSecondsString(-999), "0");
  EXPECT_EQ(tolv::MillisToSecondsString(1000), "1");
  // The result has 703 characters, 700 from the argument and three around it, which shows that
  // long text is not cut to a small buffer.
  const std::string longText(700, 'x');
  EXPECT_EQ(tolv::FormatString("<%s>%d", longText.c_str(), 7), "<" + longText + ">7");
}
