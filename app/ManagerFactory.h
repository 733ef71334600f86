#pragma once

#include <memory>

#include "CompatibilityCheck.h"
#include "ContentServices.h"
#include "DesktopApp.h"
#include "FeaturesData.h"
#include "IngestWrapper.h"
#include "MessageGateway.h"
#include "MessagingClientConfig.h"
#include "OtherInstallerHandler.h"
#include "ProductsData.h"
#include "UIBridge.h"
#include "QTRWrapper.h"
#include "UserProfile.h"
#include "ViewMediatorBase.h"
#include "WebSSOHelper.h"
#include "WorkflowManager.h"

class ApplicationContext;

// Makes every manager the application context owns. The context asks for each one at the
// point of its start-up order; tests hand the context a factory of recording fakes.
class ManagerFactory {
 public:
  virtual ~ManagerFactory() = default;

  virtual std::unique_ptr<UserProfile> createUserProfile() = 0;
  // The gateway reads the process's flags through the context when it is set up.
  virtual std::unique_ptr<MessageGateway> createMessageGateway(ApplicationContext& context) = 0;
  virtual std::unique_ptr<WorkflowManager> createWorkflowManager(ApplicationContext& context) = 0;
  virtual std::unique_ptr<SurveyManager> createSurveyManager() = 0;
  virtual std::unique_ptr<CompatibilityCheck> createCompatibilityCheck() = 0;
  virtual std::unique_ptr<ProductsData> createProductsData() = 0;
  virtual std::unique_ptr<FeaturesData> createFeaturesData() = 0;
  virtual std::unique_ptr<AsyncProductInstallManager> createAsyncProductInstallManager() = 0;
  virtual std::unique_ptr<SkelmWrapperHelper> createSkelmWrapperHelper() = 0;
  virtual std::unique_ptr<VLDManager> createVLDManager() = 0;
  // The window toolkit's run loop and window operations.
  virtual std::unique_ptr<UIBridge> createUIBridge() = 0;
  // The page-showing mediator of an interactive run, and the one of silent runs and the child.
  virtual std::unique_ptr<ViewMediatorBase> createViewMediatorUI(int argc, char** argv) = 0;
  virtual std::unique_ptr<ViewMediatorBase> createViewMediatorSilent() = 0;
  virtual std::unique_ptr<ProductInstallManager> createProductInstallManager() = 0;
  virtual std::unique_ptr<OnboardingCarouselManager> createOnboardingCarouselManager() = 0;
  virtual std::unique_ptr<MessagingClientConfig> createMessagingClientConfig() = 0;
  virtual std::unique_ptr<OtherInstallerHandler> createOtherInstallerHandler() = 0;
  virtual std::unique_ptr<HrvWorkflowHandler> createHrvWorkflowHandler() = 0;
  virtual std::unique_ptr<QTRWrapper> createQTRWrapper() = 0;
  virtual std::unique_ptr<IngestWrapper> createIngestWrapper() = 0;
  virtual std::unique_ptr<WebSSOHelper> createWebSSOHelper() = 0;
};

// What this build has of each subsystem: the null services, which log and give the neutral
// result, and the application core's own managers.
class DefaultManagerFactory : public ManagerFactory {
 public:
  std::unique_ptr<UserProfile> createUserProfile() override;
  std::unique_ptr<MessageGateway> createMessageGateway(ApplicationContext& context) override;
  std::unique_ptr<WorkflowManager> createWorkflowManager(ApplicationContext& context) override;
  std::unique_ptr<SurveyManager> createSurveyManager() override;
  std::unique_ptr<CompatibilityCheck> createCompatibilityCheck() override;
  std::unique_ptr<ProductsData> createProductsData() override;
  std::unique_ptr<FeaturesData> createFeaturesData() override;
  std::unique_ptr<AsyncProductInstallManager> createAsyncProductInstallManager() override;
  std::unique_ptr<SkelmWrapperHelper> createSkelmWrapperHelper() override;
  std::unique_ptr<VLDManager> createVLDManager() override;
  std::unique_ptr<UIBridge> createUIBridge() override;
  std::unique_ptr<ViewMediatorBase> createViewMediatorUI(int argc, char** argv) override;
  std::unique_ptr<ViewMediatorBase> createViewMediatorSilent() override;
  std::unique_ptr<ProductInstallManager> createProductInstallManager() override;
  std::unique_ptr<OnboardingCarouselManager> createOnboardingCarouselManager() override;
  std::unique_ptr<MessagingClientConfig> createMessagingClientConfig() override;
  std::unique_ptr<OtherInstallerHandler> createOtherInstallerHandler() override;
  std::unique_ptr<HrvWorkflowHandler> createHrvWorkflowHandler() override;
  std::unique_ptr<QTRWrapper> createQTRWrapper() override;
  std::unique_ptr<IngestWrapper> createIngestWrapper() override;
  std::unique_ptr<WebSSOHelper> createWebSSOHelper() override;
};
