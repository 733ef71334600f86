#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ApplicationContext.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "RecordingContextFactory.h"

namespace velmora_test {

// A test with one application context made of recording fakes, whose log lines are captured;
// the context goes at the end of each test.
class RecordingContextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ApplicationContext::destroyInstance();
    quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_);
  }

  ApplicationContext* MakeContext(bool isAdmin = true, const std::string& bundlePath = "") {
    if (!capturing_) capturing_ = quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture_);
    auto factory = std::make_unique<RecordingContextFactory>(journal_);
    factory_ = factory.get();
    ApplicationContext::Setup setup;
    setup.factory = std::move(factory);
    setup.isAdmin = isAdmin;
    setup.bundlePath = bundlePath;
    setup.temporaryFolderName = temporaryFolderName_;
    ApplicationContext::configure(std::move(setup));
    context_ = ApplicationContext::getInstance();
    workflow_ = context_->workflowManager.get();
    return context_;
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  RecordingContextFactory* factory_ = nullptr;  // owned by the context
  ApplicationContext* context_ = nullptr;
  WorkflowManager* workflow_ = nullptr;
  CapturingTarget capture_{"YRTB_Logs"};
  // The name the next context gives its temporary folder; null: its own GUIDs.
  std::function<std::string()> temporaryFolderName_;

 private:
  bool capturing_ = false;
};

}  // namespace velmora_test
