#pragma once

// A manager factory of recording fakes for the application context's tests. Every manager it
// makes notes its creation and destruction in one shared journal, and whether the context was
// already shutting down when it went; the factory keeps a plain pointer to each for the test.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ApplicationContext.h"
#include "ManagerFactory.h"
#include "RecordingViewMediator.h"
#include "UIBridge.h"
#include "YRTUtils.h"

namespace velmora_test {

class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // The entries that begin with the prefix, without it, in order.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& entry : entries())
      if (entry.compare(0, prefix.size(), prefix) == 0) out.push_back(entry.substr(prefix.size()));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

template <typename Manager>
class Tracked : public Manager {
 public:
  template <typename... Args>
  Tracked(std::shared_ptr<Journal> journal, std::string name, Args&&... args)
      : Manager(std::forward<Args>(args)...), journal_(std::move(journal)), name_(std::move(name)) {
    journal_->add("new " + name_);
  }
  ~Tracked() override {
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    journal_->add("delete " + name_);
    if (context != nullptr && !context->isShuttingDown) journal_->add("alive at delete " + name_);
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string name_;
};

class RecordingContextFactory : public ManagerFactory {
 public:
  explicit RecordingContextFactory(std::shared_ptr<Journal> journal)
      : journal_(std::move(journal)) {}

  std::unique_ptr<UserProfile> createUserProfile() override {
    return make<RecordingUserProfile>("UserProfile", &userProfile);
  }
  std::unique_ptr<MessageGateway> createMessageGateway(ApplicationContext&) override {
    return make<RecordingMessageGateway>("MessageGateway", &messageGateway);
  }
  std::unique_ptr<WorkflowManager> createWorkflowManager(ApplicationContext& context) override {
    auto checks = std::make_unique<RecordingYRTUtils>();
    tmpChecks = checks.get();
    return make<WorkflowManager>("WorkflowManager", &workflowManager, context, std::move(checks));
  }
  std::unique_ptr<SurveyManager> createSurveyManager() override {
    return make<RecordingSurveyManager>("SurveyManager", &surveyManager);
  }
  std::unique_ptr<CompatibilityCheck> createCompatibilityCheck() override {
    return make<CompatibilityCheck>("CompatibilityCheck");
  }
  std::unique_ptr<ProductsData> createProductsData() override {
    return make<RecordingProductsData>("ProductsData", &productsData);
  }
  std::unique_ptr<FeaturesData> createFeaturesData() override {
    return make<FeaturesData>("FeaturesData");
  }
  std::unique_ptr<AsyncProductInstallManager> createAsyncProductInstallManager() override {
    return make<RecordingAsyncProductInstallManager>("AsyncProductInstallManager",
                                                     &asyncProductInstallManager);
  }
  std::unique_ptr<SkelmWrapperHelper> createSkelmWrapperHelper() override {
    return make<RecordingSkelmWrapperHelper>("SkelmWrapperHelper");
  }
  std::unique_ptr<VLDManager> createVLDManager() override {
    return make<RecordingVLDManager>("VLDManager", &vldManager);
  }
  std::unique_ptr<UIBridge> createUIBridge() override {
    return make<RecordingUIBridge>("UIBridge", &uiBridge);
  }
  std::unique_ptr<ViewMediatorBase> createViewMediatorUI(int, char**) override {
    return make<RecordingViewMediator>("ViewMediatorUI", &viewMediator);
  }
  std::unique_ptr<ViewMediatorBase> createViewMediatorSilent() override {
    return make<RecordingViewMediator>("ViewMediatorSilent", &viewMediator);
  }
  std::unique_ptr<ProductInstallManager> createProductInstallManager() override {
    return make<RecordingProductInstallManager>("ProductInstallManager", &productInstallManager);
  }
  std::unique_ptr<OnboardingCarouselManager> createOnboardingCarouselManager() override {
    return make<RecordingOnboardingCarouselManager>("OnboardingCarouselManager",
                                                    &onboardingCarouselManager);
  }
  std::unique_ptr<MessagingClientConfig> createMessagingClientConfig() override {
    return make<MessagingClientConfig>("MessagingClientConfig");
  }
  std::unique_ptr<OtherInstallerHandler> createOtherInstallerHandler() override {
    return make<OtherInstallerHandler>("OtherInstallerHandler");
  }
  std::unique_ptr<HrvWorkflowHandler> createHrvWorkflowHandler() override {
    return make<RecordingHrvWorkflowHandler>("HrvWorkflowHandler");
  }
  std::unique_ptr<QTRWrapper> createQTRWrapper() override {
    return make<RecordingQTRWrapper>("QTRWrapper", &qtrWrapper);
  }
  std::unique_ptr<IngestWrapper> createIngestWrapper() override {
    return make<RecordingIngestWrapper>("IngestWrapper", &ingestWrapper);
  }
  std::unique_ptr<WebSSOHelper> createWebSSOHelper() override {
    return make<RecordingWebSSOHelper>("WebSSOHelper", &webSSOHelper);
  }

  // Valid while the context that owns them lives.
  RecordingUserProfile* userProfile = nullptr;
  RecordingMessageGateway* messageGateway = nullptr;
  WorkflowManager* workflowManager = nullptr;
  RecordingYRTUtils* tmpChecks = nullptr;
  RecordingSurveyManager* surveyManager = nullptr;
  RecordingProductsData* productsData = nullptr;
  RecordingAsyncProductInstallManager* asyncProductInstallManager = nullptr;
  RecordingViewMediator* viewMediator = nullptr;
  RecordingOnboardingCarouselManager* onboardingCarouselManager = nullptr;
  RecordingVLDManager* vldManager = nullptr;
  RecordingUIBridge* uiBridge = nullptr;
  RecordingProductInstallManager* productInstallManager = nullptr;
  RecordingQTRWrapper* qtrWrapper = nullptr;
  RecordingIngestWrapper* ingestWrapper = nullptr;
  RecordingWebSSOHelper* webSSOHelper = nullptr;

 private:
  template <typename Manager, typename Seen = Manager, typename... Args>
  std::unique_ptr<Tracked<Manager>> make(const std::string& name, Seen** seen = nullptr,
                                         Args&&... args) {
    auto manager =
        std::make_unique<Tracked<Manager>>(journal_, name, std::forward<Args>(args)...);
    if (seen != nullptr) *seen = manager.get();
    return manager;
  }

  std::shared_ptr<Journal> journal_;
};

// For probe programs: the process's context made with a recording factory; the factory for the
// caller to reach its fakes.
inline RecordingContextFactory* ConfigureRecordingContext(bool isAdmin) {
  auto factory = std::make_unique<RecordingContextFactory>(std::make_shared<Journal>());
  RecordingContextFactory* fakes = factory.get();
  ApplicationContext::Setup setup;
  setup.factory = std::move(factory);
  setup.isAdmin = isAdmin;
  ApplicationContext::configure(std::move(setup));
  return fakes;
}

}  // namespace velmora_test
