/*
 * Decides which process acts on a message from the page and carries that decision out.
 * RoutePageMessage is a pure function of the name, the workflow state and the two process flags;
 * DeliverPageMessage reads those from the application context, then hands the message to the
 * mediator, sends it through the gateway or logs that it was dropped.
 */
#include "PageMessageRouting.h"

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "ViewMediatorBase.h"
#include "WorkflowTypes.h"

namespace pagerouting {

namespace {

constexpr char kTag[] = "PageMessageRouting";

const char* const kChildActions[] = {"retryClicked", "cancelButtonClicked",
                                     "quitConfirmationYesClicked", "quitConfirmationNoClicked",
                                     "proxyAlertLoginButtonClicked"};

// A page-chosen name in a log line: printable ASCII, bounded.
std::string NameForLog(const std::string& name) {
  constexpr size_t kMax = 64;
  std::string out;
  for (char c : name.substr(0, kMax)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (name.size() > kMax) out += "...";
  return out;
}

}  // namespace

bool IsChildAction(const std::string& name) {
  for (const char* action : kChildActions)
    if (name == action) return true;
  return false;
}

// The child handles only the listed actions. Elsewhere a listed action is forwarded only in an
// admin-only state and without root: "retryClicked" then goes to the child, but is handled here
// when running as root. Other names are handled here in any state.
Route RoutePageMessage(const std::string& name, int32_t state, bool isRoot, bool isChild) {
  const bool childAction = IsChildAction(name);
  if (isChild) return childAction ? Route::kHandle : Route::kDrop;
  const bool adminOnly = (state & WorkflowState::kAdminOnly) != 0;
  return childAction && adminOnly && !isRoot ? Route::kForwardToChild : Route::kHandle;
}

void DeliverPageMessage(ViewMediatorBase& mediator, const std::string& name,
                        const std::string& data) {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  // Without a context there is nothing to route by, and the message is discarded without a log
  // line.
  if (context == nullptr) return;
  const int32_t state =
      context->workflowManager ? context->workflowManager->currentState() : WorkflowState::STATE_NONE;
  switch (RoutePageMessage(name, state, context->isAdmin, context->isChild)) {
    case Route::kHandle:
      mediator.processMessageFromView(name, data);
      return;
    case Route::kForwardToChild:
      // A missing gateway and a negative result are treated alike: a warning is logged, and the
      // message is not handled here instead.
      if (!context->messageGateway ||
          context->messageGateway->sendMessageToOtherViewMediator(name, data, true) < 0) {
        CoreLog(kTag, 40, "", "Page message %s could not be forwarded to the elevated process",
                NameForLog(name).c_str());
      }
      return;
    case Route::kDrop:
      CoreLog(kTag, 40, "", "Page message %s dropped: the elevated process does not act on it",
              NameForLog(name).c_str());
      return;
  }
}

}  // namespace pagerouting
