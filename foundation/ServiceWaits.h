#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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

  // The request is the group's while this lives: the group's cancel calls cancel (under the
  // group's lock, so it must not wait on the group). A null group: nothing happens.
  class Member {
   public:
    Member(ServiceWaits* group, HTTPConnector& connector);
    Member(ServiceWaits* group, std::function<void()> cancel);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    friend class ServiceWaits;
    ServiceWaits* group_;
    std::function<void()> cancel_;
  };

  // The group of the calling thread while this lives: code that cannot be handed a group (a
  // library's synchronous calls) joins its requests to the one of the thread it runs on.
  class ThreadScope {
   public:
    explicit ThreadScope(ServiceWaits* group);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

   private:
    ServiceWaits* outer_;
  };
  // The calling thread's group, or null.
  static ServiceWaits* OfThisThread();

 private:
  mutable std::mutex lock_;  // both below
  std::condition_variable changed_;
  bool cancelled_ = false;
  std::set<Member*> members_;
};

}  // namespace quenta
