/*
 * Turns a folder on disk into one flat map that tests can compare with a single ==. A recursive
 * walk fills the same map by reference, so nested levels need no merging.
 */
#include "ExtractTree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "TestHelpers.h"

namespace velmora_test {
namespace {

void Walk(const std::string& base, const std::string& relative, std::map<std::string, std::string>& out) {
  const std::string folder = relative.empty() ? base : base + "/" + relative;
  for (const std::string& name : FolderEntries(folder)) {
    const std::string path = folder + "/" + name;
    const std::string key = relative.empty() ? name : relative + "/" + name;
    struct stat info;
    // lstat reports a link itself, so a link to a folder is not walked as a folder.
    if (lstat(path.c_str(), &info) != 0) continue;
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    if (S_ISLNK(info.st_mode)) {
      char text[4096];
      const ssize_t n = readlink(path.c_str(), text, sizeof text);
      // readlink writes no terminating zero and returns -1 on failure; the explicit length covers
      // both, a failure giving an empty text.
      out[key] = "l " + std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(info.st_mode)) {
      out[key] = std::string("d ") + mode;
      Walk(base, key, out);
    } else {
      out[key] = std::string("f ") + mode + " " + ReadFile(path);
    }
  }
}

}  // namespace

std::map<std::string, std::string> ExtractTree(const std::string& folder) {
  std::map<std::string, std::string> out;
  Walk(folder, "", out);
  return out;
}

}  // namespace velmora_test
