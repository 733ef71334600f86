// The states whose work this build does not have yet. Each ends the run with a clear log line
// and error 1 instead of waiting for work that never comes.

#include "ApplicationContext.h"
#include "LogCallback.h"
#include "WorkflowManager.h"

void WorkflowManager::placeholderState(const char* handler) {
  quenta::ProgramLogCallback(50, "YRTB", "WorkflowManager", "", "", "%s: %s", handler,
                             "this state is not available in this build");
  setErrorText("StateNotAvailable");
  setWorkflowError(1, 0);
  setCurrentState(WorkflowState::FATAL_ERROR_STATE);
}

void WorkflowManager::processDownloadZvlApplicationXmlState() { placeholderState(__func__); }
void WorkflowManager::processDownloadAndLoadBrenkState() { placeholderState(__func__); }
void WorkflowManager::StartInstallWorkflow() { placeholderState(__func__); }
void WorkflowManager::processPostZVLAdminState() { placeholderState(__func__); }
void WorkflowManager::processPostZvlInstallParentState() { placeholderState(__func__); }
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
