#pragma once

#include <memory>
#include <string>

#include "ZvlApplication.h"

// The workflow state machine. This build has no states yet: starting it fails with a clear log
// line, so a run ends instead of waiting for a workflow that never comes.
class WorkflowManager {
 public:
  WorkflowManager();
  virtual ~WorkflowManager();
  WorkflowManager(const WorkflowManager&) = delete;
  WorkflowManager& operator=(const WorkflowManager&) = delete;

  virtual bool StartWorkflow();

  // ESD runs: keeps the path of the packages' "ApplicationInfo.xml" and reads the desktop app's
  // version and platform from it.
  virtual bool initializeApplicationXML(const std::string& path);

  const std::string& applicationXMLPath() const { return applicationXMLPath_; }
  ZvlApplication& zvlApplication() { return *zvlApplication_; }

 private:
  std::string applicationXMLPath_;
  std::unique_ptr<ZvlApplication> zvlApplication_;
};
