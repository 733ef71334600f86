#pragma once

#include <pthread.h>

namespace quenta {

typedef void (*ThreadFunction)(void* argument);

// Carries the start function and its argument to the new thread, which frees it when the
// function returns (or the thread is cancelled).
struct ThreadStartRecord {
  ThreadFunction function;
  void* argument;
};

// Runs one function with one argument on a new thread, detached or joinable.
//
// Stopping: a thread function should prefer a stop flag owned by the caller (for example a
// std::atomic<bool> it checks in its loop, or an event it waits on with a time-out); the owner
// sets the flag and calls Stop(&error, false), which joins. Stop with cancel is the last resort:
// the thread ends at its next cancellation point, unwinding its stack, so a function that holds
// locks or resources must expect it.
//
// The object has no lock: one owner starts and stops it.
class Thread {
 public:
  explicit Thread(bool detached = false);
  // Forgets the handle: neither joins nor cancels a running thread.
  ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // False when function is null or the thread cannot be created. On success the handle is
  // stored (replacing any earlier one) and written to outHandle when given.
  bool Start(ThreadFunction function, void* argument, pthread_t* outHandle = nullptr);

  // The new thread's entry point; record is a heap ThreadStartRecord it frees.
  static void* ThreadEntry(void* record);

  // False when no handle is held. With cancel, asks the thread to cancel and detaches it, so it
  // neither leaks nor makes us wait (outError is left as it is). Otherwise, or when the cancel
  // request fails, joins it; the join's error number (0 on success) goes to outError when given.
  bool Stop(int* outError, bool cancel);

  pthread_t GetHandle() const { return handle_; }

 private:
  pthread_t handle_;
  bool detached_;
  bool hasHandle_;
};

}  // namespace quenta
