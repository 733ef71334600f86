/*
 * Changes a job's state from other threads without a lock. Each request computes the next state
 * from the one it saw and stores it by compare-exchange; on failure the current state is reloaded
 * and the rules are checked again, so a stop that comes in between is not overwritten by a pause
 * or resume.
 */
#include "BaseJob.h"

#include "EngineLog.h"

namespace dle {

namespace {
constexpr const char* kTag = "BaseJob";

bool StoppedOrEnding(int32_t state) {
  return state == STOP_REQUESTED_STATE || state == STOPPED_STATE || state == COMPLETED_STATE;
}
}  // namespace

bool BaseJob::pauseJob() {
  int32_t state = state_.load();
  for (;;) {
    if (StoppedOrEnding(state)) {
      EngineLog(30, kTag, "%s", "BaseJob::pauseJob: job is either stopped or getting stopped");
      return false;
    }
    const int32_t next = state == RUNNING_STATE ? PAUSE_REQUESTED_STATE : IDLE_STATE;
    if (state_.compare_exchange_weak(state, next)) return true;
  }
}

bool BaseJob::resumeJob() {
  int32_t state = state_.load();
  for (;;) {
    if (StoppedOrEnding(state)) {
      EngineLog(30, kTag, "%s", "BaseJob::resumeJob : job is either stopped or getting stopped");
      return false;
    }
    if (state_.compare_exchange_weak(state, RUNNING_STATE)) return true;
  }
}

bool BaseJob::stopJob() {
  int32_t state = state_.load();
  for (;;) {
    // A completed job goes straight to STOPPED_STATE, as nothing is left to notice a request.
    const int32_t next =
        (state == STOPPED_STATE || state == COMPLETED_STATE) ? STOPPED_STATE : STOP_REQUESTED_STATE;
    if (state_.compare_exchange_weak(state, next)) return true;
  }
}

}  // namespace dle
