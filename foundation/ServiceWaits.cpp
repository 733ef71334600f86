#include "ServiceWaits.h"

#include <algorithm>
#include <utility>

#include "HTTPConnector.h"

namespace quenta {

namespace {

thread_local ServiceWaits* threadGroup = nullptr;

}  // namespace

void ServiceWaits::cancel() {
  std::lock_guard<std::mutex> guard(lock_);
  cancelled_ = true;
  // Lasting for the request: a cancel given before its exchange starts is not lost.
  for (Member* member : members_) member->cancel_();
  changed_.notify_all();
}

void ServiceWaits::resume() {
  std::lock_guard<std::mutex> guard(lock_);
  cancelled_ = false;
}

bool ServiceWaits::cancelled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cancelled_;
}

bool ServiceWaits::pause(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_for(guard, std::max(time, std::chrono::milliseconds(0)),
                    [this] { return cancelled_; });
  return !cancelled_;
}

ServiceWaits::Member::Member(ServiceWaits* group, HTTPConnector& connector)
    : Member(group, [&connector] { connector.CancelAllRequests(); }) {}

ServiceWaits::Member::Member(ServiceWaits* group, std::function<void()> cancel)
    : group_(group), cancel_(std::move(cancel)) {
  if (group_ == nullptr) return;
  std::lock_guard<std::mutex> guard(group_->lock_);
  group_->members_.insert(this);
  if (group_->cancelled_) cancel_();
}

ServiceWaits::Member::~Member() {
  if (group_ == nullptr) return;
  std::lock_guard<std::mutex> guard(group_->lock_);
  group_->members_.erase(this);
}

ServiceWaits::ThreadScope::ThreadScope(ServiceWaits* group) : outer_(threadGroup) {
  threadGroup = group;
}

ServiceWaits::ThreadScope::~ThreadScope() { threadGroup = outer_; }

ServiceWaits* ServiceWaits::OfThisThread() { return threadGroup; }

}  // namespace quenta
