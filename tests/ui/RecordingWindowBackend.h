/*
 * Stands in for the window system by turning requests into strings and answering questions from
 * plain public fields. A test sets the fields first, drives the controller, then compares calls()
 * or called() with what it expects, using clear() to drop the calls made during setup. The call
 * list is guarded by a mutex, so requests may come from another thread while the test reads it.
 */
#pragma once

// A window toolkit that records what the shell asks of it, for the window layer's headless tests.

#include <mutex>
#include <string>
#include <vector>

#include "AppController.h"
#include "RecordingDockTile.h"

class RecordingWindowBackend : public AppWindowBackend {
 public:
  WindowRect frame{100, 200, 1024, 768};
  bool zoomed = false;
  bool hasWindow = true;
  float scale = 1.0f;
  MenuItem currentMenu;
  std::string title;
  std::string failure;

  // The parents are just distinct non-null addresses inside this object. They must not be used as
  // real views.
  void* mainViewParent() override { return &mainParent_; }
  void* type3ViewParent() override { return &type3Parent_; }
  void setMainWindowTitle(const std::string& text) override {
    // record() takes the same non-recursive mutex, so it has to finish before the lock below is
    // taken; the other way round would deadlock. The text is kept in title and not in the recorded
    // call.
    record("setMainWindowTitle");
    std::lock_guard<std::mutex> lock(mutex_);
    title = text;
  }
  void showMainWindow() override { record("showMainWindow"); }
  void hideMainWindow() override { record("hideMainWindow"); }
  void showType3Window() override { record("showType3Window"); }
  void hideType3Window() override { record("hideType3Window"); }
  void setType3WindowTitle(const std::string& text) override {
    record("setType3WindowTitle " + text);
  }
  void activate() override { record("activate"); }
  void toggleMainWindowZoom() override { record("toggleMainWindowZoom"); }
  bool mainWindowFrame(WindowRect& out, bool& outZoomed) override {
    // Both outputs are filled even when hasWindow is false, so a caller that ignores the result
    // shows up in the test with a real-looking frame.
    out = frame;
    outZoomed = zoomed;
    return hasWindow;
  }
  void setCloseButtonEnabled(bool enabled) override {
    record(enabled ? "setCloseButtonEnabled 1" : "setCloseButtonEnabled 0");
  }
  void beginWindowDrag() override { record("beginWindowDrag"); }
  float screenScaleFactor() override { return scale; }
  MenuItem menu() override { return currentMenu; }
  void setMenu(const MenuItem& menu) override {
    record("setMenu");
    currentMenu = menu;
  }
  void showStartupFailure(const std::string& message) override {
    record("showStartupFailure");
    std::lock_guard<std::mutex> lock(mutex_);
    failure = message;
  }
  void terminate() override { record("terminate"); }
  DockTile* dockTile() override { return &tile; }
  RecordingDockTile tile;

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Compares the whole recorded string, arguments included: "setCloseButtonEnabled 1" matches,
  // "setCloseButtonEnabled" alone does not. It walks the copy calls() returns, so the lock is not
  // held during the search.
  bool called(const std::string& call) const {
    for (const std::string& c : calls())
      if (c == call) return true;
    return false;
  }
  // Forgets the calls only; title, failure, the menu and the tile's own record stay.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  int mainParent_ = 0;
  int type3Parent_ = 0;
};
