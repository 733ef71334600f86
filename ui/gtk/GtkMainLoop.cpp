/*
 * Carries tasks from any thread to the GLib main context. One shared flag, ended_, decides both
 * whether post() accepts a task and whether a queued one still runs.
 */
#include "GtkMainLoop.h"

#include <glib.h>

#include <memory>

namespace {

struct QueuedTask {
  uithread::Task task;
  std::shared_ptr<const std::atomic<bool>> ended;
};

gboolean RunQueuedTask(gpointer data) {
  auto* queued = static_cast<QueuedTask*>(data);
  // Checked again here, as the loop may have ended after post() accepted the task.
  if (!queued->ended->load() && queued->task) queued->task();
  return G_SOURCE_REMOVE;
}

// GLib calls this whenever the source goes away, run or not.
void FreeQueuedTask(gpointer data) { delete static_cast<QueuedTask*>(data); }

}  // namespace

GtkMainLoop::GtkMainLoop() : mainThread_(std::this_thread::get_id()) {}

GtkMainLoop::~GtkMainLoop() { ended(); }

bool GtkMainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

bool GtkMainLoop::post(uithread::Task task) {
  if (ended_->load()) return false;
  auto* queued = new QueuedTask{std::move(task), ended_};
  // The default context is the one GTK runs; g_idle_add_full is safe from any thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunQueuedTask, queued, FreeQueuedTask);
  return true;
}

void GtkMainLoop::ended() {
  // Only the first call gets through, so the destructor may repeat it.
  if (ended_->exchange(true)) return;
  uithread::MainLoopEnded();
}
