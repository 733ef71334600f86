// The system, network and compatibility checks after the locks.

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "WorkflowManager.h"

void WorkflowManager::processCheckGeneralSystemRequirementsState() { placeholderState(__func__); }
void WorkflowManager::processCheckForProxyState() { placeholderState(__func__); }
void WorkflowManager::processNetworkCheckState() { placeholderState(__func__); }
void WorkflowManager::processPlatformCompatibilityState() { placeholderState(__func__); }
void WorkflowManager::processProductSystemRequirementsState() { placeholderState(__func__); }
