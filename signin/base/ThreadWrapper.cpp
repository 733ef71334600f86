#include "signin/base/ThreadWrapper.h"

#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {
namespace threading {

int ThreadWrapper::SetThreadName(const std::string& name) {
  const std::string copy = name;
  return OSUtils::SetPthreadName(copy);
}

void ThreadWrapper::RunNamed(const std::function<void()>& task, const std::string& taskName) {
  const std::string previous = OSUtils::SetCurrentThreadName(taskName);
  try {
    task();
  } catch (...) {
    // A task reports its failures through its own state; nothing may reach the thread's start.
  }
  SetThreadName(previous);
}

}  // namespace threading
}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
