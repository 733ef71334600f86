#include "LoginUserSwitcher.h"

#include "LogCallback.h"
#include "Mutex.h"
#include "platform/Settings.h"
#include "platform/Users.h"

namespace {

quenta::Mutex& SwitchLock() {
  // Never destroyed: a switcher may still run on another thread while the process exits.
  static quenta::Mutex* lock = new quenta::Mutex("SwitchToLoginUserCriticalSection");
  return *lock;
}

}  // namespace

LoginUserSwitcher::LoginUserSwitcher() {
  SwitchLock().Lock();
  auto console = platform::ConsoleUser();
  if (!console) {
    // Nobody at the console: the queries run as ourselves. A configured console user without an
    // account is a broken setup, not an empty console.
    ok_ = platform::GetSettings().consoleUser.empty();
    return;
  }
  uid_t currentUid = platform::ThreadFileUserId();
  gid_t currentGid = platform::ThreadFileGroupId();
  if (console->uid == currentUid && console->gid == currentGid) return;
  if (currentUid == 0 && console->uid != 0) {
    asUser_.emplace();
    switched_ = asUser_->switched();
    ok_ = switched_;
    return;
  }
  previousUid_ = currentUid;
  previousGid_ = currentGid;
  if (platform::SetThreadFileIds(console->uid, console->gid)) {
    switched_ = true;
    return;
  }
  ok_ = false;
  // A half-done switch (group taken, user refused) is undone at once.
  if (!platform::SetThreadFileIds(previousUid_, previousGid_)) {
    quenta::LibLog(nullptr, 50, "FileUtils", "Failed to restore file ids %d:%d",
                   static_cast<int>(previousUid_), static_cast<int>(previousGid_));
  }
}

LoginUserSwitcher::~LoginUserSwitcher() {
  if (asUser_) {
    asUser_.reset();
  } else if (switched_ && !platform::SetThreadFileIds(previousUid_, previousGid_)) {
    quenta::LibLog(nullptr, 50, "FileUtils", "Failed to restore file ids %d:%d",
                   static_cast<int>(previousUid_), static_cast<int>(previousGid_));
  }
  SwitchLock().Unlock();
}
