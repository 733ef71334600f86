#pragma once

#include <functional>
#include <future>
#include <string>
#include <utility>

namespace zorvo {
namespace tolv {
namespace internal {
namespace threading {

class ThreadWrapper {
 public:
  // Runs the task on a thread of its own named after it; the future is ready when the task has
  // ended, however it ended, and never carries an exception. Destroying the last handle to the
  // future waits for the task.
  template <typename T>
  static std::future<T> RunAsync(std::function<T()>&& task, std::string taskName);

  // Names the calling thread with the text exactly.
  static int SetThreadName(const std::string& name);

  // The body of every named thread of the library: names the thread, runs the task with its
  // exceptions dropped, and gives the thread its old name back.
  static void RunNamed(const std::function<void()>& task, const std::string& taskName);
};

template <>
inline std::future<void> ThreadWrapper::RunAsync<void>(std::function<void()>&& task,
                                                        std::string taskName) {
  return std::async(std::launch::async,
                    [task = std::move(task), taskName = std::move(taskName)]() {
                      RunNamed(task, taskName);
                    });
}

}  // namespace threading
}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
