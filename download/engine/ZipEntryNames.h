#pragma once

#include <string>
#include <vector>

namespace dle {

// The rules an archive's names and link texts must meet before anything is written.
class ZipEntryNames {
 public:
  static constexpr size_t kMaxName = 1024;
  static constexpr size_t kMaxLinkText = 4095;

  // A name as the archive stores it, in UTF-8: kept when the UTF-8 flag is set or the bytes are
  // UTF-8 already (zip and macOS write such names without the flag); otherwise read as code page
  // 437, the format's default. ASCII, NUL and "\\" stay as they are.
  static std::string ToUtf8(const std::string& raw, bool utf8Flag);

  // "\\" becomes "/", a trailing "/" marks a folder (and is removed from out). Refused: a NUL,
  // more than kMaxName bytes, an absolute name, an empty, "." or ".." component. With flatten
  // only the last component stays (a folder then becomes the destination itself: out empty).
  static bool Normalize(const std::string& raw, bool flatten, std::string& out, bool& folder,
                        std::string& why);

  // A link at the relative path name may hold text when the text is relative, short, without
  // NUL and stays inside the destination read lexically from the link's own folder.
  static bool LinkTextInside(const std::string& name, const std::string& text, std::string& why);

  // Every path once (a file and a folder of one path count as one), nothing below a link or a
  // file. names and links run in parallel: links[i] tells whether names[i] is a link.
  static bool CheckSet(const std::vector<std::string>& names, const std::vector<bool>& files,
                       const std::vector<bool>& links, std::string& why);
};

}  // namespace dle
