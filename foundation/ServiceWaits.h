#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace quenta {

class HTTPConnector;

// The requests a caller blocks on while the person may want an answer now (a close of the
// window): cancel() ends every request that joined with result 5, and every request that joins
// later, until resume(). Requests join for the time they run, through a Member on their stack.
class ServiceWaits {
 public:
  ServiceWaits() = default;
  ServiceWaits(const ServiceWaits&) = delete;
  ServiceWaits& operator=(const ServiceWaits&) = delete;

  void cancel();
  void resume();
  // A cancel was given and no resume since: a request that ended meanwhile may have been cut.
  bool cancelled() const;
  // Waits the time unless a cancel comes first (or was given); false when it did.
  bool pause(std::chrono::milliseconds time);

  // The connector's requests are the group's while this lives. A null group: nothing happens.
  class Member {
   public:
    Member(ServiceWaits* group, HTTPConnector& connector);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    ServiceWaits* group_;
    HTTPConnector& connector_;
  };

 private:
  mutable std::mutex lock_;  // both below
  std::condition_variable changed_;
  bool cancelled_ = false;
  std::set<HTTPConnector*> members_;
};

}  // namespace quenta
