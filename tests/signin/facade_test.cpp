// The library's public records and its facade: configuration once, refusal before it, re-init.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KavixFixture.h"
#include "LibraryLogFiles.h"
#include "signin/base/GetTolvProfileResult.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/TolvAppLib.h"
#include "signin/base/TolvCommonLib.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/NUWorkflowMgr.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRoot.h"

namespace facade_test {
// The fixed "/tmp/TOLV_ENVIRONMENT" is written and removed here: a /tmp of our own.
VELMORA_TEST_PRIVATE_TMP();

namespace {

using zorvo::tolv::APIStatusResult;
using zorvo::tolv::GetKavixAccessTokenApiResult;
using zorvo::tolv::GetTolvProfileResult;
using zorvo::tolv::TolvAppLib;
using zorvo::tolv::TolvAppLibConfig;
using zorvo::tolv::TolvStatusCode;
using zorvo::tolv::WorkflowResult;
namespace tolv = zorvo::tolv::internal;

// Builds a code in the library's own category. Comparing with it checks the category as well as
// the number.
std::error_code Code(int value) {
  return zorvo::tolv::make_error_code(static_cast<TolvStatusCode>(value));
}

// Fills in just enough for SetConfig to succeed. The secret is derived from the client id, so two
// configurations differ in both.
TolvAppLibConfig Config(const std::string& clientId, uint32_t environment = 5) {
  TolvAppLibConfig config;
  config.appId = "VelmoraInstaller1";
  config.appVersion = "2.1";
  config.clientId = clientId;
  config.clientSecret = "secret-of-" + clientId;
  config.scope = "openid";
  config.environment = environment;
  return config;
}

// Looks past the facade into the factory, to see which configuration is really in force.
std::string ConfiguredClientId() {
  auto config = tolv::TolvLibFactory::GetInstance()->GetConfig();
  return config ? config->GetClientId() : "<none>";
}

TEST(ResultRecordsTest, DefaultsAreEmptyAndNotSuccess) {
  APIStatusResult<GetKavixAccessTokenApiResult> none;
  // The value is 0 but belongs to the system category, so it is not the library's success. Testing
  // the number alone would take an untouched result for a good one.
  EXPECT_EQ(none.status.value(), 0);
  EXPECT_EQ(&none.status.category(), &std::system_category());
  EXPECT_FALSE(none.IsSuccess());
  EXPECT_EQ(none.result, nullptr);

  WorkflowResult workflow("device_token_added", "instance", "1", "MOCKED_WORKFLOW",
                          "https://127.0.0.1:1?device_token=t");
  EXPECT_EQ(workflow.GetResponse(), "https://127.0.0.1:1?device_token=t");
  EXPECT_EQ(workflow.GetExtra(), "");
  EXPECT_FALSE(workflow.GetFlag());

  GetTolvProfileResult profile(Code(404));
  EXPECT_EQ(profile.GetLeadText(), "");
  EXPECT_EQ(profile.GetProfileData().GetUserProfileDocument(), "");
  EXPECT_EQ(profile.GetStatus(), Code(404));
}

// Every row of each table, and the values just outside it.
TEST(StatusTablesTest, EachTableMapsItsStatuses) {
  struct Table {
    const char* name;
    int32_t (*map)(int32_t);
    // The position is the status: in the first table, status 2 maps to 238.
    std::vector<int32_t> codes;  // for statuses 0, 1, 2, ...
    int32_t outside;
    std::vector<int32_t> outsideStatuses;
  };
  // The first outside status is the one right after the last row: the K table has 42 entries, for
  // 0 to 41, so 42 must give 503. P read and P save differ only at status 6, with 218 and 242.
  // Some rows hold the same code as the outside value, so that code alone does not tell an unknown
  // status from a listed one.
  const Table tables[] = {
      {"K", tolv::TolvCommonLib::MapKavixStatus,
       {0,   5,   238, 301, 105, 501, 101, 102, 106, 103, 108, 104, 501, 501,
        239, 240, 241, 242, 317, 302, 303, 304, 305, 306, 307, 503, 308, 309,
        311, 312, 313, 314, 315, 316, 318, 319, 320, 321, 323, 322, 324, 326},
       503, {42, -1, 1000}},
      {"W", tolv::TolvCommonLib::MapWorkflowStatus,
       {0,   229, 104, 103, 230, 231, 232, 233, 234, 235, 501, 501, 501, 501, 236,
        503, 236, 503, 503, 503, 301, 302, 308, 306, 303, 304, 503, 102, 503, 501},
       503, {30, -1}},
      {"P read", tolv::TolvCommonLib::MapPrincipalReadStatus,
       {0, 240, 239, 237, 238, 238, 218, 102, 5, 106, 104, 103}, 501, {12, -1}},
      {"P save", tolv::TolvCommonLib::MapPrincipalSaveStatus,
       {0, 240, 239, 237, 238, 238, 242, 102, 5, 106, 104, 103}, 501, {12, -1}},
      {"S save", tolv::TolvCommonLib::MapStorageSaveStatus,
       {0, 503, 245, 246, 503, 5, 243, 244, 242, 238}, 503, {10, -1}},
      {"S read", tolv::TolvCommonLib::MapStorageReadStatus,
       {0, 503, 503, 503, 503, 503, 503, 503, 242, 238}, 503, {10, -1}},
  };
  for (const Table& table : tables) {
    for (size_t status = 0; status < table.codes.size(); ++status)
      EXPECT_EQ(table.map(static_cast<int32_t>(status)), table.codes[status])
          << table.name << " " << status;
    for (int32_t status : table.outsideStatuses)
      EXPECT_EQ(table.map(status), table.outside) << table.name << " " << status;
  }
  EXPECT_EQ(tolv::SecureStorageStatusToString(8), "SecureStorageStatus:8");
}

// A fresh process has no library to tear down; a configured one has, and is then refused again.
TEST(FacadeInitDeathTest, InitReportsTearDownAndUnconfigures) {
  // In this style the child process starts the test binary anew, so the library has not been set
  // up there by earlier tests. The first Init can only report that nothing was torn down in such a
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code names the first step that failed: 1 the first Init, 2 the configuration, 3 the
  // second Init, 4 the refusal afterwards. Later steps are skipped once code is set. The temporary
  // folder is removed by hand because _exit runs no destructors or exit handlers.
  EXPECT_EXIT(
      {
        int code = 0;
        if (TolvAppLib::Init()) code = 1;
        if (code == 0 && TolvAppLib::GetInstance()->SetConfig(Config("client-a")).status !=
                             Code(0))
          code = 2;
        if (code == 0 && !TolvAppLib::Init()) code = 3;
        if (code == 0 && TolvAppLib::GetInstance()->KavixAccessToken(false, false).status !=
                             Code(2))
          code = 4;
        velmora_test::RemoveTree(velmora_test::TempRoot());
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each test begins with an unconfigured library and a new log file, and ends by tearing down what
// it configured. The configuration belongs to the process, so one left behind would make the next
// SetConfig answer 3.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TolvAppLib::Init();
    library_log_test::RemoveStartingWith("TOLVClient_FacadeTest");
    std::lock_guard<std::mutex> lock(tolv::LibraryLogMutex());
    ASSERT_NE(tolv::TolvLibFactory::GetLogger("Test", "FacadeTest", ""), nullptr);
  }
  void TearDown() override {
    TolvAppLib::Init();
    // Drops builders a test may have set, so they don't reach later tests.
    tolv::TolvLibFactory::SetComponentBuilders(nullptr);
  }
  static std::string LogText() {
    return library_log_test::Read(library_log_test::LogFolder() + "/TOLVClient_FacadeTest.log");
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++count;
    return count;
  }
};

TEST_F(FacadeTest, GuardedOperationsAnswerNotConfiguredWithOneErrorLine) {
  auto lib = TolvAppLib::GetInstance();
  // Status 2 must come with no result object, so callers have to check the status before using the
  // result.
  auto token = lib->KavixAccessToken(false, false);
  EXPECT_EQ(token.status, Code(2));
  EXPECT_EQ(token.result, nullptr);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "KavixAccessToken Status: Not Configured"), 1u) << log;
  EXPECT_NE(log.find("ErrorID=2 Description=\"KavixAccessToken Status: Not Configured\""),
            std::string::npos)
      << log;

  EXPECT_EQ(lib->KavixCachedAccessToken(), std::make_pair(Code(2), std::string()));
  // The calls here carry empty or made-up arguments and still answer 2: the check for a
  // configuration comes before any check of the arguments.
  EXPECT_EQ(lib->KavixContinueToken("at", "client", "", "", "", false).status, Code(2));
  EXPECT_EQ(lib->GetPrincipal().result, nullptr);
  EXPECT_EQ(lib->ProcessAuthorizationResult(WorkflowResult("", "", "", "", "")).status,
            Code(2));
  // The runtime configuration alone configures nothing.
  EXPECT_EQ(lib->SetAppRuntimeConfig({"en_US", "Installer", "2.1"}), Code(0));
  EXPECT_EQ(lib->GetPrincipal().status, Code(2));
}

// The first SetConfig wins until the next Init; a second one changes nothing and says so with 3.
// The last call passes an empty first argument and gets 5 rather than 2, which shows that it got
// past the configuration check through a newly fetched instance.
TEST_F(FacadeTest, FirstConfigurationStays) {
  auto lib = TolvAppLib::GetInstance();
  auto first = lib->SetConfig(Config("client-a"));
  EXPECT_EQ(first.status, Code(0));
  ASSERT_NE(first.result, nullptr);
  EXPECT_EQ(first.result->ingestMode, 0);
  auto second = lib->SetConfig(Config("client-b"));
  EXPECT_EQ(second.status, Code(3));
  // Refused, yet a result object is returned, unlike the guarded operations. A caller must go by
  // the status and not by the pointer.
  EXPECT_NE(second.result, nullptr);
  EXPECT_EQ(ConfiguredClientId(), "client-a");
  EXPECT_EQ(tolv::TolvLibFactory::GetLibraryState(), "INIT_STATE");
  // The configuration survives GetInstance, not Init.
  EXPECT_EQ(TolvAppLib::GetInstance()->KavixContinueToken("", "x", "", "", "", false).status,
            Code(5));
}

TEST_F(FacadeTest, TwoThreadsConfiguringAtOnceOneWins) {
  // Repeated because a single round may happen to run the threads one after the other. Each round
  // needs its own Init, or both threads would get 3 from the second round on.
  for (int round = 0; round < 20; ++round) {
    TolvAppLib::Init();
    // Holds both threads until the two have arrived, so their SetConfig calls start as close
    // together as possible.
    kavix_test::StartLine line(2);
    // Each thread writes only its own element and the test reads them after the joins, so no lock
    // is needed.
    std::error_code statuses[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value, since the loop changes i while the thread may still be
      // running.
      threads.emplace_back([&, i] {
        line.ArriveAndWait();
        statuses[i] =
            TolvAppLib::GetInstance()->SetConfig(Config(i == 0 ? "client-a" : "client-b")).status;
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE((statuses[0] == Code(0) && statuses[1] == Code(3)) ||
                (statuses[0] == Code(3) && statuses[1] == Code(0)))
        << statuses[0].value() << " " << statuses[1].value();
    // The configuration in force must be that of the thread that was told 0; a winner with the
    // other's settings would pass the status check above.
    EXPECT_EQ(ConfiguredClientId(), statuses[0] == Code(0) ? "client-a" : "client-b");
  }
}

// Without builders of its own, the process gets the library's real components.
TEST_F(FacadeTest, FacadeReachesTheLibrarysComponents) {
  tolv::TolvLibFactory::SetComponentBuilders(nullptr);
  auto lib = TolvAppLib::GetInstance();
  ASSERT_EQ(lib->SetConfig(Config("client-a")).status, Code(0));
  auto factory = tolv::TolvLibFactory::GetInstance();
  EXPECT_NE(factory->CreateKavixConnector("", "", ""), nullptr);
  EXPECT_NE(factory->CreateUserPrincipalManager(), nullptr);
  EXPECT_NE(factory->CreateStorageManager(1), nullptr);
  EXPECT_NE(factory->GetTolvuCommands(), nullptr);
  EXPECT_NE(factory->GetInMemoryStorage(), nullptr);
  EXPECT_NE(factory->CreateQarnWebAPIConnector(), nullptr);
  // Compares addresses: the facade must hand out the factory's own storage, not a second one whose
  // contents could differ.
  EXPECT_EQ(&TolvAppLib::GetInMemoryStorage(), factory->GetInMemoryStorage());
}

TEST_F(FacadeTest, DiscoveringNothingConfiguresProduction) {
  // Environment 6 asks the library to discover the environment. The variable is cleared so that a
  // value from the machine running the test can't decide the outcome, which is expected to be 5.
  unsetenv("TOLV_ENVIRONMENT");
  EXPECT_EQ(TolvAppLib::GetInstance()->SetConfig(Config("client-a", 6)).status, Code(0));
  auto config = tolv::TolvLibFactory::GetInstance()->GetConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetEnvironment(), 5);
  EXPECT_NE(LogText().find("SetConfig: Discovering environment"), std::string::npos);
}

// The configured run mode reaches the workflow service as the library's runtime mode.
TEST_F(FacadeTest, RunModeIsTheRuntimeModeOfTheWorkflowBodies) {
  tolv::TolvLibFactory::SetComponentBuilders(nullptr);
  // The last value is the largest a uint32_t can hold. If it passed through a signed 32-bit
  // integer on its way, it would come out as -1.
  const std::pair<uint32_t, const char*> modes[] = {
      {0, "0"}, {1, "1"}, {2, "2"}, {4294967295u, "4294967295"}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.second);
    // Without tearing down first, the second mode would be refused with 3 and the body would still
    // carry the first one.
    TolvAppLib::Init();
    TolvAppLibConfig config = Config("client-a");
    config.runMode = mode.first;
    ASSERT_EQ(TolvAppLib::GetInstance()->SetConfig(config).status, Code(0));
    std::unique_ptr<tolv::INUWorkflowContext> context =
        tolv::TolvLibFactory::GetInstance()->CreateWorkflowContext();
    // The details are read from the concrete class, so the cast also checks which context the
    // factory made. The pointer is borrowed from context and is valid only as long as that lives.
    auto* workflow = dynamic_cast<tolv::NUWorkflowContext*>(context.get());
    ASSERT_NE(workflow, nullptr);
    std::string body;
    ASSERT_TRUE(
        tolv::WorkflowRequestBody(workflow->AppDetails(), workflow->DeviceDetails(), 1, "", "")
            .Serialize(body));
    const Json::Value sent = kavix_test::ParseJson(body);
    // The mode travels as text, not as a number, which is why it is compared with the string from
    // the table.
    EXPECT_EQ(sent["appDetails"]["tolvLibRuntimeMode"].asString(), mode.second) << body;
  }
}

TEST_F(FacadeTest, StatusLinesNameOnlyTheLibrarysSuccessAsSuccess) {
  // Both calls pass the value 0. Only the first is in the library's category and is logged as
  // Success; the second is logged with ErrorID=0, so the choice rests on the whole code and not on
  // its number.
  tolv::TolvCommonLib::LogApiStatus("Probe", "FirstCall", Code(0));
  tolv::TolvCommonLib::LogApiStatus("Probe", "SecondCall",
                                    std::error_code(0, std::system_category()));
  const std::string log = LogText();
  EXPECT_NE(log.find("Component=tolv-lib_Probe Description=\"FirstCall Status: Success\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Component=tolv-lib_Probe ErrorID=0 Description=\"SecondCall Status: "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace facade_test
