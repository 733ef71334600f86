#include "ZipEntryNames.h"

#include <unordered_map>

namespace dle {
namespace {

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

bool ZipEntryNames::Normalize(const std::string& raw, bool flatten, std::string& out, bool& folder,
                              std::string& why) {
  if (raw.find('\0') != std::string::npos) return why = "a NUL in the name", false;
  if (raw.size() > kMaxName) return why = "a name longer than 1024 bytes", false;
  std::string name = raw;
  for (char& c : name)
    if (c == '\\') c = '/';
  folder = !name.empty() && name.back() == '/';
  if (folder) name.pop_back();
  if (name.empty()) return why = "an empty name", false;
  if (name.front() == '/') return why = "an absolute name", false;
  for (const std::string& part : Split(name))
    if (part.empty() || part == "." || part == "..")
      return why = "an empty, \".\" or \"..\" component", false;
  if (flatten) name = folder ? std::string() : name.substr(name.rfind('/') + 1);
  out = name;
  return true;
}

bool ZipEntryNames::LinkTextInside(const std::string& name, const std::string& text, std::string& why) {
  if (text.empty()) return why = "an empty link text", false;
  if (text.size() > kMaxLinkText) return why = "a link text longer than 4095 bytes", false;
  if (text.find('\0') != std::string::npos) return why = "a NUL in a link text", false;
  if (text.front() == '/') return why = "an absolute link text", false;
  // Depth below the destination: the link's folder, then each component of the text.
  long depth = static_cast<long>(Split(name).size()) - 1;
  for (const std::string& part : Split(text)) {
    if (part == "..") {
      if (--depth < 0) return why = "a link text leaving the destination", false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

bool ZipEntryNames::CheckSet(const std::vector<std::string>& names, const std::vector<bool>& files,
                             const std::vector<bool>& links, std::string& why) {
  // 0 folder, 1 file, 2 link.
  std::unordered_map<std::string, int> kinds;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) continue;  // a folder flattened onto the destination
    const int kind = links[i] ? 2 : (files[i] ? 1 : 0);
    if (!kinds.emplace(names[i], kind).second) return why = "a duplicate name: " + names[i], false;
  }
  for (const std::string& name : names) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const auto above = kinds.find(name.substr(0, slash));
      if (above != kinds.end() && above->second != 0)
        return why = "a name below a file or link: " + name, false;
    }
  }
  return true;
}

}  // namespace dle
