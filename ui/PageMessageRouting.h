#pragma once

// Where a page message goes once it has left the page: this process's dispatcher, the elevated
// child, or nowhere. The user's process and the child decide with the same list, so the child
// never acts on a page action the user's process should have handled itself.

#include <cstdint>
#include <string>

class ViewMediatorBase;

namespace pagerouting {

enum class Route { kHandle, kForwardToChild, kDrop };

// The page actions the elevated child acts on: retry, cancel, the quit confirmation's answers
// and the proxy credentials. Exact, case-sensitive names.
bool IsChildAction(const std::string& name);

// state: the workflow state value; isRoot: this process runs as root; isChild: this process is
// the elevated child. The user's process forwards a child action while an administrator-only
// state runs and it is not root; the child handles only the child actions.
Route RoutePageMessage(const std::string& name, int32_t state, bool isRoot, bool isChild);

// Routes a page message of this process through the application context: the mediator's
// dispatcher, the gateway (as a message from the page) or a level-40 line. Without a context
// the message is dropped. The main window calls it for every page message it does not handle
// itself; the child's mediator for every message the parent forwards.
void DeliverPageMessage(ViewMediatorBase& mediator, const std::string& name,
                        const std::string& data);

}  // namespace pagerouting
