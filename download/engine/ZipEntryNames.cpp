/*
 * Brings an archive's raw names into one form and judges them before extraction. ToUtf8 settles
 * the encoding, Normalize yields a relative path with "/" separators, LinkTextInside judges a
 * link's text, and CheckSet compares all names with each other. No state is kept between calls,
 * and each refusal returns false with its reason in why. CheckSet compares plain strings, so it
 * relies on names without a trailing "/", as Normalize leaves them.
 */
#include "ZipEntryNames.h"

#include <cstdint>
#include <unordered_map>

#include "StringUtils.h"

namespace dle {
namespace {

// Empty components are kept: "a//b" gives "a", "" and "b", which lets Normalize refuse them. Even
// an empty path gives one part, so the result's size is at least 1.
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

// Code page 437 from 0x80 on.
const uint16_t kCodePage437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};


}  // namespace

std::string ZipEntryNames::ToUtf8(const std::string& raw, bool utf8Flag) {
  if (utf8Flag || StringUtils::IsValidUTF8(raw)) return raw;
  std::string out;
  out.reserve(raw.size() * 2);
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
      continue;
    }
    const uint16_t point = kCodePage437[byte - 0x80];
    // The table's values lie between 0x80 and 0xFFFF, so two or three UTF-8 bytes suffice: 0x00E9
    // is written as C3 A9, 0x2500 as E2 94 80.
    if (point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
  return out;
}

bool ZipEntryNames::Normalize(const std::string& raw, bool flatten, std::string& out, bool& folder,
                              std::string& why) {
  if (raw.find('\0') != std::string::npos) return why = "a NUL in the name", false;
  if (raw.size() > kMaxName) return why = "a name longer than 1024 bytes", false;
  std::string name = raw;
  for (char& c : name)
    if (c == '\\') c = '/';
  folder = !name.empty() && name.back() == '/';
  // Only one slash goes: "a//" still ends in an empty component and is refused below, and "/"
  // alone becomes the empty name.
  if (folder) name.pop_back();
  if (name.empty()) return why = "an empty name", false;
  if (name.front() == '/') return why = "an absolute name", false;
  // Checked before flattening, so "../x" is refused although flattening would have left only "x".
  for (const std::string& part : Split(name))
    if (part.empty() || part == "." || part == "..")
      return why = "an empty, \".\" or \"..\" component", false;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name stays.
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
  // The depth is tested at each step, not at the end. For the link "a/b/l" it starts at 2:
  // "../../c" runs 1, 0, 1 and passes, while "../../../a" reaches -1 and is refused although it
  // would come back up.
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
  // All names are collected before the parents are looked up, so the order in the archive does not
  // matter: "a/b" may come before "a".
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) continue;  // a folder flattened onto the destination
    const int kind = links[i] ? 2 : (files[i] ? 1 : 0);
    if (!kinds.emplace(names[i], kind).second) return why = "a duplicate name: " + names[i], false;
  }
  for (const std::string& name : names) {
    // For "a/b/c" this looks up "a" and "a/b". A parent that the archive does not list is
    // accepted, and so is one listed as a folder.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const auto above = kinds.find(name.substr(0, slash));
      if (above != kinds.end() && above->second != 0)
        return why = "a name below a file or link: " + name, false;
    }
  }
  return true;
}

}  // namespace dle
