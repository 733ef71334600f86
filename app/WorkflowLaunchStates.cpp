// The launch, product and termination states.

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "WorkflowManager.h"

void WorkflowManager::processLaunchZdsState() { placeholderState(__func__); }
void WorkflowManager::processInstallAsyncProductState() { placeholderState(__func__); }
void WorkflowManager::processInstallProductState() { placeholderState(__func__); }
void WorkflowManager::processPostProductInstallState() { placeholderState(__func__); }
void WorkflowManager::processLaunchVldState() { placeholderState(__func__); }
void WorkflowManager::processLaunchAlreadyInstalledProductState() { placeholderState(__func__); }

// Releases the locks and ends the worker loop; the rest of the ending (log collection, the
// desktop app's agent, the clean-up copy) comes with the termination state itself.
void WorkflowManager::processTerminateState() {
  quenta::ProgramLogCallback(30, "YRTB", "WorkflowManager", "", "", "%s",
                             "Terminating the workflow");
  releaseLocks(false);
  context_.isShuttingDown = true;
}
