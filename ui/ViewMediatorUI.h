#pragma once

// The mediator of an interactive run: owns the window's web views (the installer page, the
// sign-in page and the type3 sign-in window's page), starts the page with its start-up data
// and translations, answers the page's window gestures and sends page actions to the workflow,
// or to the elevated child in states only the child runs.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HtmlView.h"
#include "NativeLibrary.h"
#include "OSBarProgressControl.h"
#include "SignInWorker.h"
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

  // ---- sign-in views (ViewMediatorUISignIn.cpp) ----
  // Loads the sign-in page (or web single sign-on's waiting page) into the hidden sign-in view.
  // Runs on its caller's thread: the workflow's or the sign-in worker's.
  void showSignInView() override;
  // An address the sign-in view finished loading, was sent to on the intercept origin, or
  // failed on; true when it was handled. Main thread.
  bool handleLoadComplete(const std::string& url, bool fromFailure);
  void handleKavixType3LoadComplete(const std::string& url);
  // The type3 window's view, loading the address.
  void createKavixType3View(const std::string& url, const std::string& title);

  static void onKavixViewLoadComplete(const std::string& url, void* context);
  static void onKavixViewLoadError(int32_t type, const std::string& url, int32_t code,
                                   void* context);
  static void onKavixViewLoadWarning(int32_t type, const std::string& pageUrl,
                                     const std::string& failingUrl, int32_t code, void* context);
  static void onKavixType3ViewLoadComplete(const std::string& url, void* context);
  static void onKavixType3ViewLoadError(int32_t type, const std::string& url, int32_t code,
                                        void* context);
  static void onKavixType3ViewLoadWarning(int32_t type, const std::string& pageUrl,
                                          const std::string& failingUrl, int32_t code,
                                          void* context);

  // The views' load error handling (also for addresses refused before loading).
  void handleKavixLoadError(int32_t type, const std::string& url, int32_t code);
  void handleKavixType3LoadError(int32_t type, const std::string& url, int32_t code);
  void handleMainLoadError(int32_t type, const std::string& url, int32_t code);

  // A load error was handled: later events of that view are ignored until sign-in starts over
  // (the sign-in view) or a new type3 view is made. Written on the main thread, read anywhere.
  std::atomic<bool> kavixLoadFailed{false};
  std::atomic<bool> type3LoadFailed{false};
  SignInWorker& signInWorker() { return signInWorker_; }
  // Ends the sign-in worker (its running task first); later follow-ups are dropped.
  void stopBackgroundWork() override;

 private:
  // The intercept address's outcome (device token, code, error or none).
  bool handleInterceptedAddress(const std::string& url, const std::string& origin,
                                const std::string& path);
  bool handleType3Redirect(const std::string& url, const std::string& path);
  bool handleDelegationStart(const std::string& url);
  bool handleDelegationEnd(const std::string& url);
  bool handleDelegationError();
  // Loads a page the sign-in service named into the sign-in view, or handles it as a refused
  // load of that view.
  void loadSignInPage(const std::string& url);
  void exchangeAuthCode(const std::string& code);
  void sendNetworkErrorAlertLater(const std::string& detail);
  // "trn.number" and "trn.quantity" in web single sign-on mode.
  void addTransactionParams(std::map<std::string, std::string>& params);
  std::string signInSubcategory() const;

  SignInWorker signInWorker_;

 public:
  // ---- end of sign-in views ----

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
