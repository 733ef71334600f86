/*
 * Builds one concrete object per factory method and hands sole ownership to the caller; nothing is
 * cached or shared here, so a second call gives a second object. Some of these objects depend on
 * the moment they are made: a constructor may read the application context or start a clock, so
 * the order of the calls matters to the caller.
 */
#include "ManagerFactory.h"

#include "ApplicationContext.h"
#include "NullViewMediator.h"
#include "ViewMediatorSilent.h"

std::unique_ptr<UserProfile> DefaultManagerFactory::createUserProfile() {
  return std::make_unique<NullUserProfile>();
}

std::unique_ptr<MessageGateway> DefaultManagerFactory::createMessageGateway(
    ApplicationContext& context) {
  // The two lambdas read the flags when the gateway calls them, not now, so a later change of
  // either flag is seen. They hold the context by reference, so it must outlive the gateway.
  return std::make_unique<NullMessageGateway>([&context] { return context.isAdmin.load(); },
                                              [&context] { return context.isChild.load(); });
}

std::unique_ptr<WorkflowManager> DefaultManagerFactory::createWorkflowManager(
    ApplicationContext& context) {
  return std::make_unique<WorkflowManager>(context, std::make_unique<YRTUtils>());
}

std::unique_ptr<SurveyManager> DefaultManagerFactory::createSurveyManager() {
  return std::make_unique<NullSurveyManager>();
}

std::unique_ptr<CompatibilityCheck> DefaultManagerFactory::createCompatibilityCheck() {
  return std::make_unique<CompatibilityCheck>();
}

std::unique_ptr<ProductsData> DefaultManagerFactory::createProductsData() {
  return std::make_unique<NullProductsData>();
}

std::unique_ptr<FeaturesData> DefaultManagerFactory::createFeaturesData() {
  return std::make_unique<FeaturesData>();
}

std::unique_ptr<AsyncProductInstallManager>
DefaultManagerFactory::createAsyncProductInstallManager() {
  return std::make_unique<NullAsyncProductInstallManager>();
}

std::unique_ptr<SkelmWrapperHelper> DefaultManagerFactory::createSkelmWrapperHelper() {
  return std::make_unique<NullSkelmWrapperHelper>();
}

std::unique_ptr<VLDManager> DefaultManagerFactory::createVLDManager() {
  return std::make_unique<NullVLDManager>();
}

std::unique_ptr<UIBridge> DefaultManagerFactory::createUIBridge() {
  return std::make_unique<NullUIBridge>();
}

// The arguments stay unnamed because the null mediator takes none; the command line has no effect
// on this object.
std::unique_ptr<ViewMediatorBase> DefaultManagerFactory::createViewMediatorUI(int, char**) {
  return std::make_unique<NullViewMediator>();
}

std::unique_ptr<ViewMediatorBase> DefaultManagerFactory::createViewMediatorSilent() {
  return std::make_unique<ViewMediatorSilent>();
}

std::unique_ptr<ProductInstallManager> DefaultManagerFactory::createProductInstallManager() {
  return std::make_unique<NullProductInstallManager>();
}

std::unique_ptr<OnboardingCarouselManager>
DefaultManagerFactory::createOnboardingCarouselManager() {
  return std::make_unique<NullOnboardingCarouselManager>();
}

// The constructor reads the context singleton, so locale and user profile must be set before this
// call; without a profile the token stays empty.
std::unique_ptr<MessagingClientConfig> DefaultManagerFactory::createMessagingClientConfig() {
  return std::make_unique<MessagingClientConfig>();
}

// The handler notes its start time on construction, so the listener's elapsed time runs from this
// call and not from start().
std::unique_ptr<OtherInstallerHandler> DefaultManagerFactory::createOtherInstallerHandler() {
  return std::make_unique<OtherInstallerHandler>();
}

std::unique_ptr<HrvWorkflowHandler> DefaultManagerFactory::createHrvWorkflowHandler() {
  return std::make_unique<NullHrvWorkflowHandler>();
}

std::unique_ptr<QTRWrapper> DefaultManagerFactory::createQTRWrapper() {
  return std::make_unique<NullQTRWrapper>();
}

std::unique_ptr<IngestWrapper> DefaultManagerFactory::createIngestWrapper() {
  return std::make_unique<NullIngestWrapper>();
}

std::unique_ptr<WebSSOHelper> DefaultManagerFactory::createWebSSOHelper() {
  return std::make_unique<NullWebSSOHelper>();
}
