/*
 * Remembers per thread which request is running; each scope puts back the previous one, so nested
 * scopes must end in reverse order.
 */
#include "RequestRunScope.h"

namespace zorvo {
namespace tolvcontroller {

namespace {
thread_local const Request* t_running = nullptr;
}  // namespace

RequestRunScope::RequestRunScope(const Request* request) : previous_(t_running) {
  t_running = request;
}

RequestRunScope::~RequestRunScope() { t_running = previous_; }

bool RequestRunScope::IsInside(const Request* request) {
  return request != nullptr && t_running == request;
}

}  // namespace tolvcontroller
}  // namespace zorvo
