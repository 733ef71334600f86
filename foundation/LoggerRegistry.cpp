#include "LoggerRegistry.h"

#include <algorithm>
#include <mutex>

#include "LogTargetBase.h"

namespace quenta {

LoggerRegistry* GetLoggerRegistry() {
  // Deliberately leaked: a worker that logs during exit must never find it destroyed.
  static LoggerRegistry* registry = new LoggerRegistry();
  return registry;
}

bool AddLogTarget(LoggerRegistry* registry, LogTargetBase* target) {
  if (registry == nullptr || target == nullptr) return false;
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
    if (entry == registry->targets.end()) return true;
    auto& list = entry->second;
    auto it = std::find(list.begin(), list.end(), target);
    if (it == list.end()) return false;
    target->Release();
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
  if (registry == nullptr || loggerName == nullptr) return;
  std::shared_lock<std::shared_mutex> guard(registry->lock);
  auto entry = registry->targets.find(loggerName);
  if (entry == registry->targets.end()) return;
  for (LogTargetBase* target : entry->second) {
    // Each target formats from its own copy of the arguments.
    va_list copy;
    va_copy(copy, args);
    target->Log(level, context1, context2, context3, context4, text1, text2, format, copy, timeMs,
                true);
    va_end(copy);
  }
}

}  // namespace quenta
