/*
 * Routes the application's launch, close, quit, resize and menu events to the view mediator, the
 * workflow manager and the toolkit backend. Close and quit share one test of the workflow: until
 * it has ended, the page gets a cancel message and the request is refused. The mediator found at
 * launch is kept for later resizes, while the application context is looked up on each use because
 * it may be gone. The type3 window's delegate reaches the controller through the shared atomic
 * pointer and does nothing with it when that is null.
 */
#include "AppController.h"

#include <atomic>

#include "ApplicationContext.h"
#include "MainWindow.h"
#include "ViewMediatorUI.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"

namespace {

std::atomic<AppController*> g_shared{nullptr};

ViewMediatorUI* ContextMediator() {
  return dynamic_cast<ViewMediatorUI*>(getViewMediator());
}

// A missing context or workflow manager reads as STATE_NONE, so it does not count as an ended
// workflow.
int32_t CurrentState() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context == nullptr || !context->workflowManager) return WorkflowState::STATE_NONE;
  return context->workflowManager->currentState();
}

bool CollectingLogs() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  return context != nullptr && context->workflowManager &&
         context->workflowManager->isCollectingLogs.load();
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the pattern
  // cannot loop. With "Quit {0}" and "App" the match is at 5 and the next search starts at 8. The
  // pattern must not be empty, since it would match at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Every close and quit becomes the page's quit flow until the workflow has ended and no log
// collection runs: that one asks before it is given up, too.
bool StartQuitFlowUnlessEnded() {
  if (CurrentState() == WorkflowState::TERMINATE_BTX && !CollectingLogs()) return true;
  if (ViewMediatorBase* mediator = getViewMediator())
    mediator->handleMessageFromView("cancelButtonClicked", "");
  return false;
}

}  // namespace

AppController::AppController(AppWindowBackend& backend) : backend_(backend) {}

AppController::~AppController() {
  AppController* self = this;
  // Clears the shared pointer only while it still names this controller; one registered later
  // stays in place.
  g_shared.compare_exchange_strong(self, nullptr);
}

AppController* AppController::shared() { return g_shared.load(); }

void AppController::setShared(AppController* controller) { g_shared.store(controller); }

void AppController::applicationDidFinishLaunching(const std::string& pageUrl) {
  // Must come before the resize call below, which uses the kept mediator to place the new page.
  viewMediator_ = ContextMediator();
  if (viewMediator_ != nullptr) viewMediator_->createWebViews(backend_.mainViewParent(), pageUrl);
  windowDidResize();
}

bool AppController::applicationShouldTerminate() { return StartQuitFlowUnlessEnded(); }

bool AppController::windowShouldClose() {
  // Once the workflow has ended the window's close ends the application instead.
  if (StartQuitFlowUnlessEnded()) backend_.terminate();
  return false;
}

void AppController::windowDidResize() {
  // The page alone follows the window; the sign-in layout is laid out when it is shown.
  ViewMediatorUI* mediator = viewMediator_ != nullptr ? viewMediator_ : ContextMediator();
  if (mediator != nullptr && mediator->viewState() == 0 && !mediator->mainHtmlView().isEmpty())
    mediator->showMainView();
}

std::vector<WindowRect> AppController::adjustTrafficLights(int32_t contentHeight,
                                                           const std::vector<WindowRect>& buttons) {
  // Origins measured from the bottom of the content view, 28 below its top edge.
  static const int32_t kLeft[] = {15, 35, 55};
  // Works on a copy, so sizes and any button after the third come back unchanged. A content height
  // of 400 puts the first three at y = 372, with x = 15, 35 and 55.
  std::vector<WindowRect> placed = buttons;
  for (size_t i = 0; i < placed.size() && i < 3; ++i) {
    placed[i].x = kLeft[i];
    placed[i].y = contentHeight - 28;
  }
  return placed;
}

void AppController::localizeMenu(MenuItem& menu) {
  if (menu.submenu.empty()) return;
  ViewMediatorBase* mediator = getViewMediator();
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  for (MenuItem& item : menu.submenu) {
    if (item.separator) continue;
    // The current title is the lookup key, so a menu is translated once, from its untranslated
    // titles.
    std::string text = mediator != nullptr ? mediator->getLocalizedString("vli.menu." + item.title)
                                           : std::string();
    if (context != nullptr) ReplaceAll(text, "{0}", context->configXml.getProductName());
    if (!text.empty()) item.title = text;
    localizeMenu(item);
  }
}

void AppController::showMainView() {
  if (ViewMediatorUI* mediator = ContextMediator()) mediator->showMainView();
}

void AppController::showKavixView() {
  if (ViewMediatorUI* mediator = ContextMediator()) mediator->showKavixView();
}

void AppController::showKavixType3Window() {
  backend_.hideMainWindow();
  backend_.showType3Window();
}

void AppController::hideKavixType3Window() {
  backend_.hideType3Window();
  backend_.showMainWindow();
}

bool Type3WindowDelegate::windowShouldClose() {
  if (AppController* controller = AppController::shared()) controller->hideKavixType3Window();
  showMainViewOnMainThread();
  if (ViewMediatorBase* mediator = getViewMediator()) mediator->showStatusScreen(0);
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  // The state changes last, after the main window and its view have been asked for.
  if (context != nullptr && context->workflowManager)
    context->workflowManager->setCurrentState(WorkflowState::START_SIGNIN_WORKFLOW);
  return false;
}
