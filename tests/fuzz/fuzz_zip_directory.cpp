// An archive in memory through the extraction's directory reader: whole (every local header
// too) and as it is read while the archive still arrives, then the names' rules on what it lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZipCentralDirectory.h"
#include "ZipEntryNames.h"
#include "ZipMemorySource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const dle::ZipMemorySource source(data, size);
  dle::ZipCentralDirectory whole;
  whole.read(source);

  dle::ZipCentralDirectory arriving;
  if (!arriving.read(source, false)) return 0;
  std::vector<std::string> names;
  std::vector<bool> files, links;
  for (dle::ZipEntryRecord entry : arriving.entries()) {
    dle::ZipCentralDirectory::checkLocalRecord(source, entry);
    std::string name, why;
    bool folder = false;
    if (!dle::ZipEntryNames::Normalize(entry.name, false, name, folder, why)) continue;
    const bool link = (entry.unixMode & 0170000) == 0120000;
    names.push_back(name);
    files.push_back(!folder);
    links.push_back(link);
    // A stored link's text is its data.
    if (link && entry.method == 0 && entry.compressedSize <= dle::ZipEntryNames::kMaxLinkText + 1) {
      std::string text(entry.compressedSize, '\0');
      if (source.readAt(entry.dataOffset, &text[0], text.size()))
        dle::ZipEntryNames::LinkTextInside(name, text, why);
    }
  }
  std::string why;
  dle::ZipEntryNames::CheckSet(names, files, links, why);
  return 0;
}
