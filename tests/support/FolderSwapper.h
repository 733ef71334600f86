#pragma once

#include <sys/types.h>

#include <string>

#include "platform/Users.h"

namespace velmora_test {

// Another user's process that exchanges two names without pause (renameat2 RENAME_EXCHANGE), as a
// user racing a root process between its check of a folder and its open of a file in it. Runs
// until the object goes; then the names are as they were before (an odd count is made even).
class FolderSwapper {
 public:
  FolderSwapper(const platform::UserInfo& user, const std::string& first,
                const std::string& second);
  ~FolderSwapper();
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  bool Running() const { return pid_ > 0; }
  // Stops the process and puts the names back; the number of exchanges it made.
  long Stop();

 private:
  std::string first_;
  std::string second_;
  pid_t pid_ = -1;
  int countFd_ = -1;
  long count_ = 0;
};

}  // namespace velmora_test
