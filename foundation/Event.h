#pragma once

#include <pthread.h>

#include <cstdint>

// An event one thread waits on until another signals it. It resets itself on every return from
// a wait: one SetEvnt releases exactly one waiter, and a signal given while nobody waits stays
// pending until the next wait (several such signals count as one).
struct QUENTA_Event_t {
  pthread_mutex_t mutex;
  pthread_cond_t condition;  // on CLOCK_MONOTONIC
  bool notSignalled;         // guarded by mutex
};

// All bits set: wait without limit.
constexpr uint64_t kQuentaEventWaitForever = UINT64_MAX;

// The new event, not signalled; null (after logging) when it cannot be set up.
QUENTA_Event_t* CreateEvnt();

// Marks the event signalled and wakes one waiting thread. 0 (also for a null event).
int32_t SetEvnt(QUENTA_Event_t* event);

// Waits up to timeoutMs milliseconds (kQuentaEventWaitForever, or any value above INT64_MAX:
// no limit) until the event is signalled, and consumes the signal. 0 signalled, 1 timed out,
// 2 error or null event.
int32_t WaitforEvent(QUENTA_Event_t* event, uint64_t timeoutMs);

// Frees the event; no thread may wait on it then. 0, or -1 for a null event.
int32_t DestroyEvent(QUENTA_Event_t* event);
