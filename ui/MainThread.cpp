#include "MainThread.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace uithread {

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
MainLoop* g_loop = nullptr;
bool g_ended = false;

struct Completion {
  bool ran = false;
};

bool Ended() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_ended;
}

}  // namespace

void SetMainLoop(MainLoop* loop) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_loop = loop;
  // A new loop starts a new run; uninstalling keeps the end so that late callers still return.
  if (loop != nullptr) g_ended = false;
}

bool RunOnMainThread(const Task& task, bool wait) {
  MainLoop* loop = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_ended) return false;
    loop = g_loop;
  }
  if (loop == nullptr || loop->isMainThread()) {
    task();
    return true;
  }
  if (!wait) {
    return loop->post([task] {
      if (!Ended()) task();
    });
  }
  auto completion = std::make_shared<Completion>();
  const bool posted = loop->post([task, completion] {
    if (Ended()) return;
    task();
    std::lock_guard<std::mutex> lock(g_mutex);
    completion->ran = true;
    g_changed.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(g_mutex);
  // Released by the task or by the loop's end, whichever comes first.
  g_changed.wait(lock, [&] { return completion->ran || g_ended; });
  return completion->ran;
}

void MainLoopEnded() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ended = true;
  g_changed.notify_all();
}

}  // namespace uithread
