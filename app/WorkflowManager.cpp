#include "WorkflowManager.h"

#include "LogCallback.h"

namespace {
const char kModule[] = "YRTB";
const char kTag[] = "WorkflowManager";
}  // namespace

WorkflowManager::WorkflowManager() : zvlApplication_(std::make_unique<NullZvlApplication>()) {}

WorkflowManager::~WorkflowManager() = default;

bool WorkflowManager::StartWorkflow() {
  quenta::ProgramLogCallback(50, kModule, kTag, "", "StartWFError", "%s",
                             "No install workflow is available in this build.");
  return false;
}

bool WorkflowManager::initializeApplicationXML(const std::string& path) {
  if (path.empty()) {
    quenta::ProgramLogCallback(20, kModule, kTag, "", "", "%s",
                               "Inside initializeApplicationXML. Empty path");
    return false;
  }
  applicationXMLPath_ = path;
  return zvlApplication_->parseApplicationInfoXMLFromPath(path);
}
