#include <thread>

#include "ContentFixture.h"
#include "OnboardingCarouselManagerImpl.h"
#include "SurveyManagerImpl.h"

namespace content_test {
namespace {

constexpr char kQuestionnairePath[] =
    "/qcs/v3/users/me/surfaces/vldi/contents/questionnaire/context/PRDX";
constexpr char kAnswersPath[] = "/int/v1/users/me/surfaces/vldi/context/PRDX/answers";
// Kept in compact form because the posted body is compared with it character by character.
constexpr char kAnswers[] = "{\"role\":\"designer\"}";
constexpr char kCarouselPath[] =
    "/qcs/v3/users/me/surfaces/vldi/contents/onboarding/context/PRDX";

// Builds a page message whose data is a string that holds JSON, not a nested object. Empty data
// leaves the member out altogether, which is how the tests make a message without answers.
std::string Rendered(const std::string& type, const std::string& data) {
  Json::Value message;
  message["type"] = type;
  message["intentCategory"] = "UserSignals:Role";
  if (!data.empty()) message["data"] = data;
  return message.toStyledString();
}

class SurveyTest : public ContentTest {};

TEST_F(SurveyTest, TwoThreadsSendingPostOnce) {
  run_->holdRequests = true;
  for (int i = 0; i < 500; ++i) {
    run_->sends = 0;
    // A manager posts only once, so each round needs a new one.
    SurveyManagerImpl survey(Source());
    // A question message stores the answers without posting them, which leaves one post for the
    // two threads to compete for.
    survey.handleSurveyRendered(Rendered("question", kAnswers));
    std::atomic<bool> go{false};
    // The page and the terminate state, with varying head starts.
    std::thread page([&] {
      while (!go) std::this_thread::yield();
      // The spin grows from 0 to 980 turns over 50 rounds and then starts again, to vary which
      // thread sends first; volatile keeps the loop from being optimised away.
      for (volatile int spin = 0; spin < (i % 50) * 20; spin = spin + 1) {
      }
      survey.sendSurveyData();
    });
    std::thread workflow([&] {
      while (!go) std::this_thread::yield();
      survey.sendSurveyData();
    });
    go = true;
    page.join();
    workflow.join();
    ASSERT_EQ(run_->sends.load(), 1) << "iteration " << i;
    // A late call, after the race is settled, must not post again either.
    survey.sendSurveyData();
    ASSERT_EQ(run_->sends.load(), 1);
  }
}

// Neither an early call without answers nor the page's all-answered message uses up the post.
TEST_F(SurveyTest, AnswersGivenLaterAreStillPosted) {
  StartService("[]");
  const std::function<void(SurveyManagerImpl&)> before[] = {
      [](SurveyManagerImpl& survey) { survey.sendSurveyData(); },
      [](SurveyManagerImpl& survey) { survey.setSurveyState(kSurveyAllAnswered); },
  };
  size_t posts = 0;
  for (const auto& step : before) {
    SurveyManagerImpl survey(Source());
    step(survey);
    // Both steps end in the all-answered state although nothing was posted, so this state must not
    // be taken as proof of a post.
    EXPECT_EQ(survey.state(), kSurveyAllAnswered);
    survey.handleSurveyRendered(Rendered("summary", kAnswers));
    ++posts;
    ASSERT_TRUE(velmora_test::WaitUntil(
        [&] { return standIn_.RecordsOf(kAnswersPath).size() == posts; }, 20000));
  }
  const auto records = standIn_.RecordsOf(kAnswersPath);
  ASSERT_EQ(records.size(), 2u);
  for (const Json::Value& record : records) {
    EXPECT_EQ(record["method"].asString(), "POST");
    EXPECT_EQ(record["body"].asString(), kAnswers);
    EXPECT_EQ(analytics_test::Header(record, "Content-Type"), "application/json");
    EXPECT_EQ(analytics_test::Header(record, "Authorization"), "Bearer test-access-token");
    // The post goes out without a context guid, unlike the two content fetches; an empty result
    // here stands for the absent header.
    EXPECT_EQ(analytics_test::Header(record, "x-context-guid"), "");
  }
}

// Each content request sends its own headers in name order after the connector's defaults (a
// GET keeps the default Content-Type); without an access token the Authorization header goes
// out empty rather than not at all.
TEST_F(SurveyTest, ContentRequestsSendTheirHeadersWithAnEmptyAuthorizationWithoutAToken) {
  StartService("[]");
  // Only these names are compared, so other headers of the request do not affect the order check.
  const std::vector<std::string> own = {"Authorization", "Content-Type", "x-api-key",
                                        "x-context-guid"};
  // A GET sets no Content-Type of its own, so the default one comes ahead of the named headers.
  // The post sets it, and there it takes its place in name order after Authorization.
  const std::vector<std::string> getOrder = {"Content-Type", "Authorization", "x-api-key",
                                             "x-context-guid"};
  const std::vector<std::string> postOrder = {"Authorization", "Content-Type", "x-api-key"};
  for (const char* token : {"test-access-token", ""}) {
    SCOPED_TRACE(std::string("token \"") + token + "\"");
    {
      std::lock_guard<std::mutex> lock(run_->mutex);
      run_->facts.accessToken = token;
    }
    const size_t before = standIn_.Records().size();
    OnboardingCarouselManagerImpl carousel(Source());
    carousel.startOnboardingWorkflow();
    SurveyManagerImpl survey(Source());
    survey.startSurveyWorkflow();
    survey.handleSurveyRendered(Rendered("summary", kAnswers));
    // Each round adds three requests: the carousel fetch, the questionnaire fetch and the post of
    // the answers. Counting from the earlier total keeps the first round's records from satisfying
    // the second wait.
    ASSERT_TRUE(velmora_test::WaitUntil(
        [&] { return standIn_.Records().size() >= before + 3; }, 20000));
    const struct {
      const char* path;
      const std::vector<std::string>& order;
    } requests[] = {{kCarouselPath, getOrder}, {kQuestionnairePath, getOrder},
                    {kAnswersPath, postOrder}};
    for (const auto& request : requests) {
      SCOPED_TRACE(request.path);
      // The last record on the path is the one from this round, sent with the current token.
      const Json::Value record = standIn_.RecordsOf(request.path).back();
      EXPECT_EQ(velmora_test::HeaderNamesAmong(record, own), request.order);
      std::map<std::string, std::string> sent;
      for (const auto& line : velmora_test::HeaderLines(record)) sent.insert(line);
      // Indexing the map yields an empty string for a missing header too, so this line alone
      // cannot tell an empty Authorization from none. The order check above proves that the header
      // was sent.
      EXPECT_EQ(sent["Authorization"], *token ? std::string("Bearer ") + token : "");
      EXPECT_EQ(sent["x-api-key"], "VelmoraInstaller_v1_0");
    }
  }
}

TEST_F(SurveyTest, RenderedMessagesKeepAnswersAndSendEvents) {
  struct Case {
    std::string message;
    std::string data;  // surveyData afterwards
    std::vector<std::string> event;  // subcategory, type, subtype, value; empty: none
    int sends;
  };
  // Every readable message replaces the stored answers, even the type "other", which sends no
  // event. A question without data therefore clears them, while unreadable text leaves "kept" in
  // place. Only the summary sends a request, and its event carries the answers as value.
  const Case cases[] = {
      {Rendered("question", kAnswers), kAnswers,
       {"UserSignals:Role", "render", "preferences", ""}, 0},
      {Rendered("question", ""), "", {"UserSignals:Role", "render", "preferences", ""}, 0},
      {Rendered("summary", kAnswers), kAnswers,
       {"UserSignals:Summary", "render", "component", kAnswers}, 1},
      {Rendered("other", kAnswers), kAnswers, {}, 0},
      {"not json", "kept", {}, 0},
  };
  run_->holdRequests = true;
  for (const Case& c : cases) {
    NewSink();
    run_->sends = 0;
    SurveyManagerImpl survey(Source());
    survey.handleSurveyRendered(Rendered("question", "kept"));
    // A second new sink drops the event of the preparing message, so that only the message under
    // test is counted.
    NewSink();
    survey.handleSurveyRendered(c.message);
    EXPECT_EQ(survey.surveyData(), c.data) << c.message;
    EXPECT_EQ(run_->sends.load(), c.sends) << c.message;
    const auto events = Events();
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty()) << c.message;
      continue;
    }
    // Only the first event is compared, and further ones are allowed here.
    ASSERT_FALSE(events.empty()) << c.message;
    EXPECT_EQ((std::vector<std::string>{events[0].subcategory, events[0].type,
                                        events[0].subtype, events[0].value}),
              c.event)
        << c.message;
  }
}

TEST_F(SurveyTest, ActionsMapToClickEvents) {
  // Skipped and Answered are renamed, and Closed sends no event. Other types pass through under
  // their own name. The answers go along as value except for Skipped and back, although every
  // message carries them.
  const std::vector<std::vector<std::string>> cases = {
      // page type, event subtype, event value
      {"Skipped", "skip", ""},
      {"Answered", "continue", kAnswers},
      {"back", "back", ""},
      {"something-else", "something-else", kAnswers},
      {"Closed", "", ""},
  };
  SurveyManagerImpl survey(Source());
  for (const auto& c : cases) {
    NewSink();
    Json::Value message;
    message["type"] = c[0];
    message["intentCategory"] = "UserSignals:Role";
    message["data"] = kAnswers;
    survey.handleSurveyAction(message.toStyledString());
    const auto events = Events();
    if (c[1].empty()) {
      EXPECT_TRUE(events.empty()) << c[0];
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c[0];
    EXPECT_EQ(events[0].subcategory, "UserSignals:Role");
    EXPECT_EQ(events[0].type, "click");
    EXPECT_EQ(events[0].subtype, c[1]);
    EXPECT_EQ(events[0].value, c[2]);
  }
  // Click messages do not store their data: the one manager used for all cases still has no
  // answers.
  EXPECT_EQ(survey.surveyData(), "");
}

TEST_F(SurveyTest, QuestionnaireLoadsIntoThePage) {
  StartService("[]");
  SurveyManagerImpl survey(Source());
  survey.startSurveyWorkflow();
  // The state and the page message are checked right after this wait, so the test relies on the
  // event being sent after both.
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(survey.state(), kSurveyFetched);
  ASSERT_EQ(run_->count("loadSurvey"), 1u);
  EXPECT_NE(run_->messages()[0].second.find("\"error\":\"false\""), std::string::npos);
  const auto records = standIn_.RecordsOf(kQuestionnairePath);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(analytics_test::Header(records[0], "x-context-guid"),
            "5e1b2f0a-0000-4000-8000-000000000001");
  const SentEvent event = Events()[0];
  EXPECT_EQ(event.subcategory, "UserSignals");
  EXPECT_EQ(event.subtype, "request");
  EXPECT_TRUE(event.params.empty());
}

// An empty 503: the envelope or, in the in-app installer, the carousel takes the survey's place.
TEST_F(SurveyTest, EmptyFailedQuestionnaireReportsAndFallsBack) {
  StartService(std::string("[{\"path\": \"") + kQuestionnairePath + "\", \"status\": 503}]");
  // The carousel is shared by both rounds and its count is not reset: it is 0 after the first
  // round and 1 after the second.
  RecordingOnboardingCarouselManager carousel;
  for (const bool inApp : {false, true}) {
    NewSink();
    run_->page.clear();
    run_->facts.inAppInstaller = inApp;
    // The carousel is available in both rounds, so the in-app flag alone decides whether it
    // replaces the envelope.
    run_->onboarding = &carousel;
    SurveyManagerImpl survey(Source());
    survey.startSurveyWorkflow();
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(survey.state(), kSurveyFailed);
    EXPECT_EQ(carousel.recorder.count("showOnboarding"), inApp ? 1u : 0u);
    EXPECT_EQ(run_->count("loadSurvey"), inApp ? 0u : 1u);
    const SentEvent event = Events()[0];
    EXPECT_EQ(event.subtype, "request");
    EXPECT_EQ(event.params.at("event.error_code"), "709");
    // With an empty body the sub code repeats 709 instead of giving the status 503. A failure that
    // has a body reports its status, as the answers test with status 500 shows.
    EXPECT_EQ(event.params.at("vli.sub_error_code"), "709");
    EXPECT_EQ(event.params.at("event.error_desc"), "get-request-empty");
  }
}

// The answers themselves never travel in an event.
TEST_F(SurveyTest, AnswerFailuresReportWithoutTheAnswers) {
  StartService(std::string("[{\"path\": \"") + kAnswersPath +
               "\", \"status\": 500, \"body\": \"answers store down\"}]");
  {
    SurveyManagerImpl survey(Source());
    // The unquoted value makes the answers invalid JSON, so they are refused before any request is
    // made. The state still moves to all answered.
    survey.handleSurveyRendered(Rendered("summary", "{\"role\": designer-secret"));
    EXPECT_EQ(survey.state(), kSurveyAllAnswered);
    const auto events = Events();
    // The first event reports the rendered summary, the second the refused answers.
    ASSERT_EQ(events.size(), 2u);
    const Params& params = events[1].params;
    EXPECT_EQ(params.at("event.error_code"), "712");
    EXPECT_FALSE(params.at("event.error_desc").empty());
    EXPECT_EQ(params.count("vli.params"), 0u);
    // The description is free text about the error and could quote the input, so each parameter of
    // the failure event is searched for the answer.
    for (const auto& entry : params) EXPECT_EQ(entry.second.find("designer-secret"), std::string::npos);
    EXPECT_TRUE(standIn_.RecordsOf(kAnswersPath).empty());
  }
  NewSink();
  SurveyManagerImpl survey(Source());
  // A question is used here because a summary would already post by itself; the next line makes
  // the only send.
  survey.handleSurveyRendered(Rendered("question", kAnswers));
  survey.sendSurveyData();
  // The failure event comes second, after the one for the rendered question, and only once the
  // service has answered.
  ASSERT_TRUE(WaitForEvents(2));
  const Params params = Events()[1].params;
  EXPECT_EQ(params.at("event.error_code"), "709");
  EXPECT_EQ(params.at("vli.sub_error_code"), "500");
  EXPECT_EQ(params.at("event.error_desc"), "answers store down");
  EXPECT_EQ(params.count("vli.params"), 0u);
}

TEST_F(SurveyTest, NotFetchedInEveryStateButFetched) {
  SurveyManagerImpl survey(Source());
  // The loop counts through the state values, so it covers those numbered from idle to all
  // answered. A state added outside that range would not be checked.
  for (int32_t state = kSurveyIdle; state <= kSurveyAllAnswered; ++state) {
    survey.setSurveyState(state);
    EXPECT_EQ(survey.isSurveyNotFetched(), state != kSurveyFetched) << state;
  }
}

}  // namespace
}  // namespace content_test
