/*
 * Finds the mount that holds a path by comparing mount points with the path's text. FindMountEntry
 * scans a table for the longest match; MountPointOf starts from that and lets a longer attached
 * volume folder replace it. The path must already be resolved, as no link in it is followed here.
 */
#include "platform/MountTable.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Volumes.h"

namespace platform {

namespace {

// The mount table escapes blanks, newlines and backslashes as "\ooo".
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit ends at 3 because "\377" is 255, the largest byte. "\040" becomes 0 * 64 + 4
    // * 8 + 0 = 32, a blank; a backslash without three such digits is kept.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool Contains(const std::string& mountPoint, const std::string& path) {
  if (mountPoint == "/") return true;
  if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  // The match must end at a folder boundary: "/mnt/a" contains "/mnt/a/x" but not "/mnt/ab".
  return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

}  // namespace

bool FindMountEntry(const std::string& mountinfoPath, const std::string& resolvedPath,
                    MountEntry* out) {
  std::ifstream table(mountinfoPath);
  if (!table) return false;
  bool found = false;
  std::string line;
  while (std::getline(table, line)) {
    // id parent major:minor root point options [optional...] - fstype source superoptions
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
    point = Unescape(point);
    if (!Contains(point, resolvedPath)) continue;
    // With equal lengths the later line wins, since a later mount on the same point covers the
    // earlier one.
    if (found && point.size() < out->point.size()) continue;
    MountEntry entry;
    entry.point = point;
    unsigned int major = 0, minor = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) == 2) {
      entry.major = major;
      entry.minor = minor;
    }
    std::string word;
    // The number of optional fields varies, so the type is found by the lone "-" before it.
    while (fields >> word && word != "-") {
    }
    std::string fstype, source;
    if (word == "-" && (fields >> fstype >> source)) {
      entry.type = Unescape(fstype);
      entry.source = Unescape(source);
    }
    *out = entry;
    found = true;
  }
  return found;
}

bool MountPointOf(const std::string& resolvedPath, std::string* mountPoint) {
  MountEntry entry;
  bool any = FindMountEntry("/proc/self/mountinfo", resolvedPath, &entry);
  std::string best = entry.point;
  if (!any) return false;
  // Attached disk images are folders that stand for mounted volumes.
  for (const MountedVolume& volume : MountedVolumes()) {
    // Resolved like the path it is compared with; a folder that cannot be resolved is passed over.
    char* resolved = realpath(volume.path.c_str(), nullptr);
    if (resolved == nullptr) continue;
    std::string point(resolved);
    free(resolved);
    if (Contains(point, resolvedPath) && point.size() > best.size()) best = point;
  }
  *mountPoint = best;
  return true;
}

}  // namespace platform
