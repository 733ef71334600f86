/*
 * Holds what one asynchronous operation needs: its result type, id, notifiers, API and task.
 */
#include "Request.h"

#include <utility>

namespace zorvo {
namespace tolvcontroller {

Request::Request(ResultType resultTypeIn, unsigned long requestIdIn, Notifier dataNotifierIn,
                 Notifier workflowNotifierIn, RequestDataAPI apiIn,
                 std::function<std::future<void>()> taskIn)
    : resultType(resultTypeIn),
      requestId(requestIdIn),
      dataNotifier(std::move(dataNotifierIn)),
      workflowNotifier(std::move(workflowNotifierIn)),
      api(apiIn),
      task(std::move(taskIn)) {}

Request::~Request() = default;

bool Request::IsJumpUrl(const std::string& url) const {
  // find gives npos when the text is absent, so an address containing that path anywhere yields
  // false and an empty one yields true.
  return url.find("/kavix/jump/") == std::string::npos;
}

}  // namespace tolvcontroller
}  // namespace zorvo
