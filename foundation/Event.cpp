#include "Event.h"

#include <time.h>

#include <cerrno>
#include <new>

#include "LogCallback.h"

namespace {

constexpr int kLevelWarn = 40;
constexpr int kLevelError = 50;

bool InitCondition(pthread_cond_t* condition) {
  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) != 0) return false;
  // Deadlines on the monotonic clock do not move when the wall clock is set.
  bool ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
            pthread_cond_init(condition, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  return ok;
}

// The absolute deadline timeoutMs (at most INT64_MAX) from now.
bool Deadline(uint64_t timeoutMs, struct timespec* deadline) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  // At most about 9.2e15 s: far below the limit of time_t when added to the monotonic time.
  deadline->tv_sec = now.tv_sec + static_cast<time_t>(timeoutMs / 1000);
  deadline->tv_nsec = now.tv_nsec + static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline->tv_nsec >= 1000000000L) {
    deadline->tv_nsec -= 1000000000L;
    deadline->tv_sec += 1;
  }
  return true;
}

bool Passed(const struct timespec& deadline) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

QUENTA_Event_t* CreateEvnt() {
  auto* event = new (std::nothrow) QUENTA_Event_t();
  bool ok = event != nullptr;
  if (ok) {
    event->notSignalled = false;
    if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
      quenta::LibLog(nullptr, kLevelError, "QuentaEventsIntl", "Failed to initialise the Mutex");
      ok = false;
    } else if (!InitCondition(&event->condition)) {
      quenta::LibLog(nullptr, kLevelError, "QuentaEventsIntl",
                     "Failed to initialise the Condition Variable");
      pthread_mutex_destroy(&event->mutex);
      ok = false;
    }
  }
  if (!ok) {
    quenta::LibLog(nullptr, kLevelWarn, "QuentaEvents", "Failed in CreateEvnt");
    delete event;
    return nullptr;
  }
  pthread_mutex_lock(&event->mutex);
  event->notSignalled = true;
  pthread_mutex_unlock(&event->mutex);
  return event;
}

int32_t SetEvnt(QUENTA_Event_t* event) {
  if (event == nullptr) {
    quenta::LibLog(nullptr, kLevelError, "QuentaEvents",
                   "NULL QUENTA_Event_t object passed in SetEvnt ");
    return 0;
  }
  pthread_mutex_lock(&event->mutex);
  event->notSignalled = false;
  pthread_cond_signal(&event->condition);
  pthread_mutex_unlock(&event->mutex);
  return 0;
}

int32_t WaitforEvent(QUENTA_Event_t* event, uint64_t timeoutMs) {
  if (event == nullptr) {
    quenta::LibLog(nullptr, kLevelError, "QuentaEvents",
                   "NULL QUENTA_Event_t object passed in WaitforEvent ");
    return 2;
  }
  // All bits set means no limit; so does any other value above INT64_MAX.
  struct timespec deadline = {0, 0};
  bool limited = timeoutMs <= static_cast<uint64_t>(INT64_MAX);
  if (limited && !Deadline(timeoutMs, &deadline)) return 2;

  if (pthread_mutex_lock(&event->mutex) != 0) return 2;
  int waitResult = 0;
  // Wake-ups without a signal wait again towards the same deadline.
  while (event->notSignalled && waitResult == 0) {
    if (!limited) {
      waitResult = pthread_cond_wait(&event->condition, &event->mutex);
    } else if (Passed(deadline)) {
      waitResult = ETIMEDOUT;  // the kernel's timer slack would make even a 0 ms wait sleep
    } else {
      waitResult = pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
    }
  }
  // The flag decides, not how the wait ended: a signal that came with the time-out counts. It
  // is consumed under the same hold in which it was seen, so no signal slips between the two.
  int32_t result = !event->notSignalled ? 0 : waitResult == ETIMEDOUT ? 1 : 2;
  event->notSignalled = true;
  pthread_mutex_unlock(&event->mutex);
  return result;
}

int32_t DestroyEvent(QUENTA_Event_t* event) {
  if (event == nullptr) {
    quenta::LibLog(nullptr, kLevelError, "QuentaEvents",
                   "NULL QUENTA_Event_t object passed in DestroyEvent ");
    return -1;
  }
  pthread_cond_destroy(&event->condition);
  pthread_mutex_destroy(&event->mutex);
  delete event;
  return 0;
}
