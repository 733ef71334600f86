/*
 * Records what a folder tree, its neighbours and this process look like, so that a test can tell
 * afterwards what a fault left behind. The tree digest walks a folder and hashes its files, and
 * the mode check makes a similar walk over permission bits; both use lstat, so a link is never
 * entered. Canary is the one piece with state: its constructor takes the baseline, so it must be
 * built before the action under test, and Intact compares against it later. The child and thread
 * checks read /proc at the moment of the call.
 */
#include "FaultChecksSupport.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "TestHelpers.h"
#include "Sanitizers.h"

namespace fault_test {

std::string Sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  // The last read usually comes up short and puts the stream in a failed state, yet its bytes
  // count: the digest takes gcount() bytes before the loop tests the stream again. A file of 2.5
  // MiB is hashed as 1, 1 and 0.5 MiB.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof(two), "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::vector<std::pair<std::string, std::string>> TreeDigest(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  std::function<void(const std::string&)> walk = [&](const std::string& relative) {
    const std::string path = relative.empty() ? folder : folder + "/" + relative;
    for (const std::string& name : velmora_test::FolderEntries(path)) {
      const std::string child = relative.empty() ? name : relative + "/" + name;
      const std::string full = folder + "/" + child;
      struct stat info;
      // An entry that vanished between the listing and this call is left out.
      if (lstat(full.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        walk(child);
      } else if (S_ISLNK(info.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(full.c_str(), target, sizeof(target));
        // readlink writes no terminating zero, so the target's length comes from its return value;
        // a failed call gives a bare "link:".
        out.emplace_back(child, "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
      } else {
        out.emplace_back(child, Sha256OfFile(full));
      }
    }
  };
  walk("");
  // Sorting makes two digests comparable with ==, whatever order the folders were listed in.
  std::sort(out.begin(), out.end());
  return out;
}

Canary::Canary(const std::string& targetFolder) {
  // Trailing slashes have to go: "/tmp/t/" would otherwise put the canary at "/tmp/t/.canary",
  // inside the target instead of beside it.
  std::string folder = targetFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.rfind('/');
  parent_ = slash == 0 ? "/" : folder.substr(0, slash);
  path_ = folder + ".canary";
  velmora_test::WriteFile(path_, "canary " + path_ + "\n");
  // Listed after the canary is written, so the canary belongs to the baseline and Intact does not
  // report it as new.
  before_ = velmora_test::FolderEntries(parent_);
  const std::string name = folder.substr(slash + 1);
  // The target may not exist yet; with its name in the baseline, its later creation is no
  // violation.
  if (std::find(before_.begin(), before_.end(), name) == before_.end()) before_.push_back(name);
}

bool Canary::Intact(std::string* why, const std::vector<std::string>& allowedNames) const {
  if (velmora_test::ReadFile(path_) != "canary " + path_ + "\n") {
    if (why) *why = "the canary " + path_ + " changed";
    return false;
  }
  for (const std::string& name : velmora_test::FolderEntries(parent_)) {
    if (std::find(before_.begin(), before_.end(), name) != before_.end()) continue;
    if (std::find(allowedNames.begin(), allowedNames.end(), name) != allowedNames.end()) continue;
    if (why) *why = "new entry beside the target: " + parent_ + "/" + name;
    return false;
  }
  return true;
}

std::vector<std::string> DangerousModes(const std::string& folder) {
  std::vector<std::string> found;
  std::function<void(const std::string&)> walk = [&](const std::string& path) {
    for (const std::string& name : velmora_test::FolderEntries(path)) {
      const std::string full = path + "/" + name;
      struct stat info;
      // Linux gives symbolic links mode 0777, so without this skip each link would be reported as
      // world-writable.
      if (lstat(full.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
      if ((info.st_mode & (S_ISUID | S_ISGID | S_IWOTH)) != 0) found.push_back(full);
      if (S_ISDIR(info.st_mode)) walk(full);
    }
  };
  walk(folder);
  return found;
}

std::vector<pid_t> LiveChildren() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    // atoi gives 0 for names such as "self" or "meminfo", which leaves the numeric process
    // folders.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last one: "42 (a) b) S 7" gives state S and parent 7. A process that ended
    // meanwhile gives an empty line and is skipped.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == self)
      children.push_back(pid);
  }
  closedir(proc);
  return children;
}

// The thread sanitizer runs a background thread of its own in the process.
#if VELMORA_TSAN
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif

int OtherThreads(int boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  int others = 0;
  do {
    // The calling thread is taken off the count: 3 tasks without the sanitizer's thread mean 2
    // others. The count runs before the deadline is tested, so a bound of 0 still gives one real
    // answer.
    others = static_cast<int>(velmora_test::FolderEntries("/proc/self/task").size()) - 1 -
             kRuntimeThreads;
    if (others <= 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return others;
}

}  // namespace fault_test
