#include "Thread.h"

#include <memory>
#include <new>

namespace quenta {

Thread::Thread(bool detached) : handle_(), detached_(detached), hasHandle_(false) {}

Thread::~Thread() = default;

bool Thread::Start(ThreadFunction function, void* argument, pthread_t* outHandle) {
  if (function == nullptr) return false;

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes,
                              detached_ ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);

  bool started = false;
  auto* record = new (std::nothrow) ThreadStartRecord{function, argument};
  if (record != nullptr) {
    pthread_t handle;
    if (pthread_create(&handle, &attributes, &Thread::ThreadEntry, record) == 0) {
      handle_ = handle;
      hasHandle_ = true;
      if (outHandle != nullptr) *outHandle = handle;
      started = true;
    } else {
      delete record;
    }
  }
  pthread_attr_destroy(&attributes);
  return started;
}

void* Thread::ThreadEntry(void* record) {
  // Owned here so that cancellation, which unwinds the stack, frees it as well.
  std::unique_ptr<ThreadStartRecord> start(static_cast<ThreadStartRecord*>(record));
  if (start != nullptr && start->function != nullptr) start->function(start->argument);
  return nullptr;
}

bool Thread::Stop(int* outError, bool cancel) {
  if (!hasHandle_) return false;
  if (cancel && pthread_cancel(handle_) == 0) {
    // No join that could hang on a thread slow to reach a cancellation point, but no joinable
    // thread left behind either.
    if (!detached_) pthread_detach(handle_);
    hasHandle_ = false;
    handle_ = pthread_t();
    return true;
  }
  int error = pthread_join(handle_, nullptr);
  if (outError != nullptr) *outError = error;
  if (error != 0) return false;
  hasHandle_ = false;
  handle_ = pthread_t();
  return true;
}

}  // namespace quenta
