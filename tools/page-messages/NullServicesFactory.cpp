/*
 * Supplies the application core with null services, so that the example printer can run its real
 * message senders without a live service behind them. The context is configured with this factory
 * and gets its managers through the virtual create methods, each of which builds a new object and
 * passes ownership to the caller. The factory keeps no state, so the calls may come in any order.
 * Whatever is not overridden here still comes from DefaultManagerFactory.
 */
#include "NullServicesFactory.h"

#include "NullViewMediator.h"
#include "YRTUtils.h"

std::unique_ptr<UserProfile> NullServicesFactory::createUserProfile() {
  return std::make_unique<NullUserProfile>();
}

std::unique_ptr<MessageGateway> NullServicesFactory::createMessageGateway(ApplicationContext&) {
  return std::make_unique<NullMessageGateway>(false, false);
}

std::unique_ptr<WorkflowManager> NullServicesFactory::createWorkflowManager(
    ApplicationContext& context) {
  // The workflow manager is the real class, since PrintExamples moves it from screen to screen
  // with setCurrentScreen; just the utilities handed to it are null.
  return std::make_unique<WorkflowManager>(context, std::make_unique<NullYRTUtils>());
}

std::unique_ptr<SurveyManager> NullServicesFactory::createSurveyManager() {
  return std::make_unique<NullSurveyManager>();
}

std::unique_ptr<ProductsData> NullServicesFactory::createProductsData() {
  return std::make_unique<NullProductsData>();
}

std::unique_ptr<AsyncProductInstallManager>
NullServicesFactory::createAsyncProductInstallManager() {
  return std::make_unique<NullAsyncProductInstallManager>();
}

std::unique_ptr<SkelmWrapperHelper> NullServicesFactory::createSkelmWrapperHelper() {
  return std::make_unique<NullSkelmWrapperHelper>();
}

std::unique_ptr<VLDManager> NullServicesFactory::createVLDManager() {
  return std::make_unique<NullVLDManager>();
}

std::unique_ptr<UIBridge> NullServicesFactory::createUIBridge() {
  return std::make_unique<NullUIBridge>();
}

// The arguments are ignored, and the silent variant below returns the same null class.
std::unique_ptr<ViewMediatorBase> NullServicesFactory::createViewMediatorUI(int, char**) {
  return std::make_unique<NullViewMediator>();
}

std::unique_ptr<ViewMediatorBase> NullServicesFactory::createViewMediatorSilent() {
  return std::make_unique<NullViewMediator>();
}

std::unique_ptr<ProductInstallManager> NullServicesFactory::createProductInstallManager() {
  return std::make_unique<NullProductInstallManager>();
}

std::unique_ptr<OnboardingCarouselManager>
NullServicesFactory::createOnboardingCarouselManager() {
  return std::make_unique<NullOnboardingCarouselManager>();
}

std::unique_ptr<HrvWorkflowHandler> NullServicesFactory::createHrvWorkflowHandler() {
  return std::make_unique<NullHrvWorkflowHandler>();
}

std::unique_ptr<QTRWrapper> NullServicesFactory::createQTRWrapper() {
  return std::make_unique<NullQTRWrapper>();
}

std::unique_ptr<IngestWrapper> NullServicesFactory::createIngestWrapper() {
  return std::make_unique<NullIngestWrapper>();
}

std::unique_ptr<WebSSOHelper> NullServicesFactory::createWebSSOHelper() {
  return std::make_unique<NullWebSSOHelper>();
}
