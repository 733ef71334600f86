// The welcome, sign-in and privacy-notice states.

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "WorkflowManager.h"

void WorkflowManager::processShowWelcomeScreenState() { placeholderState(__func__); }
void WorkflowManager::processStartSigninWorkflowState() { placeholderState(__func__); }
void WorkflowManager::processSigninCompleteState() { placeholderState(__func__); }
void WorkflowManager::processShowGDPRScreenState() { placeholderState(__func__); }
void WorkflowManager::processGDPRScreenShownState() { placeholderState(__func__); }
void WorkflowManager::processShowMainScreenState() { placeholderState(__func__); }
