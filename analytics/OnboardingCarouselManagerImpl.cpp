/*
 * Fetches the onboarding content once and hands the page one envelope, holding either the reply or
 * an error, as soon as both the fetch has ended and the page has asked. Either public entry point
 * may begin the fetch; the step from idle to fetching under stateMutex_ lets only one of them do
 * it. The reply comes in on the connector's worker thread and leaves the state at fetched, failed
 * or shown. Where both locks are held, pageMutex_ is taken first, and the page is called only
 * after stateMutex_ is released.
 */
#include "OnboardingCarouselManagerImpl.h"

#include <utility>

#include "CoreLog.h"
#include "IngestWrapper.h"

namespace {

constexpr char kTag[] = "OnboardingCarouselManager";

}  // namespace

OnboardingCarouselManagerImpl::OnboardingCarouselManagerImpl(
    std::unique_ptr<ContentServiceSource> source)
    : source_(std::move(source)) {
  CoreLog(kTag, 30, "", "%s", "OnboardingWorkflow initialized");
}

OnboardingCarouselManagerImpl::~OnboardingCarouselManagerImpl() = default;

std::string OnboardingCarouselManagerImpl::getOnboardingUrlTemplate() {
  return content::kOnboardingPath;
}

std::string OnboardingCarouselManagerImpl::makeResponsePayload(const std::string& body) {
  return content::ResponsePayload(body);
}

std::string OnboardingCarouselManagerImpl::makeErrorPayload() { return content::ErrorPayload(); }

int32_t OnboardingCarouselManagerImpl::state() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_;
}

std::string OnboardingCarouselManagerImpl::payload() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return payload_;
}

void OnboardingCarouselManagerImpl::setState(int32_t state) {
  state_ = state;
  CoreLog(kTag, 30, "", "Onboarding state set %d", state);
}

// Call this without stateMutex_ held: showOnboarding locks pageMutex_ and then stateMutex_, so the
// opposite order here could deadlock.
void OnboardingCarouselManagerImpl::load(const std::string& payload) {
  std::lock_guard<std::mutex> page(pageMutex_);
  source_->loadOnboarding(payload);
}

void OnboardingCarouselManagerImpl::startOnboardingWorkflow() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // No path sets the state back to idle, so a second call, or one after showOnboarding began the
    // fetch, does nothing.
    if (state_ != kOnboardingIdle) return;
    setState(kOnboardingFetching);
  }
  // Runs after the lock is released, because a request that cannot be sent reaches finishFailed on
  // this same thread, and that locks stateMutex_ again.
  fetchOnboardingData();
}

void OnboardingCarouselManagerImpl::showOnboarding() {
  std::string loadNow;
  bool start = false;
  {
    // Covers both the decision and the page call, so a reply that arrives in between waits in load
    // until the spinner has gone out.
    std::lock_guard<std::mutex> page(pageMutex_);
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      switch (state_) {
        // A failed fetch is shown as well, since payload_ then holds the error envelope.
        case kOnboardingFailed:
        case kOnboardingFetched:
          setState(kOnboardingShown);
          loadNow = payload_;
          break;
        case kOnboardingShown:
          return;
        default:
          // Idle or fetching: there is nothing to load yet, so the end of the fetch finds this
          // flag and loads the page itself.
          waitingForView_ = true;
          if (state_ == kOnboardingIdle) {
            setState(kOnboardingFetching);
            start = true;
          }
          break;
      }
    }
    if (!loadNow.empty()) {
      source_->loadOnboarding(loadNow);
      return;
    }
    source_->showOnboardingSpinner();
  }
  // Outside pageMutex_, since an immediate failure calls load, which locks it.
  if (start) fetchOnboardingData();
}

void OnboardingCarouselManagerImpl::fetchOnboardingData() {
  const ContentRequestFacts facts = source_->facts();
  std::string url;
  // Remains the reported sub error code when no address can be built and send is not reached.
  int32_t result = content::kRefusedValue;
  if (!content::ExpandTemplate(getOnboardingUrlTemplate(), facts, &url)) {
    CoreLog(kTag, 50, "", "%s",
            "Onboarding request not sent: the product code, locale or platform is unfit for an "
            "address");
  } else {
    url = content::ServiceHost(facts.stageEnvironment) + url;
    const quenta::HTTPParameterMap headers{
        {"x-api-key", content::kApiKey},
        {"Authorization", content::BearerValue(facts.accessToken)},
        {"x-context-guid", facts.contextGuid}};
    content::SetUpConnector(connector_, facts);
    // Set before send, because the worker thread may read it for the elapsed time as soon as the
    // reply is in.
    requestStartMs_ = content::NowMs();
    CoreLog(kTag, 30, "", "Fetching onboarding data from %s", url.c_str());
    result = source_->send(connector_, content::MakeRequest(url, "GET", headers, ""), this,
                           &OnboardingCarouselManagerImpl::onResponse);
    // Zero leaves the outcome to onResponse; any other result falls through and is reported as a
    // failure here.
    if (result == 0) return;
  }
  CoreLog(kTag, 50, "", "Onboarding Carousel get request Failed: %d", result);
  sendFetchEvent({{"event.error_code", "710"},
                  {"vli.sub_error_code", std::to_string(result)},
                  {"event.error_type", "yrt"},
                  {"event.error_desc", "request-failed"}});
  finishFailed();
}

// Static, so it carries no object of its own; userData is the this pointer that
// fetchOnboardingData passed to send.
void OnboardingCarouselManagerImpl::onResponse(int32_t status, const quenta::HTTPParameterMap&,
                                               const std::string& body, void* userData) {
  static_cast<OnboardingCarouselManagerImpl*>(userData)->onOnboardingResponse(status, body);
}

void OnboardingCarouselManagerImpl::onOnboardingResponse(int32_t status,
                                                         const std::string& body) {
  // Success needs status 0, a non-empty body and a body that parses. For example, status 0 with an
  // empty body skips this block and reports sub error code "0" with "response-empty", while a
  // non-zero status with a body sends that body as the description.
  if (status == 0 && !body.empty()) {
    bool parsed = false;
    const std::string envelope = content::ResponsePayload(body, &parsed);
    if (parsed) {
      CoreLog(kTag, 30, "", "%s", "Successfuly fetched onboarding data");
      sendFetchEvent({});
      std::string loadNow;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        setState(kOnboardingFetched);
        payload_ = envelope;
        // The page asked during the fetch, so the state passes straight on to shown and a later
        // showOnboarding returns without loading a second time.
        if (waitingForView_) {
          setState(kOnboardingShown);
          loadNow = payload_;
        }
      }
      if (!loadNow.empty()) load(loadNow);
      return;
    }
    // A reply the page cannot use is a failed fetch, reported as one.
    CoreLog(kTag, 50, "", "Onboarding Carousel get response Failed %d", status);
    sendFetchEvent({{"event.error_code", "710"},
                    {"vli.sub_error_code", std::to_string(status)},
                    {"event.error_type", "yrt"},
                    {"event.error_desc", "response-invalid"}});
    finishFailed();
    return;
  }
  CoreLog(kTag, 50, "", "Onboarding Carousel get response Failed %d", status);
  sendFetchEvent({{"event.error_code", "710"},
                  {"vli.sub_error_code", std::to_string(status)},
                  {"event.error_type", "yrt"},
                  {"event.error_desc", body.empty() ? std::string("response-empty") : body}});
  finishFailed();
}

void OnboardingCarouselManagerImpl::finishFailed() {
  std::string loadNow;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Stored under the same lock as the state change, so showOnboarding cannot see the failed
    // state without its envelope.
    payload_ = makeErrorPayload();
    if (waitingForView_) {
      setState(kOnboardingShown);
      loadNow = payload_;
    } else {
      setState(kOnboardingFailed);
    }
  }
  if (!loadNow.empty()) load(loadNow);
}

void OnboardingCarouselManagerImpl::sendFetchEvent(
    const std::map<std::string, std::string>& params) {
  const int64_t elapsed = content::NowMs() - requestStartMs_;
  IngestWrapper::getInstance()->sendEvent("", "Onboarding", "api", "response",
                                          std::to_string(elapsed), params);
}
