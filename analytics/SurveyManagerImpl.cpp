/*
 * Fetches a survey, passes it on for display, reports what the user does with it and posts the
 * answers. startSurveyWorkflow leads to fetchSurvey, whose reply either loads the survey or goes
 * to handleSurveyFetchFailure for a substitute. Messages from the page come in through
 * handleSurveyRendered and handleSurveyAction; a summary message stores the answers and triggers
 * sendSurveyData. The mutex guards the state and the stored answers, while an atomic flag keeps
 * the answers from being posted twice. Failures and completed requests are reported through
 * sendEvent.
 */
#include "SurveyManagerImpl.h"

#include <json/reader.h>

#include <utility>

#include "CoreLog.h"
#include "IngestWrapper.h"
#include "platform/JsonReader.h"

namespace {

constexpr char kTag[] = "SurveyManager";
constexpr char kSignals[] = "UserSignals";

}  // namespace

SurveyManagerImpl::SurveyManagerImpl(std::unique_ptr<ContentServiceSource> source)
    : source_(std::move(source)) {}

SurveyManagerImpl::~SurveyManagerImpl() = default;

int32_t SurveyManagerImpl::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::string SurveyManagerImpl::surveyData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return surveyData_;
}

// Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
// recursive.
void SurveyManagerImpl::setSurveyState(int32_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
  CoreLog(kTag, 30, "", "Set Survey State %d : ", state);
}

bool SurveyManagerImpl::isSurveyNotFetched() { return state() != kSurveyFetched; }

// Ends in a slash, unlike the host used in fetchSurvey and postSurveyAnswers, which add their own
// before the path.
std::string SurveyManagerImpl::getContentServiceHost() const {
  return content::ServiceHost(source_->facts().stageEnvironment) + "/";
}

// Milliseconds since the latest request began. The survey and the answers share the one start
// time, so a new request restarts the count for both.
std::string SurveyManagerImpl::elapsed() const {
  return std::to_string(content::NowMs() - requestStartMs_.load());
}

void SurveyManagerImpl::sendEvent(const std::string& subcategory, const std::string& type,
                                  const std::string& subtype, const std::string& value,
                                  const std::map<std::string, std::string>& params) {
  IngestWrapper::getInstance()->sendEvent("", subcategory, type, subtype, value, params);
}

// Check and change happen under one lock, so of two simultaneous calls only one fetches. After a
// failure the state is no longer idle, and a further call does nothing unless the state is set
// back.
void SurveyManagerImpl::startSurveyWorkflow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != kSurveyIdle) return;
    CoreLog(kTag, 30, "", "%s", "Start Survey Workflow");
    state_ = kSurveyFetching;
    CoreLog(kTag, 30, "", "Set Survey State %d : ", state_);
  }
  // Called after the lock is released: a fetch that fails at once sets the state, which takes the
  // same mutex and would deadlock.
  fetchSurvey();
}

// Ends in one of two ways: a reply arrives later at onSurveyReply, or the request cannot go out
// and the failure is handled here before returning.
void SurveyManagerImpl::fetchSurvey() {
  const ContentRequestFacts facts = source_->facts();
  std::string path;
  if (!content::ExpandTemplate(content::kQuestionnairePath, facts, &path)) {
    CoreLog(kTag, 50, "", "%s",
            "Survey request not sent: the product code, locale or platform is unfit for an "
            "address");
    CoreLog(kTag, 50, "", "QIS get request Failed: %d", content::kRefusedValue);
    handleSurveyFetchFailure(content::kRefusedValue, "");
    return;
  }
  const std::string url = content::ServiceHost(facts.stageEnvironment) + "/" + path;
  const quenta::HTTPParameterMap headers{
      {"x-api-key", content::kApiKey},
      {"Authorization", content::BearerValue(facts.accessToken)},
      {"x-context-guid", facts.contextGuid}};
  content::SetUpConnector(surveyConnector_, facts);
  // Taken before the send, so a reply that comes back quickly is still measured from the right
  // moment.
  requestStartMs_ = content::NowMs();
  // this travels as the user data and comes back in the static callback, so the manager has to be
  // alive when the reply arrives.
  const int32_t result =
      source_->send(surveyConnector_, content::MakeRequest(url, "GET", headers, ""), this,
                    &SurveyManagerImpl::onSurveyReply);
  CoreLog(kTag, 30, "", "Fetching survey data from %s", url.c_str());
  if (result != 0) {
    CoreLog(kTag, 50, "", "QIS get request Failed: %d", result);
    handleSurveyFetchFailure(result, "");
  }
}

void SurveyManagerImpl::onSurveyReply(int32_t status, const quenta::HTTPParameterMap&,
                                      const std::string& body, void* userData) {
  static_cast<SurveyManagerImpl*>(userData)->onSurveyResponse(status, body);
}

void SurveyManagerImpl::onAnswersReply(int32_t status, const quenta::HTTPParameterMap&,
                                       const std::string& body, void* userData) {
  static_cast<SurveyManagerImpl*>(userData)->onAnswersResponse(status, body);
}

// Success needs both status 0 and a body. With a body, a failure passes on its status and text:
// status 500 with "x" gives sub-code 500 and description "x". Without one, the sub-code is 709 and
// the status appears only in the log.
void SurveyManagerImpl::onSurveyResponse(int32_t status, const std::string& body) {
  if (status == 0 && !body.empty()) {
    CoreLog(kTag, 30, "", "%s", "Successfuly fetched survey data");
    // Set before the survey is loaded, so whatever the loading sets off already finds it fetched.
    setSurveyState(kSurveyFetched);
    source_->loadSurvey(content::ResponsePayload(body));
    sendEvent(kSignals, "api", "request", elapsed(), {});
    return;
  }
  CoreLog(kTag, 50, "", "QIS get response Failed %d", status);
  if (!body.empty()) {
    handleSurveyFetchFailure(status, body);
  } else {
    handleSurveyFetchFailure(709, "get-request-empty");
  }
}

// Gives the user something in place of the survey: the onboarding carousel in the in-app installer
// if there is one, otherwise the error payload. The event's main code is always 709; the code
// passed in becomes the sub-code, and an empty body turns into "get-request-failed".
void SurveyManagerImpl::handleSurveyFetchFailure(int32_t code, const std::string& body) {
  setSurveyState(kSurveyFailed);
  OnboardingCarouselManager* onboarding =
      source_->facts().inAppInstaller ? source_->onboarding() : nullptr;
  if (onboarding != nullptr) {
    onboarding->showOnboarding();
  } else {
    source_->loadSurvey(content::ErrorPayload());
  }
  sendEvent(kSignals, "api", "request", elapsed(),
            {{"event.error_code", "709"},
             {"vli.sub_error_code", std::to_string(code)},
             {"event.error_type", "yrt"},
             {"event.error_desc", body.empty() ? std::string("get-request-failed") : body}});
}

// The answers are replaced on each message that parses, whatever its type, so surveyData_ holds
// those of the latest one. Only "question" and "summary" cause an event.
void SurveyManagerImpl::handleSurveyRendered(const std::string& data) {
  Json::Value message;
  if (!content::ParsePageMessage(data, &message)) return;
  const std::string answers = content::MemberText(message, "data");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    surveyData_ = answers;
  }
  const std::string type = content::MemberText(message, "type");
  if (type == "question") {
    sendEvent(content::MemberText(message, "intentCategory"), "render", "preferences", "", {});
  } else if (type == "summary") {
    sendEvent("UserSignals:Summary", "render", "component", answers, {});
    // Reads the answers back from surveyData_, so they must be stored above before this call; it
    // also locks the mutex, which is free again by now.
    sendSurveyData();
  }
}

// Maps the page's type to the subtype of a click event: "Answered" becomes "continue" with the
// data as its value, while "Skipped" becomes "skip" with an empty value. A type not listed sends
// nothing.
void SurveyManagerImpl::handleSurveyAction(const std::string& data) {
  Json::Value message;
  if (!content::ParsePageMessage(data, &message)) return;
  const std::string type = content::MemberText(message, "type");
  std::string subtype;
  std::string value;
  if (type == "Skipped") {
    subtype = "skip";
  } else if (type == "Answered") {
    subtype = "continue";
    value = content::MemberText(message, "data");
  } else if (type == "back") {
    subtype = "back";
  } else if (type == "something-else") {
    subtype = "something-else";
    value = content::MemberText(message, "data");
  } else {
    return;
  }
  sendEvent(content::MemberText(message, "intentCategory"), "click", subtype, value, {});
}

// Goes by whether the text parses; which members it holds is not checked. errors receives the
// parser's explanation, which sendSurveyData puts into its event.
bool SurveyManagerImpl::validateSurveyData(const std::string& text, std::string* errors) {
  return platform::ParseJson(text, nullptr, errors);
}

// The state moves to all-answered even if the answers turn out empty or invalid. Those cases leave
// answersPosted_ unset, so a later summary with good answers can still be posted.
void SurveyManagerImpl::sendSurveyData() {
  std::string answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != kSurveyAllAnswered) {
      state_ = kSurveyAllAnswered;
      CoreLog(kTag, 30, "", "Set Survey State %d : ", state_);
    }
    answers = surveyData_;
  }
  // An early way out that spares parsing answers already posted; it does not decide between
  // threads, which is left to the exchange below.
  if (answersPosted_.load()) return;
  if (answers.empty()) {
    CoreLog(kTag, 30, "", "%s", "Inside sendSurveyData : surveydata is empty");
    return;
  }
  std::string errors;
  if (!validateSurveyData(answers, &errors)) {
    CoreLog(kTag, 50, "", "%s", "Inside sendSurveyData : surveydata is not valid");
    sendEvent(kSignals, "api", "response", "",
              {{"event.error_code", "712"},
               {"event.error_type", "yrt"},
               {"event.error_desc", errors}});
    return;
  }
  bool expected = false;
  // Two threads may both get past the earlier check; the exchange lets one turn false into true
  // and sends the other back.
  if (!answersPosted_.compare_exchange_strong(expected, true)) return;
  postSurveyAnswers(answers);
}

// Expects answersPosted_ to have been claimed by the caller. If the address cannot be built or the
// send is refused, it gives the claim back and reports the failure; once the request is out,
// onAnswersReply takes over.
void SurveyManagerImpl::postSurveyAnswers(const std::string& answers) {
  if (answers.empty()) return;
  const ContentRequestFacts facts = source_->facts();
  std::string path;
  // Stays the result if the path cannot be built, so the shared failure code below has a sub-code
  // for that case as well.
  int32_t result = content::kRefusedValue;
  requestStartMs_ = content::NowMs();
  if (!content::ExpandTemplate(content::kAnswersPath, facts, &path)) {
    CoreLog(kTag, 50, "", "%s",
            "Survey answers not sent: the product code is unfit for an address");
  } else {
    const std::string url = content::ServiceHost(facts.stageEnvironment) + "/" + path;
    const quenta::HTTPParameterMap headers{
        {"x-api-key", content::kApiKey},
        {"Authorization", content::BearerValue(facts.accessToken)},
        {"Content-Type", "application/json"}};
    content::SetUpConnector(answersConnector_, facts);
    result = source_->send(answersConnector_,
                           content::MakeRequest(url, "POST", headers, answers), this,
                           &SurveyManagerImpl::onAnswersReply);
    if (result == 0) return;
  }
  // Nothing went out: a later call may still post.
  answersPosted_ = false;
  CoreLog(kTag, 50, "", "QIS Post request Failed with error code %d", result);
  sendEvent(kSignals, "api", "response", elapsed(),
            {{"event.error_code", "709"},
             {"vli.sub_error_code", std::to_string(result)},
             {"event.error_type", "yrt"},
             {"event.error_desc", "post-response-failed"}});
}

// A failed reply leaves answersPosted_ set, so unlike a request that never went out, it is
// reported but not posted again.
void SurveyManagerImpl::onAnswersResponse(int32_t status, const std::string& body) {
  if (status == 0) {
    sendEvent(kSignals, "api", "response", elapsed(), {});
    return;
  }
  CoreLog(kTag, 50, "", "QIS Post response Failed with error code %d", status);
  sendEvent(kSignals, "api", "response", elapsed(),
            {{"event.error_code", "709"},
             {"vli.sub_error_code", std::to_string(status)},
             {"event.error_type", "yrt"},
             {"event.error_desc", body}});
}
