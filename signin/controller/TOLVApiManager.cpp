/*
 * Keeps a table of named waits through which one thread sleeps until another delivers data, an
 * error code and a signal. A caller adds an entry, waits on its event outside the lock, reads the
 * data and error, then removes the entry. The notifying side has to store both before it calls
 * setEvent, because the waiter may read and erase the entry as soon as it wakes. Cancelling sets a
 * flag shared with the waiters and signals every event, while the notified mark keeps real
 * notifications apart from such wake-ups.
 */
#include "TOLVApiManager.h"

#include "CoreLog.h"

namespace {

constexpr char kTag[] = "TOLVAsyncAPIManager";

// A failed creation gives null rather than an error. The entry is still added, but waiting on it
// returns kFailed and setEvent returns false.
std::shared_ptr<QUENTA_Event_t> NewEvent() {
  QUENTA_Event_t* event = CreateEvnt();
  if (event == nullptr) return nullptr;
  return std::shared_ptr<QUENTA_Event_t>(event, [](QUENTA_Event_t* e) { DestroyEvent(e); });
}

}  // namespace

TOLVApiEntry::TOLVApiEntry() : event(NewEvent()), error(0, std::system_category()) {}

TOLVApiManager::TOLVApiManager()
    : lock("VLDI.TOLV.API.MANAGER.LOCK.ID"), cancelled(std::make_shared<std::atomic<bool>>(false)) {
  CoreLog(kTag, 30, "", "%s", "TOLVApiManager::TOLVApiManager");
}

TOLVApiManager::~TOLVApiManager() {
  CoreLog(kTag, 30, "", "%s", "TOLVApiManager::~TOLVApiManager");
  quenta::ScopedLock guard(lock);
  for (auto& entry : entries) {
    // The cancel flag is left as it is, so without an earlier cancel a waiter woken here returns
    // the result of its own wait, not kCancelled.
    if (entry.second.event) SetEvnt(entry.second.event.get());
  }
}

bool TOLVApiManager::addElement(const std::string& api) {
  CoreLog(kTag, 30, "", "Inside addElement for API %s", api.c_str());
  quenta::ScopedLock guard(lock);
  if (entries.count(api) != 0) return false;
  entries.emplace(api, TOLVApiEntry());
  return true;
}

int32_t TOLVApiManager::waitForAPIEvent(const std::string& api, int32_t timeoutMs) {
  CoreLog(kTag, 30, "", "Inside waitForAPIEvent for API %s", api.c_str());
  std::shared_ptr<QUENTA_Event_t> event;
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    quenta::ScopedLock guard(lock);
    // A cancel given after this look signals the event taken here: it is never missed.
    if (cancelled->load()) return kCancelled;
    const auto found = entries.find(api);
    // The mark outlasts the event's signal. If a notification and a cancel meet, the wait returns
    // kCancelled and may use up the signal; after resumeWaits the next wait finds the mark and
    // returns kSignalled without blocking.
    if (found != entries.end() && found->second.notified) return kSignalled;
    if (found != entries.end()) event = found->second.event;
    cancel = cancelled;
  }
  if (!event || timeoutMs < 0) return kFailed;
  // Nothing of this object is touched after the wait: the destructor may have run by then.
  const int32_t result = WaitforEvent(event.get(), static_cast<uint64_t>(timeoutMs));
  return cancel->load() ? kCancelled : result;
}

void TOLVApiManager::cancelWaits() {
  CoreLog(kTag, 30, "", "%s", "Inside cancelWaits");
  quenta::ScopedLock guard(lock);
  cancelled->store(true);
  for (auto& entry : entries) {
    if (entry.second.event) SetEvnt(entry.second.event.get());
  }
}

void TOLVApiManager::resumeWaits() {
  quenta::ScopedLock guard(lock);
  cancelled->store(false);
  // The cancel's wake-up is no notification: an entry waited on again waits for its notifier.
  for (auto& entry : entries) {
    // A time-out of 0 takes a stored signal without blocking. Notified entries are skipped, so
    // their signal stays.
    if (entry.second.event && !entry.second.notified) WaitforEvent(entry.second.event.get(), 0);
  }
}

bool TOLVApiManager::waitsCancelled() const {
  quenta::ScopedLock guard(lock);
  return cancelled->load();
}

bool TOLVApiManager::setData(const std::string& api, const std::string& data) {
  CoreLog(kTag, 30, "", "Inside setData for API %s", api.c_str());
  quenta::ScopedLock guard(lock);
  const auto found = entries.find(api);
  // Data for an unknown name is dropped, never stored for later: a notifier that comes after
  // cleanResponse gets false and leaves no entry behind.
  if (found == entries.end()) return false;
  found->second.data = data;
  return true;
}

bool TOLVApiManager::setError(const std::string& api, const std::error_code& error) {
  CoreLog(kTag, 30, "", "Inside setError for API %s", api.c_str());
  quenta::ScopedLock guard(lock);
  const auto found = entries.find(api);
  if (found == entries.end()) return false;
  found->second.error = error;
  return true;
}

std::string TOLVApiManager::getData(const std::string& api) {
  quenta::ScopedLock guard(lock);
  const auto found = entries.find(api);
  return found == entries.end() ? std::string() : found->second.data;
}

std::error_code TOLVApiManager::getError(const std::string& api) {
  quenta::ScopedLock guard(lock);
  const auto found = entries.find(api);
  return found == entries.end() ? std::error_code(0, std::system_category())
                                : found->second.error;
}

bool TOLVApiManager::cleanResponse(const std::string& api) {
  CoreLog(kTag, 30, "", "Inside cleanResponse for API %s", api.c_str());
  quenta::ScopedLock guard(lock);
  if (!checkEntry(api)) return false;
  entries.erase(api);
  return true;
}

bool TOLVApiManager::checkEntry(const std::string& api) {
  CoreLog(kTag, 30, "", "Inside checkEntry for API %s", api.c_str());
  quenta::ScopedLock guard(lock);
  return entries.count(api) != 0;
}

bool TOLVApiManager::setEvent(const std::string& api) {
  CoreLog(kTag, 30, "", "Inside setEvent for API %s", api.c_str());
  quenta::ScopedLock guard(lock);
  const auto found = entries.find(api);
  if (found == entries.end() || !found->second.event) return false;
  // Set under the same lock as waitForAPIEvent's look, so a caller that arrives later sees the
  // mark and one already waiting gets the signal.
  found->second.notified = true;
  SetEvnt(found->second.event.get());
  return true;
}

bool TOLVApiManager::isWaitedOn(const std::string& api) {
  quenta::ScopedLock guard(lock);
  const auto found = entries.find(api);
  // Waiters copy the event under this lock and drop their copy as they return.
  return found != entries.end() && found->second.event && found->second.event.use_count() > 1;
}
