#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenta {
class Logger;
}

namespace dle {

// An AppleDouble file ("._name"), read bounds-checked from a descriptor: the Finder Info, the
// extended attributes stored behind it and the resource fork. Applied to a file as "user."
// attributes, the form they take on Linux file systems.
class AppleDoubleFile {
 public:
  // False for a malformed file (why says what is wrong).
  bool read(int fd, std::string& why);
  // Sets every part on the open file. A value the file system refuses for its size or for lack
  // of support is skipped with a WARN line; access lists are skipped; any other error fails.
  bool apply(int fd, quenta::Logger* logger, const char* tag, std::string& why) const;

  const std::vector<std::pair<std::string, std::string>>& attributes() const { return attributes_; }

 private:
  std::vector<std::pair<std::string, std::string>> attributes_;  // name (without "user."), value
};

}  // namespace dle
