/*
 * Finds and reads files of the source tree for the resource checks: FilesBelow lists paths,
 * ReadText loads one, and Matches pulls the distinct hits of a pattern out of the text.
 */
#include "SourceFiles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include "platform/StdRegex.h"
#include <sstream>

namespace resources_test {

std::string SourcePath(const std::string& relative) {
  return std::string(VELMORA_SOURCE_DIR) + "/" + relative;
}

std::vector<std::string> FilesBelow(const std::string& relative, const std::vector<std::string>& suffixes) {
  std::vector<std::string> files;
  const std::filesystem::path root = SourcePath(relative);
  // A missing folder gives an empty list and no error, so callers have to check the count
  // themselves.
  if (!std::filesystem::is_directory(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    for (const std::string& suffix : suffixes) {
      // The length is tested first because for a path shorter than the suffix the subtraction
      // would wrap around and compare would throw.
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        files.push_back(path);
        break;
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadText(const std::string& path) {
  // A file that cannot be opened reads as an empty text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  const std::regex expression(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), expression), end; it != end; ++it)
    found.insert(it->size() > 1 ? (*it)[1].str() : (*it)[0].str());
  return found;
}

}  // namespace resources_test
