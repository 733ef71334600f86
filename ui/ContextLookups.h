#pragma once

// The context's managers as the window's code reaches them: null once the context is gone.

#include "ApplicationContext.h"
#include "MainWindow.h"
#include "UserProfile.h"
#include "ViewMediatorUI.h"
#include "WorkflowManager.h"

namespace uicontext {

inline ViewMediatorUI* Mediator() { return dynamic_cast<ViewMediatorUI*>(getViewMediator()); }

inline WorkflowManager* Workflow() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  return context != nullptr ? context->workflowManager.get() : nullptr;
}

inline UserProfile* Profile() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  return context != nullptr ? context->userProfile.get() : nullptr;
}

}  // namespace uicontext
