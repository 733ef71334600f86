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
    std::printf("No install workflow is available in this build.\n");
    result = 1;
  }
  ApplicationContext::destroyInstance();
  return result;
}
