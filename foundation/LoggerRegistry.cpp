/*
 * Keeps the map from logger name to targets and sends log lines through it. AddLogTarget and
 * RemoveLogTarget change the map under the exclusive lock and hold one reference per listed
 * target; DispatchLogMessage reads it under the shared lock, so several threads can log at once. A
 * line becomes finished, redacted text before the targets get it.
 */
#include "LoggerRegistry.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "HTTPLogRedaction.h"
#include "LogTargetBase.h"

namespace quenta {

namespace {

// Longer lines are cut by every file target well before this.
constexpr size_t kMaxMessageBytes = 64 * 1024;

std::string FormattedMessage(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));
std::string FormattedMessage(const char* format, va_list args) {
  char buffer[1024];
  // The first pass may only measure, and it uses up its list, so it runs on a copy and leaves args
  // for the second.
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof buffer) return std::string(buffer, length);
  // The +1 is room for the terminator, which pop_back removes again. A length of 2000 gives 2001
  // bytes and a 2000-character string; 100000 is cut to 65536 characters.
  std::string message(std::min(static_cast<size_t>(length), kMaxMessageBytes) + 1, '\0');
  vsnprintf(&message[0], message.size(), format, args);
  message.pop_back();
  return message;
}

void LogToTarget(LogTargetBase* target, int level, const char* context1, const char* context2,
                 const char* context3, const char* context4, const char* text1, const char* text2,
                 int64_t timeMs, const char* format, ...) __attribute__((format(printf, 10, 11)));
// Exists to build a va_list, because the target's Log takes a format and a list. The finished text
// travels as the argument of "%s"; used as the format itself, a % in the message would be
// interpreted a second time.
void LogToTarget(LogTargetBase* target, int level, const char* context1, const char* context2,
                 const char* context3, const char* context4, const char* text1, const char* text2,
                 int64_t timeMs, const char* format, ...) {
  va_list args;
  va_start(args, format);
  target->Log(level, context1, context2, context3, context4, text1, text2, format, args, timeMs,
              true);
  va_end(args);
}

}  // namespace

LoggerRegistry* GetLoggerRegistry() {
  // Deliberately leaked: a worker that logs during exit must never find it destroyed.
  static LoggerRegistry* registry = new LoggerRegistry();
  return registry;
}

bool AddLogTarget(LoggerRegistry* registry, LogTargetBase* target) {
  if (registry == nullptr || target == nullptr) return false;
  // Runs before the lock and the duplicate check, so adding a listed target again still calls
  // Open, but takes no second reference.
  if (!target->Open()) return false;
  std::unique_lock<std::shared_mutex> guard(registry->lock);
  auto& list = registry->targets[target->GetName()];
  if (std::find(list.begin(), list.end(), target) == list.end()) {
    list.push_back(target);
    target->AddRef();
  }
  return true;
}

bool RemoveLogTarget(LoggerRegistry* registry, LogTargetBase* target) {
  if (registry == nullptr || target == nullptr) return false;
  bool closeIt = false;
  {
    std::unique_lock<std::shared_mutex> guard(registry->lock);
    auto entry = registry->targets.find(target->GetName());
    // An unknown name counts as already removed; a known name without this target is a failure.
    if (entry == registry->targets.end()) return true;
    auto& list = entry->second;
    auto it = std::find(list.begin(), list.end(), target);
    if (it == list.end()) return false;
    target->Release();
    // Read after Release, so a target has to survive losing its last reference.
    closeIt = target->GetRefCount() == 0;
    list.erase(it);
    if (list.empty()) registry->targets.erase(entry);
  }
  // Closed outside the registry lock: no dispatch can reach the target any more.
  return closeIt ? target->Close() : true;
}

void DispatchLogMessage(LoggerRegistry* registry, const char* loggerName, int level,
                        const char* context1, const char* context2, const char* context3,
                        const char* context4, const char* text1, const char* text2,
                        const char* format, va_list args, int64_t timeMs) {
  if (registry == nullptr || loggerName == nullptr || format == nullptr) return;
  // Held until the targets have returned, so a target's Log must not add or remove targets: that
  // would wait for this very lock.
  std::shared_lock<std::shared_mutex> guard(registry->lock);
  auto entry = registry->targets.find(loggerName);
  if (entry == registry->targets.end()) return;
  // Formatted and redacted once, before any target sees the line: logs are open to other users,
  // and no caller has to remember to redact an address it logs.
  const std::string message = RedactTextForLog(FormattedMessage(format, args));
  const std::string first = RedactTextForLog(text1 != nullptr ? text1 : "");
  const std::string second = RedactTextForLog(text2 != nullptr ? text2 : "");
  for (LogTargetBase* target : entry->second) {
    LogToTarget(target, level, context1, context2, context3, context4, first.c_str(),
                second.c_str(), timeMs, "%s", message.c_str());
  }
}

}  // namespace quenta
