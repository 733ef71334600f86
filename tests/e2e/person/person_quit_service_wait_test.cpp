// A close of the window while the installer waits on a service that takes the request and never
// answers: the quit confirmation comes at once, not after the service's time limit, and "Yes"
// ends the installer. Where the service answers the request asked again, "No" goes on along the
// road as if there had been no close: the request the close cut runs again.
#include "PersonFixture.h"

namespace velmora_test {
namespace {

struct ServiceWaitRow {
  const char* name;
  const char* silentPath;     // the stand-in's routes that never answer
  // What shows that the installer waits: a request the stand-in received, else a log line.
  const char* request;
  const char* logLine;
  bool catalogueAtTheStandIn;
  // Only the first request goes unanswered: "No", and the road goes on to the privacy notice
  // (root's road: the sign-in starts at once), where the window is closed again and "Yes" ends.
  bool goOn;
  // With goOn, a log line of the cut step's own that shows it ran again; empty: none needed.
  const char* ranAgain;
};

void PrintTo(const ServiceWaitRow& row, std::ostream* out) { *out << row.name; }

const ServiceWaitRow kRows[] = {
    // Every service silent: the first wait is the sign-in layer's profile.
    {"EveryServiceSilent", "/*", "", "Inside waitForAPIEvent for API InitializeProfile", false,
     false, ""},
    // The sign-in layer answers; the product catalogue does not.
    {"CatalogueSilent", "/products", "GET /products", "", true, false, ""},
    // The start-up's report of the sign-in state waits on the workflow service. The sign-in page
    // asks that service again anyway: the start-up's own line shows its wait ran again.
    {"StartUpProfileSilent", "/v1/workflow/error_notification",
     "POST /v1/workflow/error_notification", "", false, true, "TOLV Initialized"},
    // The store of the page's device token waits on the library's token exchange.
    {"DeviceTokenSilent", "/kavix/token/v1", "POST /kavix/token/v1", "", false, true,
     "Inside _storeDeviceToken wait signaled"},
    // The signed-in profile waits on the organizations.
    {"OrganizationsSilent", "/kavix/organizations/v2", "GET /kavix/organizations/v2", "", false,
     true, ""},
};

class PersonQuitDuringServiceWaitTest : public PersonFixture,
                                        public ::testing::TestWithParam<ServiceWaitRow> {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }
};

TEST_P(PersonQuitDuringServiceWaitTest, CloseIsAnsweredAtOnceAndYesEnds) {
  const ServiceWaitRow& row = GetParam();
  BundleOptions options;
  options.signIn = true;
  options.asRoot = row.goOn;
  if (row.catalogueAtTheStandIn) {
    // A product of its own, not one of the suite's: its catalogue is fetched. An empty address in config.xml counts as absent: the settings' service is asked.
    options.sapCode = "PHSP";
    options.configValues = {{"productServiceUrl", ""}};
    options.standInServices = {{"product", "/products?channel=vlm"}};
  }
  ASSERT_NO_FATAL_FAILURE(MakeBundle(options));
  Json::Value silent;
  silent["path"] = row.silentPath;
  if (row.goOn) {
    Json::Value hold, answer;
    hold["drop"] = "silent";
    answer["builtin"] = true;
    silent["replies"].append(hold);
    silent["replies"].append(answer);
  } else {
    silent["drop"] = "silent";
  }
  Json::Value routes(Json::arrayValue);
  routes.append(silent);
  std::string error;
  ASSERT_TRUE(signIn_->AddRoutes(routes, &error)) << error;

  ASSERT_NO_FATAL_FAILURE(Start("en_US"));
  if (*row.request != '\0') {
    std::vector<std::string> asked;
    ASSERT_TRUE(WaitUntil([&] {
      asked = AskedOfTheServices();
      return std::find(asked.begin(), asked.end(), row.request) != asked.end();
    }, 30000, 100)) << row.request << " never reached the service: " << ::testing::PrintToString(asked)
               << "\n" << Log();
  } else {
    ASSERT_TRUE(AwaitLog({row.logLine}, 1, 30000)) << Log();
  }

  ASSERT_NO_FATAL_FAILURE(CloseWindow());
  const long long closed = NowMs();
  std::optional<PageState> state;
  WaitUntil([&] { return (state = State()) && state->dialog == "quitConfirmation"; }, 10000, 100);
  ASSERT_TRUE(state && state->dialog == "quitConfirmation")
      << "no quit confirmation within 10 s of the close; the page shows "
      << (state ? state->screen + "/" + state->dialog : driver_.lastError()) << "\n" << Log();
  std::printf("[ person ] %s: the quit confirmation showed %lld ms after the close\n", row.name,
              NowMs() - closed);
  ASSERT_NO_FATAL_FAILURE(AwaitFrames());
  Look("quit-confirmation");

  if (row.goOn) {
    ASSERT_NO_FATAL_FAILURE(Click("#quit-no"));
    ASSERT_NO_FATAL_FAILURE(Await({"privacy", ""}));
    Look("privacy-notice-after-no");
    const std::vector<std::string> asked = AskedOfTheServices();
    ExpectSignInThroughThePage(asked);
    EXPECT_GE(std::count(asked.begin(), asked.end(), row.request), 2)
        << "the cut request was not asked again: " << ::testing::PrintToString(asked);
    if (*row.ranAgain != '\0') {
      EXPECT_FALSE(LogLines({row.ranAgain}).empty()) << Log();
    }
    ASSERT_NO_FATAL_FAILURE(CloseWindow());
    ASSERT_TRUE(WaitUntil([&] { return (state = State()) && state->dialog == "quitConfirmation"; },
                          10000, 100))
        << "no quit confirmation within 10 s of the second close\n" << Log();
    ASSERT_NO_FATAL_FAILURE(AwaitFrames());
  }
  ASSERT_NO_FATAL_FAILURE(Click("#quit-yes"));
  const long long answered = NowMs();
  // At most the analytics services' drain, which the silent services use up.
  EXPECT_TRUE(Reaped(25000)) << "the installer still runs 25 s after \"Yes\"\n" << Log();
  ASSERT_NO_FATAL_FAILURE(AwaitEnd("quit", 0));
  std::printf("[ person ] %s: the installer ended %lld ms after \"Yes\"\n", row.name,
              NowMs() - answered);
  ExpectNoPageErrors();
}

INSTANTIATE_TEST_SUITE_P(Waits, PersonQuitDuringServiceWaitTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ServiceWaitRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmora_test
