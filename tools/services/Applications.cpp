#include "Applications.h"

#include <fstream>
#include <sstream>

namespace services {
namespace {

// Letters, digits, ".", "-" and "_", not starting with ".": never leaves the folder.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ReadWhole(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return true;
}

}  // namespace

bool AssembleApplications(const std::string& folder, const httplib::Params& query,
                          std::string* body) {
  const auto platform = query.find("platform");
  if (platform == query.end() || !IsPlainName(platform->second)) return false;
  std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<applications>\n";
  std::string part;
  if (ReadWhole(folder + "/cdn.xml", &part)) document += part;
  bool found = false;
  const auto names = query.equal_range("name");
  for (auto it = names.first; it != names.second; ++it) {
    if (!IsPlainName(it->second)) return false;
    if (!ReadWhole(folder + "/" + platform->second + "/" + it->second + ".xml", &part)) continue;
    document += part;
    found = true;
  }
  if (!found) return false;
  *body = document + "</applications>\n";
  return true;
}

}  // namespace services
