#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Users.h"

namespace platform {

// A root process reaches the console user's files as that user. While a UserFiles lives, the
// calling thread's file-system ids are the user's and it holds no supplementary group, so the
// kernel judges every step of every path as it would for the user: a link or a folder swapped
// in anywhere on the way gives root nothing the user could not reach, and what root creates
// there is the user's. Only this thread changes (setfsuid is per thread), and only around the
// opens: a descriptor, once open, is read and written after the scope.
// Nothing changes when the thread already acts as someone other than root, or when nobody
// other than root is at the console.
class UserFiles {
 public:
  // The console user's identity.
  UserFiles();
  // The console user's identity when the path lies in that user's home; a path with a ".."
  // step counts as lying there. Elsewhere the thread keeps its own.
  explicit UserFiles(const std::string& path);
  ~UserFiles();
  UserFiles(const UserFiles&) = delete;
  UserFiles& operator=(const UserFiles&) = delete;

  // False when the switch was needed and the kernel refused it: nothing may be opened then.
  bool ok() const { return ok_; }
  // True when this changed the thread's identity (and restores it when it goes).
  bool switched() const { return switched_; }

  // Opens a regular file of the console user's folders as that user: never through a link at
  // the path, never blocking on a FIFO or device (the descriptor is back in blocking mode when
  // returned). flags: the access mode plus any of O_CREAT, O_EXCL, O_TRUNC, O_APPEND. -1 with a
  // reason in error; info, when given, holds the descriptor's fstat.
  static int Open(const std::string& path, int flags, mode_t mode, std::string* error,
                  struct stat* info = nullptr);
  // The whole file, opened as above. False when it cannot be opened or holds more than maxSize.
  static bool Read(const std::string& path, size_t maxSize, std::string* text,
                   std::string* error);
  // Copies the last maxBytes bytes of an open file (all of it when smaller) to another: a huge or
  // sparse file of the user's costs at most maxBytes of disk.
  static bool CopyTail(int from, int to, uint64_t maxBytes);

 private:
  void Become(const std::optional<UserInfo>& user);

  bool ok_ = true;
  bool switched_ = false;
  uid_t previousUid_ = 0;
  gid_t previousGid_ = 0;
  std::vector<gid_t> previousGroups_;
};

}  // namespace platform
