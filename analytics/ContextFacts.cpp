/*
 * Gathers what the analytics events need to know about the run into one InstallerFacts value, read
 * from the application context, its configuration, workflow, view and user profile. The context is
 * looked up at each call and may be absent, as may its workflow manager, view and profile; the
 * fields they would fill then keep their defaults.
 */
#include "ApplicationContext.h"
#include "HardwareSummary.h"
#include "InstallerFacts.h"
#include "ViewMediatorBase.h"
#include "WorkflowManager.h"
#include "WorkflowStateRecord.h"

namespace {

// Holds no data of its own, so two calls to facts can differ when the run moves on between them.
class ContextFactsSource : public InstallerFactsSource {
 public:
  InstallerFacts facts() override {
    InstallerFacts facts;
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    if (context == nullptr) return facts;
    facts.locale = context->locale;
    facts.sessionId = context->sessionId;
    facts.zvlVersion = context->zvlVersion;
    facts.rznWorkflow = context->rznWorkflow;
    context->commandLineArgs.GetArgumentValue("workflowId", facts.workflowIdOption);
    context->commandLineArgs.GetArgumentValue("btxInstallerWorkflowID",
                                              facts.installerWorkflowIdOption);
    facts.silent = context->isSilentMode();
    facts.stubMode = context->isStubMode;
    facts.elevated = context->isAdmin;

    const ConfigXml& config = context->configXml;
    facts.stageEnvironment = config.isStageEnvironment();
    facts.sapCode = config.getSapCode();
    facts.productName = config.getProductName();
    facts.visitorGuid = config.getVisitorGuid();
    // The map is kept in a local so that find and end refer to the same object and the iterator
    // stays valid.
    const auto params = config.getContextParamMap();
    const auto referrer = params.find("velmora-referrer");
    if (referrer != params.end()) facts.referrer = referrer->second;
    facts.campaignId = config.getCampaignId();
    facts.variationId = config.getVariationId();
    facts.contextSvcName = config.getContextSvcName();
    facts.component = config.getComponent();
    facts.contextComName = config.getContextComName();
    facts.contextParams = config.getContextParams();
    facts.contextParamsEncoded = config.getContextParamsEncoded();

    // Without a workflow manager the screen, state, error and progress fields keep their defaults.
    if (WorkflowManager* workflow = context->workflowManager.get()) {
      const WorkflowStateRecord record = workflow->stateRecord();
      facts.screen = record.currentScreen;
      // The number and the name come from the same record, so they describe the same screen.
      facts.screenName = WorkflowScreenName(record.currentScreen);
      facts.stateName = WorkflowStateName(record.currentState);
      // The names cross over here: the record's alertText is the main error, and its errorText
      // becomes the sub error.
      facts.errorText = RecordText(record.alertText);
      facts.subErrorText = RecordText(record.errorText);
      facts.errorDetail = record.errorDetail;
      // Read separately from the state record, so the progress can be slightly newer than the
      // screen.
      const ProgressRecord progress = workflow->progressRecord();
      facts.minutesLeftMin = progress.minutesLeftMin;
      facts.minutesLeftMax = progress.minutesLeftMax;
      facts.progressPercent = progress.progressPercent;
    }
    facts.screenSetTime = context->screenSetTime;
    if (ViewMediatorBase* view = context->viewMediator.get()) {
      facts.ssoMode = view->webSSOMode;
      facts.socialSignIn = view->socialSignInStarted;
    }
    if (context->userProfile) facts.profile = context->userProfile->snapshot();
    return facts;
  }

  // May create the guid as a side effect. The flag generated is written on every path, so the
  // caller's initial value does not matter.
  std::string contextGuid(bool& generated) override {
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    if (context == nullptr) {
      generated = false;
      return "";
    }
    std::string init;
    const std::string guid = context->configXml.getOrCreateContextGuid(init);
    // The configuration reports creation as text; anything but exactly "true" counts as an
    // existing guid.
    generated = init == "true";
    return guid;
  }

  quenta::Logger* logger() override {
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    // Null without a context, so the receiver has to accept a missing logger.
    return context != nullptr ? context->getLogger() : nullptr;
  }

  // Needs no application context, so it also works on a thread that outlives it.
  bool cpuDetails(std::map<std::string, std::string>& details) override {
    return quenta::GetCPUDetails(details, nullptr);
  }
};

}  // namespace

std::unique_ptr<InstallerFactsSource> MakeContextFactsSource() {
  return std::make_unique<ContextFactsSource>();
}
