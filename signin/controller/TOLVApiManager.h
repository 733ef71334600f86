#pragma once

// The wait table of the installer's sign-in layer: a caller registers a wait under an API name,
// starts an asynchronous request and waits; the request's notifier, on another thread, stores
// the result in the entry and signals it. One pending wait per name.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "foundation/Event.h"
#include "foundation/Mutex.h"

struct TOLVApiEntry {
  TOLVApiEntry();
  // Shared with a waiter that has taken it, so that neither removing the entry nor destroying
  // the table frees an event somebody still waits on.
  std::shared_ptr<QUENTA_Event_t> event;
  std::string data;
  std::error_code error;  // value 0 of the system category until a notifier stores one
  bool notified = false;  // setEvent was called: a wait on the entry ends at once
};

class TOLVApiManager {
 public:
  static constexpr int32_t kSignalled = 0;
  static constexpr int32_t kTimedOut = 1;
  static constexpr int32_t kFailed = 2;
  static constexpr int32_t kCancelled = 3;

  TOLVApiManager();
  // Wakes every waiter still blocked.
  ~TOLVApiManager();
  TOLVApiManager(const TOLVApiManager&) = delete;
  TOLVApiManager& operator=(const TOLVApiManager&) = delete;

  // False, with the pending entry left as it is, when the name already waits.
  bool addElement(const std::string& api);
  // 0 signalled (at once when a signal is already stored, or the entry was notified), 1 timed
  // out, 2 failed: no entry, no
  // event or a negative time-out (every wait here is bounded). The table's lock is not held
  // while waiting.
  int32_t waitForAPIEvent(const std::string& api, int32_t timeoutMs);
  bool setData(const std::string& api, const std::string& data);
  bool setError(const std::string& api, const std::error_code& error);
  // Copies; empty text and value 0 of the system category when there is no entry.
  std::string getData(const std::string& api);
  std::error_code getError(const std::string& api);
  // True when an entry was removed.
  bool cleanResponse(const std::string& api);
  bool checkEntry(const std::string& api);
  // False when there is no entry.
  bool setEvent(const std::string& api);
  // A caller has taken the entry's event in waitForAPIEvent and not yet returned.
  bool isWaitedOn(const std::string& api);
  // Ends every wait at once with 3, and so every later one until resumeWaits: the person wants
  // an answer now (a close of the window), not after a service that does not answer. An entry
  // outlives the cut: waiting on it again after resumeWaits waits for its notifier, and a
  // notification that came meanwhile is kept.
  void cancelWaits();
  void resumeWaits();
  bool waitsCancelled() const;

 private:
  std::map<std::string, TOLVApiEntry> entries;
  mutable quenta::Mutex lock;  // named, so re-entrant: cleanResponse asks checkEntry under it
  // Shared with the waiters, which read it after their wait, when this object may be gone.
  std::shared_ptr<std::atomic<bool>> cancelled;
};
