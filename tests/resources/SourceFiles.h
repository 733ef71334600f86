// Reading the source tree's files for the checks of the page and its tables.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace resources_test {

std::string SourcePath(const std::string& relative);

// Every regular file below the folder (relative to the source tree) whose name ends with one
// of the suffixes, as absolute paths, sorted.
std::vector<std::string> FilesBelow(const std::string& relative, const std::vector<std::string>& suffixes);

std::string ReadText(const std::string& path);

// Every whole match of the pattern's first group (or of the whole pattern without a group).
std::set<std::string> Matches(const std::string& text, const std::string& pattern);

}  // namespace resources_test
