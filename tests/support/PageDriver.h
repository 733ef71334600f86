#pragma once

// Drives the installer's page through the automation hook's socket: scripts run in the named
// views ("main", "kavix", "kavixType3") and come back as JSON values. Every wait is bounded.

#include <json/value.h>

#include <optional>
#include <string>

namespace velmora_test {

struct PageSnapshot {
  std::optional<std::string> screen;  // document.body.dataset.screen, when the page set it
  std::string title;
  Json::Value value;  // the result of the snapshot's own script, null without one
};

class PageDriver {
 public:
  // answerBoundMs: how long one answer may take before the connection is given up.
  explicit PageDriver(int answerBoundMs = 30000);
  ~PageDriver();
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // Connects, retrying while the socket is not there yet, up to the bound.
  bool connect(const std::string& socketPath, int timeoutMs);
  void disconnect();
  bool connected() const { return fd_ >= 0; }

  // The script's result; none when it failed (lastError says why).
  std::optional<Json::Value> run(const std::string& view, const std::string& script);
  std::optional<PageSnapshot> snapshot(const std::string& view, const std::string& script = "");
  // Polls the page's screen name until it is the one wanted; false when the bound passed.
  bool waitForScreen(const std::string& view, const std::string& name, int timeoutMs);
  // Clicks the first element the selector finds; false when there is none.
  bool click(const std::string& view, const std::string& cssSelector);

  // One request as the hook reads it; the whole answer object, none when nothing came back.
  std::optional<Json::Value> request(Json::Value request);
  const std::string& lastError() const { return lastError_; }

 private:
  std::optional<Json::Value> resultOf(Json::Value request);

  int answerBoundMs_;
  int fd_ = -1;
  int nextId_ = 1;
  std::string received_;
  std::string lastError_;
};

}  // namespace velmora_test
