#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace fileserver {

// One thread per accepted connection, so a stalled or slow download never holds up another.
// Each thread numbers its connection; handlers read the number with CurrentConnection.
class ConnectionWorkers : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> work) override;
  // Waits until every connection has ended.
  void shutdown() override;

  // The number of the connection served on this thread (0 outside a worker).
  static uint64_t CurrentConnection();

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  uint64_t active_ = 0;
  uint64_t started_ = 0;
};

}  // namespace fileserver
