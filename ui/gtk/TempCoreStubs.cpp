// Temporary stand-ins for the toolkit-independent core while it is built elsewhere; removed
// before this branch is merged.
#include <condition_variable>
#include <mutex>

#include "AppController.h"
#include "CoreLog.h"
#include "HTMLViewProxyManager.h"
#include "HtmlView.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "PageBridge.h"
#include "ViewMediatorUI.h"

namespace uithread {
namespace {
// Borrowed pointer that nothing here deletes. While it is null, tasks run directly on the calling
// thread.
MainLoop* g_loop = nullptr;
bool g_ended = false;
}  // namespace
// Clearing g_ended lets tasks run again when a new loop follows one that has ended.
void SetMainLoop(MainLoop* loop) { g_loop = loop; g_ended = false; }
// Runs the task inline when there is no loop or the caller is already on the main thread, because
// waiting there would block the thread that has to run it. With wait, true means the task has
// finished; without it, true means only that the loop accepted the post.
bool RunOnMainThread(const Task& task, bool wait) {
  if (g_ended) return false;
  if (g_loop == nullptr || g_loop->isMainThread()) { task(); return true; }
  if (!wait) return g_loop->post(task);
  // The mutex, condition and flag are shared because the wait can also end through g_ended,
  // leaving a queued task that outlives this stack frame. The lambda copies the task for the same
  // reason.
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto done = std::make_shared<bool>(false);
  // The task runs before the lock is taken, so it never holds the mutex. Setting the flag under
  // the lock keeps the waiter from missing the notification.
  if (!g_loop->post([=] { task(); std::lock_guard<std::mutex> l(*m); *done = true; cv->notify_all(); })) return false;
  std::unique_lock<std::mutex> l(*m);
  cv->wait(l, [&] { return *done || g_ended; });
  return *done;
}
void MainLoopEnded() { g_ended = true; }
}  // namespace uithread

namespace pagebridge {
void HandlePageCall(const HtmlViewInitData& view, const std::string& method,
                    const std::vector<Argument>& arguments) {
  if (method == view.messageFromHtmlFnName) {
    // Both arguments must be text or the call is dropped; further arguments are ignored.
    if (arguments.size() < 2 || !arguments[0].isText || !arguments[1].isText) return;
    if (view.messageCallbackFnPtr) view.messageCallbackFnPtr(arguments[0].text, arguments[1].text, view.callbackContext);
    return;
  }
  const char* names[] = {"logError", "logWarn", "logInfo", "logDebug", "logTrace"};
  // The position gives the level: logError is 50 - 0 = 50, logInfo 30, logTrace 10. Text is cut at
  // 4096 bytes and passed through "%s", so percent signs from the page are not read as formats.
  for (int i = 0; i < 5; ++i)
    if (method == names[i] && !arguments.empty() && arguments[0].isText)
      CoreLog("JS", 50 - 10 * i, "", "%s", arguments[0].text.substr(0, 4096).c_str());
}
// Each generated function posts its own name as method, which HandlePageCall compares, so the log
// names in both places must match.
std::string BridgeScript(const HtmlViewInitData& view, const std::string& handlerName) {
  std::string s = "(function(){const h=window.webkit.messageHandlers['" + handlerName + "'];"
      "const post=(m)=>function(...a){h.postMessage({method:m,args:a});};"
      "const o={};for(const m of ['" + view.messageFromHtmlFnName + "','logError','logWarn','logInfo','logDebug','logTrace'])o[m]=post(m);"
      "Object.defineProperty(window,'" + view.jsObjectName + "',{value:Object.freeze(o)});})();";
  return s;
}
}  // namespace pagebridge

namespace {
HTMLViewProxyManager* g_proxy = nullptr;
std::mutex g_proxyMutex;
AppController* g_shared = nullptr;
HtmlView::DelegateFactory g_factory;
}  // namespace
HTMLViewProxyManager* HTMLViewProxyManager::getHTMLViewProxyManagerInstance() {
  std::lock_guard<std::mutex> l(g_proxyMutex);
  if (!g_proxy) g_proxy = new HTMLViewProxyManager();
  return g_proxy;
}
bool HTMLViewProxyManager::hasInstance() { return g_proxy != nullptr; }
void HTMLViewProxyManager::addWebViewReference(const void* v) { getHTMLViewProxyManagerInstance()->webViewInstances_.push_back(v); }
void HTMLViewProxyManager::removeWebViewReference(const void*) {}
void HTMLViewProxyManager::setProxyCrdentials(const std::string& u, const std::string& p) {
  std::lock_guard<std::mutex> l(mutex_);
  // A new object replaces the old one, so a caller still holding an earlier result of
  // credentials() keeps a matching user and password.
  credentials_ = std::make_shared<ProxyCredentials>(ProxyCredentials{u, p});
}
std::shared_ptr<const ProxyCredentials> HTMLViewProxyManager::credentials() const {
  std::lock_guard<std::mutex> l(mutex_);
  return credentials_;
}
namespace HTMLViewProxyHandler {
// An empty user counts as no credentials; an empty password does not.
ChallengeAnswer answerChallenge(bool isProxyChallenge, const ProxyCredentials& c) {
  return isProxyChallenge && !c.user.empty() ? ChallengeAnswer::kUseProxyCredentials : ChallengeAnswer::kPassToPage;
}
}  // namespace HTMLViewProxyHandler

void HtmlView::setDelegateFactory(DelegateFactory f) { g_factory = std::move(f); }
HtmlView::~HtmlView() { destroy(); }
bool HtmlView::destroy() { delegate_.reset(); return true; }

AppController::AppController(AppWindowBackend& backend) : backend_(backend) {}
AppController::~AppController() = default;
AppController* AppController::shared() { return g_shared; }
void AppController::setShared(AppController* c) { g_shared = c; }
void AppController::applicationDidFinishLaunching(const std::string&) {}
bool AppController::applicationShouldTerminate() { return false; }
bool AppController::windowShouldClose() { return false; }
void AppController::windowDidResize() {}
bool Type3WindowDelegate::windowShouldClose() { return false; }

void bringApplicationToFront() {}
std::string getWindowDimsArgument() { return ""; }
void setWindowCloseButtonEnabled(bool) {}
// Callers get a null pointer and must check it before use.
std::unique_ptr<ViewMediatorUI> ViewMediatorUI::create(int, char**) { return nullptr; }
