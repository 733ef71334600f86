#include "ServiceWaits.h"

#include <algorithm>

#include "HTTPConnector.h"

namespace quenta {

void ServiceWaits::cancel() {
  std::lock_guard<std::mutex> guard(lock_);
  cancelled_ = true;
  // Lasting for the connector: a cancel given before its exchange starts is not lost.
  for (HTTPConnector* member : members_) member->CancelAllRequests();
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
    : group_(group), connector_(connector) {
  if (group_ == nullptr) return;
  std::lock_guard<std::mutex> guard(group_->lock_);
  group_->members_.insert(&connector_);
  if (group_->cancelled_) connector_.CancelAllRequests();
}

ServiceWaits::Member::~Member() {
  if (group_ == nullptr) return;
  std::lock_guard<std::mutex> guard(group_->lock_);
  group_->members_.erase(&connector_);
}

}  // namespace quenta
