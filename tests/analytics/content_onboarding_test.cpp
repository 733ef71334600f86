#include <thread>

#include "ContentFixture.h"
#include "OnboardingCarouselManagerImpl.h"
#include "OnboardingEventSenderImpl.h"

namespace content_test {
namespace {

constexpr char kOnboardingPath[] = "/qcs/v3/users/me/surfaces/vldi/contents/onboarding/context/PRDX";

class OnboardingTest : public ContentTest {
 protected:
  // Polls, because the state changes on the thread that handles the reply. A false result means
  // the time ran out, so callers put it in an assertion.
  bool WaitForState(OnboardingCarouselManagerImpl& manager, int32_t state) {
    return velmora_test::WaitUntil([&] { return manager.state() == state; }, 20000);
  }
};

TEST_F(OnboardingTest, TwoRequestsBeforeTheReplyShowTwoSpinnersAndLoadOnce) {
  // The delay keeps the reply away until the three calls below are done, so both page requests
  // find nothing to show yet and each gets a spinner.
  StartService(std::string("[{\"path\": \"") + kOnboardingPath +
               "\", \"delayMs\": 300, \"body\": \"{\\\"cards\\\":[1]}\"}]");
  OnboardingCarouselManagerImpl manager(Source());
  manager.showOnboarding();
  manager.showOnboarding();
  // The first page request has already started the fetch. This explicit start must not send a
  // second one, which the record count of 1 at the end checks.
  manager.startOnboardingWorkflow();
  ASSERT_TRUE(WaitForState(manager, kOnboardingShown));
  ASSERT_TRUE(WaitForEvents(1));
  // Once the carousel is shown, a further request adds nothing: there are still two spinners and
  // three messages in all.
  manager.showOnboarding();

  EXPECT_EQ(run_->count("showOnboardingSpinner"), 2u);
  const auto messages = run_->messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.back().first, "loadOnboarding");
  // The reply body is nested under data as JSON, while the error flag is the string "false" and
  // not a boolean. The trailing newline belongs to the expected text.
  EXPECT_EQ(messages.back().second, "{\"data\":{\"cards\":[1]},\"error\":\"false\"}\n");
  EXPECT_EQ(standIn_.RecordsOf(kOnboardingPath).size(), 1u);
  EXPECT_TRUE(Events()[0].params.empty());
}

// One scripted reply and its outcome; state is the one reached before the page asks for the
// carousel.
struct ReplyCase {
  const char* name;
  int status;
  const char* body;
  int32_t state;
  const char* subCode;  // "" for the success event
  const char* description;
};

class OnboardingReplyTest : public OnboardingTest,
                            public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(OnboardingReplyTest, ReplyDecidesStateEnvelopeAndEvent) {
  const ReplyCase& c = GetParam();
  // The routes are built as JSON values so that the quotes inside a body such as {"cards":[]} are
  // escaped correctly.
  Json::Value routes(Json::arrayValue);
  Json::Value route;
  route["path"] = kOnboardingPath;
  route["status"] = c.status;
  route["body"] = c.body;
  routes.append(route);
  StartService(routes.toStyledString());
  OnboardingCarouselManagerImpl manager(Source());
  manager.startOnboardingWorkflow();
  ASSERT_TRUE(WaitForEvents(1));
  // The event and the state are waited for separately, so the test does not depend on which of
  // them the worker sets first.
  ASSERT_TRUE(WaitForState(manager, c.state));
  // Nobody asked for the carousel yet.
  EXPECT_EQ(run_->count("loadOnboarding"), 0u);

  const SentEvent event = Events()[0];
  EXPECT_EQ(event.subcategory, "Onboarding");
  EXPECT_EQ(event.type, "api");
  EXPECT_EQ(event.subtype, "response");
  if (*c.subCode == 0) {
    EXPECT_TRUE(event.params.empty());
  } else {
    EXPECT_EQ(event.params.at("event.error_code"), "710");
    EXPECT_EQ(event.params.at("vli.sub_error_code"), c.subCode);
    EXPECT_EQ(event.params.at("event.error_type"), "yrt");
    EXPECT_EQ(event.params.at("event.error_desc"), c.description);
    // A failed fetch still stores a payload, so a page that asks later gets an answer instead of
    // an endless spinner.
    EXPECT_EQ(manager.payload(), kErrorEnvelope);
  }
  // The payload is already there, so this call delivers it at once, and success and failure both
  // end in the shown state.
  manager.showOnboarding();
  EXPECT_EQ(manager.state(), kOnboardingShown);
  ASSERT_EQ(run_->count("loadOnboarding"), 1u);
  EXPECT_EQ(run_->messages().back().second, manager.payload());
}

// A 200 counts as fetched only if its body is JSON: an empty or HTML body fails with sub code 0
// and a fixed description. For the 404 the sub code is the status, and the body "no such surface"
// becomes the description.
INSTANTIATE_TEST_SUITE_P(
    Replies, OnboardingReplyTest,
    ::testing::Values(
        ReplyCase{"cards", 200, "{\"cards\":[]}", kOnboardingFetched, "", ""},
        ReplyCase{"empty", 200, "", kOnboardingFailed, "0", "response-empty"},
        ReplyCase{"notJson", 200, "<html>maintenance</html>", kOnboardingFailed, "0",
                  "response-invalid"},
        ReplyCase{"notFoundWithBody", 404, "no such surface", kOnboardingFailed, "404",
                  "no such surface"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// The reply on the worker and the page's request on its thread: the carousel is loaded once,
// by one of the two, whichever wins.
TEST_F(OnboardingTest, ReplyRacingThePageLoadsExactlyOnce) {
  // With requests held back, the only reply in each round is the direct call made by the second
  // thread.
  run_->holdRequests = true;
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> lock(run_->mutex);
      // The page record outlives the managers, so it is emptied for the count of 1 below to
      // concern this round alone.
      run_->page.clear();
    }
    OnboardingCarouselManagerImpl manager(Source());
    manager.startOnboardingWorkflow();
    // Both threads wait for this flag, so the cost of creating the second one does not decide the
    // race.
    std::atomic<bool> go{false};
    // A varying head start for the page so that either side may win.
    std::thread page([&] {
      while (!go) std::this_thread::yield();
      // The length of the spin goes from 0 to 980 turns and starts over every 50 rounds: round 7
      // spins 140 times, round 50 not at all. The volatile counter keeps the compiler from
      // removing the empty loop.
      for (volatile int spin = 0; spin < (i % 50) * 20; spin = spin + 1) {
      }
      manager.showOnboarding();
    });
    std::thread reply([&] {
      while (!go) std::this_thread::yield();
      manager.onOnboardingResponse(0, "{\"cards\":[]}");
    });
    go = true;
    // Both joins come before the assertions, since a failed ASSERT returns from the test and
    // destroying a joinable thread ends the process.
    page.join();
    reply.join();
    ASSERT_EQ(run_->count("loadOnboarding"), 1u) << "iteration " << i;
    ASSERT_EQ(manager.state(), kOnboardingShown);
    // A spinner, when there is one, comes before the carousel.
    ASSERT_EQ(run_->messages().back().first, "loadOnboarding");
  }
}

TEST_F(OnboardingTest, RequestCarriesHeadersAndEncodedPlaceholders) {
  StartService("[]");
  // Left unencoded, the & would end the locale and x=1 would become a query parameter of its own.
  run_->facts.locale = "en US&x=1";
  run_->facts.platform = "mac?";
  OnboardingCarouselManagerImpl manager(Source());
  manager.startOnboardingWorkflow();
  ASSERT_TRUE(WaitForEvents(1));
  const auto records = standIn_.RecordsOf(kOnboardingPath);
  ASSERT_EQ(records.size(), 1u);
  const Json::Value& record = records[0];
  EXPECT_EQ(record["method"].asString(), "GET");
  const std::string query = record["query"].asString();
  // A match at position 0 makes this a prefix check. It stops at osVersion=, whose value the test
  // leaves open, so the platform is looked for separately.
  EXPECT_EQ(query.rfind("locale=en%20US%26x%3D1&productVersion=2.8.0.27&osVersion=", 0), 0u)
      << query;
  EXPECT_NE(query.find("&platform=mac%3F"), std::string::npos) << query;
  EXPECT_EQ(analytics_test::Header(record, "x-api-key"), "VelmoraInstaller_v1_0");
  EXPECT_EQ(analytics_test::Header(record, "Authorization"), "Bearer test-access-token");
  EXPECT_EQ(analytics_test::Header(record, "x-context-guid"),
            "5e1b2f0a-0000-4000-8000-000000000001");
  EXPECT_EQ(manager.state(), kOnboardingFetched);
}

// A product code or locale that could move the request elsewhere is refused before anything
// is sent; a page that waits gets the error envelope.
TEST_F(OnboardingTest, PlaceholderThatLeavesItsSegmentIsRefusedWithoutRequest) {
  // Each pair has one bad value beside a good one, so a refusal can be put down to that value
  // alone.
  const std::pair<const char*, const char*> cases[] = {
      {"../../admin", "en_US"}, {"PRDX/other", "en_US"}, {"PRDX", "en/../US"}};
  for (const auto& c : cases) {
    run_->facts.sapCode = c.first;
    run_->facts.locale = c.second;
    run_->page.clear();
    run_->sends = 0;
    NewSink();
    OnboardingCarouselManagerImpl manager(Source());
    // The page request alone starts the fetch here. Nothing is waited for afterwards, so the
    // refusal must be complete when this call returns.
    manager.showOnboarding();
    EXPECT_EQ(run_->sends.load(), 0) << c.first << " " << c.second;
    EXPECT_EQ(manager.state(), kOnboardingShown);
    ASSERT_EQ(run_->count("loadOnboarding"), 1u);
    EXPECT_EQ(run_->messages().back().second, kErrorEnvelope);
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].params.at("event.error_desc"), "request-failed");
    EXPECT_EQ(events[0].params.at("vli.sub_error_code"), "4");
  }
}

TEST_F(OnboardingTest, PageMessagesBecomeEvents) {
  // One page message and the event expected from it; action selects which of the sender's two
  // handlers receives the message.
  struct Case {
    bool action;
    const char* message;
    std::vector<std::string> event;  // context, type, subtype, value; empty: none
    Params params;
  };
  // For rendered messages an empty errorCode leaves the error parameters out, while the number 17
  // is sent as the text "17". An action passes on its context guid and carries event.count even
  // when the message has no count. An unknown rendered type or unreadable text sends nothing.
  const Case cases[] = {
      {false, R"({"type":"screen","view_type":"modal"})", {"", "render", "screen", ""},
       {{"ui.view_type", "modal"}}},
      {false, R"({"type":"card","sequence":2,"value":"intro","errorCode":""})",
       {"", "render", "card", "intro"}, {{"ui.sequence", "2"}}},
      {false, R"({"type":"card","sequence":3,"errorCode":17,"errorType":"img","errorDesc":"x"})",
       {"", "render", "card", ""},
       {{"ui.sequence", "3"}, {"event.error_code", "17"}, {"event.error_type", "img"},
        {"event.error_desc", "x"}}},
      {false, R"({"type":"banner"})", {}, {}},
      {false, "not json", {}, {}},
      {true, R"({"context_guid":"g","type":"click","subType":"next","value":"v","sequence":1})",
       {"g", "click", "next", "v"}, {{"ui.sequence", "1"}, {"event.count", ""}}},
      {true, "[1,2", {}, {}},
  };
  OnboardingEventSenderImpl sender;
  for (const Case& c : cases) {
    NewSink();
    if (c.action) {
      sender.handleOnboardingAction(c.message);
    } else {
      sender.handleOnboardingRendered(c.message);
    }
    const auto events = Events();
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty()) << c.message;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].subcategory, "Onboarding");
    EXPECT_EQ((std::vector<std::string>{events[0].context, events[0].type, events[0].subtype,
                                        events[0].value}),
              c.event)
        << c.message;
    // The whole map is compared, so a parameter too many fails as well as a missing one.
    EXPECT_EQ(events[0].params, c.params) << c.message;
  }
}

}  // namespace
}  // namespace content_test
