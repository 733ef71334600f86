#include <string>

#include "TolvController.h"
#include "signin/base/LibraryLog.h"

namespace zorvo {
namespace tolvcontroller {

using tolv::internal::kLogInfo;
using tolv::internal::LibraryLog;

namespace {

const char kTag[] = "TolvController";

}  // namespace

void TolvController::QueueInitialStateReport() {
  // Without a notifier there is nobody to tell.
  if (!dataNotifier && !workflowNotifier) return;
  if (initialStateQueued.exchange(true)) return;
  LibraryLog(kTag, kLogInfo, "", "%s: initial sign-in state not reported yet",
             "InitializeWorkflows");
}

}  // namespace tolvcontroller
}  // namespace zorvo
