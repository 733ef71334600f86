#include "LogTargetBase.h"

namespace quenta {

LogTargetBase::LogTargetBase() { SetLogLevel(30); }

LogTargetBase::~LogTargetBase() = default;

bool LogTargetBase::SetName(const char* text) {
  if (text == nullptr) return false;
  name_ = text;
  return true;
}

void LogTargetBase::AddRef() {
  std::lock_guard<std::mutex> guard(countLock_);
  ++refCount_;
}

void LogTargetBase::Release() {
  std::lock_guard<std::mutex> guard(countLock_);
  --refCount_;
}

int LogTargetBase::GetRefCount() {
  std::lock_guard<std::mutex> guard(countLock_);
  return refCount_;
}

void LogTargetBase::SetLogLevel(int level) { level_ = level; }

}  // namespace quenta
