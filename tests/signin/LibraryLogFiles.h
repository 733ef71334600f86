#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "signin/base/OSUtils.h"

// The sign-in library's log folder as the tests see it.
namespace library_log_test {

inline std::string LogFolder() {
  std::string folder;
  EXPECT_EQ(zorvo::tolv::internal::OSUtils::GetLibraryLogFolder(folder), 0);
  return folder;
}

// Every entry of the log folder whose name starts with the prefix.
inline std::vector<std::string> FilesStartingWith(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir(LogFolder().c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

inline void RemoveStartingWith(const std::string& prefix) {
  for (const std::string& name : FilesStartingWith(prefix)) {
    const std::string path = LogFolder() + "/" + name;
    if (rmdir(path.c_str()) != 0) unlink(path.c_str());
  }
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace library_log_test
