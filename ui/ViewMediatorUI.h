#pragma once

// The mediator of an interactive run: owns the window's web views (the installer page, the
// sign-in page and the type3 sign-in window's page), starts the page with its start-up data
// and translations, answers the page's window gestures and sends page actions to the workflow,
// or to the elevated child in states only the child runs.

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HtmlView.h"
#include "NativeLibrary.h"
#include "OSBarProgressControl.h"
#include "ViewMediatorBase.h"

class ViewMediatorUI : public ViewMediatorBase {
 public:
  // Loads the automation hook when it is allowed (see the platform setting allowTestHook).
  static std::unique_ptr<ViewMediatorUI> create(int argc, char** argv);
  ~ViewMediatorUI() override;

  // The locale's table, else en_US's (the locale then becomes "en_US"); only names of the form
  // xx, xxx, xx_YY or xxx_YY name a table.
  void loadTranslations(std::string& locale);
  void loadTranslations(const std::string& locale) override;
  // The installer page and the sign-in page in the main window's content.
  void createWebViews(void* parentView, const std::string& pageUrl);
  // The page alone in the window, or the sign-in page under the page's top bar. Main thread.
  void showMainView();
  void showKavixView();

  void sendMessageToView(const std::string& name, const std::string& data) override;
  void handleMessageFromView(const std::string& name, const std::string& data) override;
  void terminateApplication() override;
  std::string getLocalizedString(const std::string& key) override;
  std::string getLocalizedURL(const std::string& key) override;
  void showWindow(const std::string& title) override;
  void hideWindow() override;
  void setProxyCredentials(const std::string& user, const std::string& password) override;

  // "initialize" (first) or "reinitialize", the spinner, the workflow's start (first time), the
  // window. Main thread.
  void initializeView(bool firstTime);
  // The start-up object and the window title.
  Json::Value buildInitializePayload(std::string& title);

  // The view callbacks: they find the mediator through the application context.
  static void onMessageFromHtml(const std::string& name, const std::string& data, void* context);
  static void onMainViewLoadError(int32_t type, const std::string& url, int32_t code,
                                  void* context);
  static void onMainViewLoadWarning(int32_t type, const std::string& pageUrl,
                                    const std::string& failingUrl, int32_t code, void* context);

  HtmlView& mainHtmlView() { return mainHtmlView_; }
  HtmlView& kavixHtmlView() { return kavixHtmlView_; }
  HtmlView& kavixType3HtmlView() { return kavixType3HtmlView_; }

  // Seconds since the epoch; tests give their own clock.
  std::function<int64_t()> clock;
  // How long the page may take to report "documentReady" before the window is given up.
  std::chrono::milliseconds documentReadyTimeout{30000};
  int32_t viewState() const;
  int32_t pausedSeconds() const;

  // ---- install progress (ViewMediatorUIProgress.cpp) ----
  // The reporters' kinds: the desktop app, its runtime set-up, its packages' set-up, the
  // asynchronous installs, the product and the product's extraction.
  enum ProgressKind : int32_t {
    kZVLProgress = 0,
    kVCRedistInitProgress = 1,
    kZdsInitProgress = 2,
    kAsyncProgress = 3,
    kProductProgress = 4,
    kProductExtractProgress = 5,
  };
  // One overall percentage from a reporter's, its estimate, the page's "updateProgress", the
  // icon's bar and the workflow's copy for the other process. Any thread.
  void updateProgress(int32_t kind, int32_t value);
  // The overall percentage (0..100) for a report; fills in the page's title, description and
  // flags and sends the messages that go with it.
  float computeProgress(int32_t kind, int32_t value, Json::Value& object);

 private:
  struct ProgressOutbox;
  // The weight and progress messages: true when the name was one of them (they never reach
  // the page).
  bool consumeProgressMessage(const std::string& name, const std::string& data);
  // With stateMutex_ held; what must be sent goes into the outbox.
  float computeProgressLocked(int32_t kind, int32_t value, float shown, bool surveyFetched,
                              Json::Value& object, ProgressOutbox& outbox);
  void sendProgressOutbox(const ProgressOutbox& outbox);

  // Guarded by stateMutex_ (the reporters' threads write them at once).
  int32_t zvlWeight_ = 50;
  int32_t asyncWeight_ = 50;
  int32_t productWeight_ = 0;
  int64_t progressStartTime_ = 0;
  int32_t minutesLeftMin_ = 10000;
  int32_t minutesLeftMax_ = 10002;
  bool completionToastShown_ = false;
  OSBarProgressControl dockProgress_;
  // ---- end of install progress ----

 private:
  ViewMediatorUI();
  void loadTestHook(int argc, char** argv);
  int64_t now() const;
  // The page came back (reloaded or ready again): it gets the screen and dialog it had.
  void resendPageState(const std::string& screenName, const std::string& screenData,
                       const std::string& dialogName, const std::string& dialogData);
  void startReadyWatch();
  void stopReadyWatch();
  void reportStartupFailure(const std::string& reason);

  HtmlView mainHtmlView_;
  HtmlView kavixHtmlView_;
  HtmlView kavixType3HtmlView_;
  std::string translationText_;
  Json::Value localizationMap_;
  quenta::NativeLibrary testHook_;
  using RegisterHTMLView = void (*)(const char* name, HtmlView* view);
  RegisterHTMLView registerHTMLView_ = nullptr;

  // The view state and the pause accounting are written by the page's, the workflow's and the
  // gateway's threads.
  mutable std::mutex stateMutex_;
  int32_t viewState_ = 0;
  int64_t alertShownTime_ = 0;
  int32_t pausedSeconds_ = 0;

  // What the page shows, to give a reloaded page: guarded by stateMutex_.
  std::string lastScreenName_;
  std::string lastScreenData_;
  std::string openDialogName_;
  std::string openDialogData_;
  int32_t documentReadyCount_ = 0;

  // The start-up watch: the page must become ready in time.
  std::mutex readyMutex_;
  std::condition_variable readyChanged_;
  bool pageReady_ = false;
  bool stopWatch_ = false;
  bool startupFailed_ = false;
  std::thread readyWatch_;
};
