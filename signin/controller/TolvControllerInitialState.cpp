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

// The owner waits after start-up for one notification of the state it starts in. A sign-in
// request gives exactly that: the data notifier when a stored device token yields an access
// token (or when no workflow can be had), the workflow notifier when the user must see a page
// (the sign-in page, or the proxy or offline workflow).
void TolvController::QueueInitialStateReport() {
  // Without a notifier there is nobody to tell.
  if (!dataNotifier && !workflowNotifier) return;
  if (initialStateQueued.exchange(true)) return;
  const unsigned long id = SignInInternal(std::string(), false);
  LibraryLog(kTag, kLogInfo, "", "%s: initial sign-in state reported by request id: %lu",
             "InitializeWorkflows", id);
}

}  // namespace tolvcontroller
}  // namespace zorvo
