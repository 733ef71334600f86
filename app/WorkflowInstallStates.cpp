// The install states: the application description, the engine, and what follows the install.

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "WorkflowManager.h"

void WorkflowManager::processDownloadZvlApplicationXmlState() { placeholderState(__func__); }
void WorkflowManager::processDownloadAndLoadBrenkState() { placeholderState(__func__); }
void WorkflowManager::processPostZVLAdminState() { placeholderState(__func__); }
void WorkflowManager::processPostZvlInstallParentState() { placeholderState(__func__); }

void WorkflowManager::waitForInstallThread() {}
