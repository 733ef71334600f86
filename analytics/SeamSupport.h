#pragma once

// Shared by the null and recording implementations of the services the core calls.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LogCallback.h"

namespace seams {

// A null service says once per call that it did nothing, so a run that leans on one shows it.
inline void LogNullCall(const char* tag, const char* method) {
  quenta::ProgramLogCallback(20, "YRTB", tag, "", "", "%s: service not available, neutral result",
                             method);
}

inline std::string ToText(const std::string& value) { return value; }
inline std::string ToText(const char* value) { return value ? value : ""; }
inline std::string ToText(bool value) { return value ? "true" : "false"; }
inline std::string ToText(int32_t value) { return std::to_string(value); }
inline std::string ToText(int64_t value) { return std::to_string(value); }
inline std::string ToText(uint32_t value) { return std::to_string(value); }
inline std::string ToText(uint64_t value) { return std::to_string(value); }
inline std::string ToText(const std::map<std::string, std::string>& values) {
  std::string text;
  for (const auto& entry : values) {
    if (!text.empty()) text += ";";
    text += entry.first + "=" + entry.second;
  }
  return text;
}

inline std::string ToText(const std::vector<std::string>& values) {
  std::string text;
  for (const auto& value : values) {
    if (!text.empty()) text += ",";
    text += value;
  }
  return text;
}

struct RecordedCall {
  std::string name;
  std::vector<std::string> args;
  bool operator==(const RecordedCall& other) const {
    return name == other.name && args == other.args;
  }
};

// Calls with their arguments as text, in order. Thread-safe: page messages and events come
// from any thread.
class CallRecorder {
 public:
  template <typename... Args>
  void record(const std::string& name, const Args&... args) {
    RecordedCall call{name, {ToText(args)...}};
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<RecordedCall> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& call : calls_) n += call.name == name ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
};

// The process-wide instance behind a service's getInstance and destroyInstance: made on first
// use by the installed creator (the application context installs its own), else as the
// fallback implementation.
template <typename Service, typename Fallback>
class ServiceSingleton {
 public:
  using Creator = std::function<std::unique_ptr<Service>()>;

  static Service* get() {
    std::lock_guard<std::mutex> lock(mutex());
    if (!instance()) {
      if (creator()) instance() = creator()();
      if (!instance()) instance() = std::make_unique<Fallback>();
    }
    return instance().get();
  }
  static void destroy() {
    std::unique_ptr<Service> gone;
    {
      std::lock_guard<std::mutex> lock(mutex());
      gone = std::move(instance());
    }
  }
  static void setCreator(Creator make) {
    std::lock_guard<std::mutex> lock(mutex());
    creator() = std::move(make);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::unique_ptr<Service>& instance() {
    static std::unique_ptr<Service> value;
    return value;
  }
  static Creator& creator() {
    static Creator value;
    return value;
  }
};

// A text one thread sets and others read.
class SharedText {
 public:
  void set(const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = value;
  }
  std::string get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace seams
