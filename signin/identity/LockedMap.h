#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace zorvo {
namespace tolv {
namespace internal {

// A text-keyed map behind its own mutex, for the connector's process-wide caches.
template <typename Entry>
class LockedMap {
 public:
  void Put(const std::string& key, Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[key] = std::move(entry);
  }
  // False, leaving `entry` as it was, when there is no such key.
  bool Find(const std::string& key, Entry& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    entry = found->second;
    return true;
  }
  void Erase(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(key);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  bool Empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
