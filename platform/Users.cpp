/*
 * Looks users up in the password database, picks the console user, builds home paths and switches
 * the calling thread's file-system ids. Both public lookups go through FromPasswd, and ConsoleUser
 * ends in one of them. SetThreadFileIds reads each id back through the Thread getters, because
 * setfsuid and setfsgid do not report failure.
 */
#include "platform/Users.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/Settings.h"

namespace platform {

namespace {

std::optional<UserInfo> FromPasswd(bool byName, const std::string& name, uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; 16384 bytes serve then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc = byName ? getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)
                  : getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) return std::nullopt;
  // The strings of the entry point into buffer, so the name must be copied before this function
  // returns.
  return UserInfo{found->pw_name, found->pw_uid, found->pw_gid};
}

}  // namespace

std::optional<UserInfo> LookupUserByName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return FromPasswd(true, name, 0);
}

std::optional<UserInfo> LookupUserById(uid_t uid) { return FromPasswd(false, std::string(), uid); }

std::optional<UserInfo> ConsoleUser() {
  const std::string& configured = GetSettings().consoleUser;
  if (!configured.empty()) return LookupUserByName(configured);
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", nullptr, &uid) < 0) return std::nullopt;
  return LookupUserById(uid);
}

std::string HomeFolderOf(const UserInfo& user) {
  std::string root = GetSettings().root;
  // Avoids a double slash: root "/" gives "/Users/ann", root "/mnt" gives "/mnt/Users/ann".
  if (root == "/") root.clear();
  if (user.uid == 0) return root + "/var/root";
  return root + "/Users/" + user.name;
}

uid_t ThreadFileUserId() {
  // setfsuid with an invalid id changes nothing and returns the current one.
  return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

gid_t ThreadFileGroupId() { return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))); }

bool SetThreadFileIds(uid_t uid, gid_t gid) {
  // Group first: once the uid is dropped the thread may no longer change its group.
  setfsgid(gid);
  if (ThreadFileGroupId() != gid) return false;
  setfsuid(uid);
  return ThreadFileUserId() == uid;
}

}  // namespace platform
