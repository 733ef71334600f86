// The install thread and the engine's progress callback.

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "WorkflowManager.h"

void WorkflowManager::StartInstallWorkflow() { placeholderState(__func__); }
