#pragma once

// The installer's real window with its page and a context of recording managers: the mediator,
// its page and the workflow's thread run; the fixture's own window is not shown.

#include <glib.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "AppController.h"
#include "ApplicationContext.h"
#include "GtkAppWindow.h"
#include "RecordingContextFactory.h"
#include "ViewMediatorUI.h"
#include "WindowFixture.h"
#include "WorkflowManager.h"

namespace velmora_test {

class InstallerWindowTest : public WindowTest {
 protected:
  static void SetUpTestSuite() {
    // Snapshots read what the views drew into the window; without compositing they draw there
    // directly (and the software renderer of the test display is spared). The toolkit reads
    // it once, so every suite of the program sets it.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    WindowTest::SetUpTestSuite();
  }
  void SetUp() override {}
  void TearDown() override { ApplicationContext::destroyInstance(); }

  static std::string PageUrl() {
    const std::string path =
        std::string(INSTALL_BUNDLE_DIR) + "/Contents/Resources/resources/index.html";
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string url = uri != nullptr ? uri : "";
    g_free(uri);
    return url;
  }

  // The page's value of a script that gives a string; empty otherwise.
  std::string PageText(const std::string& script) {
    std::string result;
    if (!mediator_->mainHtmlView().executeScript(script, 0, result)) return "";
    Json::Value value;
    std::string errors;
    Json::CharReaderBuilder reader;
    std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
    if (!parser->parse(result.data(), result.data() + result.size(), &value, &errors)) return "";
    return value.isString() ? value.asString() : "";
  }

  // Runs the window with the page until body has run: body starts once the page has started and
  // ready holds. False when the run did not end by itself.
  bool RunPageWindow(const std::function<bool()>& ready,
                     const std::function<void(GtkAppWindow&)>& body) {
    const AppRun run = RunAppWindow(
        [](GtkApplication*, GtkAppWindow&) {
          AppController::shared()->applicationDidFinishLaunching(PageUrl());
        },
        [&](GtkApplication*, GtkAppWindow& window) {
          [&] {
            ASSERT_TRUE(SpinUntil([&] {
              return !PageText("document.body.dataset.locale || ''").empty() && ready();
            })) << "the page did not start";
            body(window);
          }();
          window.terminate();
        },
        [this] {
          // The workflow's thread calls the mediator: it goes first.
          workflow_->stopWorkflowThreads();
          context_->viewMediator.reset();
          mediator_ = nullptr;
        });
    return run.ended;
  }

  // A context of recording managers with the main window's mediator; the workflow waits before
  // its locks, so what the window shows is the test's to drive.
  void MakeRecordingContext() {
    ApplicationContext::Setup setup;
    setup.factory = std::make_unique<RecordingContextFactory>(std::make_shared<Journal>());
    setup.bundlePath = INSTALL_BUNDLE_DIR;
    setup.isAdmin = false;
    ApplicationContext::configure(std::move(setup));
    context_ = ApplicationContext::getInstance();
    UseMainMediator();
    workflow_ = context_->workflowManager.get();
    workflow_->setHandler(WorkflowState::ACQUIRE_LOCKS, [] {});
  }

  // The main window's mediator on the context, in English, patient with a slow test display.
  void UseMainMediator() {
    context_->viewMediator = ViewMediatorUI::create(0, nullptr);
    mediator_ = static_cast<ViewMediatorUI*>(context_->viewMediator.get());
    mediator_->documentReadyTimeout = std::chrono::minutes(10);
    mediator_->loadTranslations("en_US");
  }

  ApplicationContext* context_ = nullptr;
  ViewMediatorUI* mediator_ = nullptr;
  WorkflowManager* workflow_ = nullptr;
};

}  // namespace velmora_test
