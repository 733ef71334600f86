#pragma once

// One interactive run without a toolkit: a context of recording fakes whose mediator is the
// main window's, headless views and a recording window.

#include <memory>
#include <string>
#include <vector>

#include "AppController.h"
#include "ApplicationContext.h"
#include "HeadlessWebViewDelegate.h"
#include "RecordingContextTest.h"
#include "RecordingWindowBackend.h"
#include "TestHelpers.h"
#include "ViewMediatorUI.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"

namespace velmora_test {

class WindowTest : public RecordingContextTest {
 protected:
  void SetUp() override {
    HtmlView::setDelegateFactory([this]() -> std::unique_ptr<WebViewDelegate> {
      auto view = std::make_unique<HeadlessWebViewDelegate>();
      views_.push_back(view.get());
      return view;
    });
    AppController::setShared(&controller_);
  }
  void TearDown() override {
    ApplicationContext::destroyInstance();
    AppController::setShared(nullptr);
    HtmlView::setDelegateFactory(nullptr);
    RecordingContextTest::TearDown();
  }

  // The context of a run with that bundle; its mediator is the main window's.
  ViewMediatorUI* MakeWindowContext(const std::string& bundle = "") {
    MakeContext(false, bundle);
    context_->viewMediator = ViewMediatorUI::create(0, nullptr);
    mediator_ = static_cast<ViewMediatorUI*>(context_->viewMediator.get());
    mediator_->clock = [this] { return now_; };
    return mediator_;
  }

  // The workflow thread the first "documentReady" starts must not take the machine-wide locks.
  void KeepWorkflowIdle() { workflow_->setHandler(WorkflowState::ACQUIRE_LOCKS, [] {}); }

  void CreateViews() {
    mediator_->createWebViews(backend_.mainViewParent(), "file:///bundle/index.html");
  }
  HeadlessWebViewDelegate* MainView() {
    return static_cast<HeadlessWebViewDelegate*>(mediator_->mainHtmlView().delegate());
  }
  // The names the page received, in order.
  std::vector<std::string> PageNames() {
    std::vector<std::string> names;
    if (MainView() == nullptr) return names;
    for (const auto& message : MainView()->messages()) names.push_back(message.first);
    return names;
  }
  std::string PageData(const std::string& name) {
    std::string data;
    if (MainView() == nullptr) return data;
    for (const auto& message : MainView()->messages())
      if (message.first == name) data = message.second;
    return data;
  }

  RecordingWindowBackend backend_;
  AppController controller_{backend_};
  ViewMediatorUI* mediator_ = nullptr;
  std::vector<HeadlessWebViewDelegate*> views_;
  int64_t now_ = 1000;
};

}  // namespace velmora_test
