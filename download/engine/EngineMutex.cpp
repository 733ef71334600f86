/*
 * Wraps the pthread calls so that no caller has to handle an error. They return the error number
 * instead of setting errno, and a nonzero one goes to Fail, which logs it and exits with a status
 * that tells which call it was.
 */
#include "EngineMutex.h"

#include <cstdlib>

#include "EngineLog.h"

namespace dle {

namespace {

// The exit statuses -21 to -24 (the system reports 235 to 232).
[[noreturn]] void Fail(const char* what, int error, int status) {
  EngineLog(50, "EngineMutex", "%s: %d", what, error);
  std::exit(status);
}

}  // namespace

void EngineMutex::initialize() {
  if (int error = pthread_mutex_init(&mutex_, nullptr)) Fail("Error initializing mutex", error, -21);
}

void EngineMutex::lock() {
  if (int error = pthread_mutex_lock(&mutex_)) Fail("Error acquiring mutex", error, -22);
}

void EngineMutex::unlock() {
  if (int error = pthread_mutex_unlock(&mutex_)) Fail("Error releasing mutex", error, -23);
}

void EngineMutex::destroy() {
  if (int error = pthread_mutex_destroy(&mutex_)) Fail("Error deleting mutex", error, -24);
}

}  // namespace dle
