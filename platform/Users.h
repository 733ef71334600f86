#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct UserInfo {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user at the machine's console: the `consoleUser` setting when it is set, else the user of
// logind's active session on seat0. None when nobody is logged in.
std::optional<UserInfo> ConsoleUser();

std::optional<UserInfo> LookupUserByName(const std::string& name);
std::optional<UserInfo> LookupUserById(uid_t uid);

// Homes keep the macOS layout under the root prefix: <root>/Users/<name>, and <root>/var/root
// for the superuser.
std::string HomeFolderOf(const UserInfo& user);

// The user whose files this thread creates and reads: the per-thread file-system ids while a
// switch is in force, otherwise the effective ids.
uid_t ThreadFileUserId();
gid_t ThreadFileGroupId();

// Switches this thread's file-system ids (other threads keep theirs). Each call is checked; false
// when the kernel did not take the ids.
bool SetThreadFileIds(uid_t uid, gid_t gid);

}  // namespace platform
