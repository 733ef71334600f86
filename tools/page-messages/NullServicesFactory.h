#pragma once

#include <memory>

#include "ManagerFactory.h"

// The application core's own managers with every service that could reach outside the process
// (analytics, sign-in, the elevated child, the desktop app, the window) in its null form,
// whatever the installer's default factory makes of them.
class NullServicesFactory : public DefaultManagerFactory {
 public:
  std::unique_ptr<UserProfile> createUserProfile() override;
  std::unique_ptr<MessageGateway> createMessageGateway(ApplicationContext& context) override;
  std::unique_ptr<WorkflowManager> createWorkflowManager(ApplicationContext& context) override;
  std::unique_ptr<SurveyManager> createSurveyManager() override;
  std::unique_ptr<ProductsData> createProductsData() override;
  std::unique_ptr<AsyncProductInstallManager> createAsyncProductInstallManager() override;
  std::unique_ptr<SkelmWrapperHelper> createSkelmWrapperHelper() override;
  std::unique_ptr<VLDManager> createVLDManager() override;
  std::unique_ptr<UIBridge> createUIBridge() override;
  std::unique_ptr<ViewMediatorBase> createViewMediatorUI(int argc, char** argv) override;
  std::unique_ptr<ViewMediatorBase> createViewMediatorSilent() override;
  std::unique_ptr<ProductInstallManager> createProductInstallManager() override;
  std::unique_ptr<OnboardingCarouselManager> createOnboardingCarouselManager() override;
  std::unique_ptr<HrvWorkflowHandler> createHrvWorkflowHandler() override;
  std::unique_ptr<QTRWrapper> createQTRWrapper() override;
  std::unique_ptr<IngestWrapper> createIngestWrapper() override;
  std::unique_ptr<WebSSOHelper> createWebSSOHelper() override;
};
