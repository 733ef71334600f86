#pragma once

// The rules every fault test checks: an exact result or a failure, nothing outside the target,
// no dangerous modes, no thread or child left behind.

#include <sys/types.h>

#include <string>
#include <vector>

namespace fault_test {

// Lower-case hex SHA-256 of the file's bytes; "" when it cannot be read.
std::string Sha256OfFile(const std::string& path);

// Every regular file below the folder (relative path, sorted) with its SHA-256; links as
// "link:<target>". Folders are not listed.
std::vector<std::pair<std::string, std::string>> TreeDigest(const std::string& folder);

// A file beside the target folder that nothing may touch.
class Canary {
 public:
  // Writes <folder's parent>/<folder's name>.canary.
  explicit Canary(const std::string& targetFolder);
  // The file is still there with its bytes, and the parent holds nothing new but what the
  // allowed names say (the target folder itself is always allowed).
  bool Intact(std::string* why, const std::vector<std::string>& allowedNames = {}) const;

 private:
  std::string path_;
  std::string parent_;
  std::vector<std::string> before_;
};

// Paths below the folder that are world-writable or set-id (links are not followed).
std::vector<std::string> DangerousModes(const std::string& folder);

// Child processes of this process still alive (zombies count: nobody waited for them).
std::vector<pid_t> LiveChildren();
// Threads of this process besides the calling one, after waiting up to boundMs for them to end.
int OtherThreads(int boundMs = 3000);

}  // namespace fault_test
