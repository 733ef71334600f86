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
