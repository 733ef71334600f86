#include <cstdio>

#include "ApplicationContext.h"
#include "LogCallback.h"

// Entry of the bundle's executable: pre-initialise, initialise and start the workflow. The
// other run modes (launch only, clean-up, extraction, the elevated child's wait) are not wired
// yet.
int main(int argc, char** argv) {
  ApplicationContext* context = ApplicationContext::getInstance();
  if (!context->preInitialize(argc, argv)) {
    quenta::ProgramLogCallback(50, "YRTB", "Main", "", "", "%s",
                               "Inside main. Pre-Initialize failed. Exiting application.");
    ApplicationContext::destroyInstance();
    return 701;
  }
  int result = 0;
  if (!context->initialize(argc, argv)) {
    result = 1;
  } else if (!context->startWorkflow()) {
    result = 1;
  } else {
    // The workflow's last error code is the run's exit code.
    result = context->workflowManager->waitForWorkflowThread();
  }
  ApplicationContext::destroyInstance();
  return result;
}
