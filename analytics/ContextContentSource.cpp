/*
 * Connects the content managers to the running application: facts are copied out of the
 * application context, and page calls are passed to its view mediator. The context is looked up
 * again at each call and nothing is cached, so changes such as a new sign-in show in the next
 * call.
 */
#include "ApplicationContext.h"
#include "ContentServiceRequests.h"
#include "ViewMediatorBase.h"

namespace {

// The application context at each call; nothing when there is none (tests, shutdown).
class ContextContentSource : public ContentServiceSource {
 public:
  ContentRequestFacts facts() override {
    ContentRequestFacts facts;
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    // Without a context the defaults go back: empty texts and both flags false.
    if (context == nullptr) return facts;
    ConfigXml& config = context->configXml;
    facts.stageEnvironment = config.isStageEnvironment();
    facts.sapCode = config.getSapCode();
    facts.locale = context->locale;
    facts.platform = context->platform;
    facts.contextGuid = config.getContextGuid();
    // With no profile the token stays empty, which the requests treat as nobody signed in.
    if (context->userProfile) facts.accessToken = context->userProfile->snapshot().accessToken;
    facts.proxyUser = context->proxyUser;
    facts.proxyPassword = context->proxyPassword;
    facts.inAppInstaller = config.isInAppInstaller();
    return facts;
  }
  void loadOnboarding(const std::string& payload) override {
    // With no context or no view the payload is dropped; it is not kept for a later page.
    if (ViewMediatorBase* view = mediator()) view->loadOnboarding(payload);
  }
  void showOnboardingSpinner() override {
    if (ViewMediatorBase* view = mediator()) view->showOnboardingSpinner();
  }
  void loadSurvey(const std::string& payload) override {
    if (ViewMediatorBase* view = mediator()) view->loadSurvey(payload);
  }
  // The context keeps ownership, so the pointer must not be deleted or held beyond the context's
  // own.
  OnboardingCarouselManager* onboarding() override {
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    return context ? context->onboardingCarouselManager.get() : nullptr;
  }

 private:
  static ViewMediatorBase* mediator() {
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    return context ? context->viewMediator.get() : nullptr;
  }
};

}  // namespace

std::unique_ptr<ContentServiceSource> MakeContextContentSource() {
  return std::make_unique<ContextContentSource>();
}
