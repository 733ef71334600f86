// Packs files into an archive with the test ZIP writer:
//   zip-fixture [--lzma2 [--raw-dir DIR]] [--zip64] OUT.zip FILE...
// Entries are named after the files as given. --lzma2 stores each as an LZMA2 entry (8 MiB
// dictionary) and --raw-dir writes each raw stream (without its property byte) to DIR/<n>.lzma2,
// numbered from 0, for xz --format=raw to decode.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZipFixture.h"

int main(int argc, char** argv) {
  bool lzma2 = false, zip64 = false;
  std::string rawDir;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--lzma2") {
      lzma2 = true;
    } else if (arg == "--zip64") {
      zip64 = true;
    } else if (arg == "--raw-dir" && i + 1 < argc) {
      rawDir = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2) {
    fprintf(stderr, "usage: zip-fixture [--lzma2 [--raw-dir DIR]] [--zip64] OUT.zip FILE...\n");
    return 2;
  }
  velmora_test::ZipFixture zip;
  zip.zip64End = zip64;
  for (size_t i = 1; i < positional.size(); ++i) {
    std::ifstream file(positional[i], std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    if (!file) {
      fprintf(stderr, "zip-fixture: cannot read %s\n", positional[i].c_str());
      return 1;
    }
    velmora_test::ZipFixtureEntry entry = lzma2 ? velmora_test::Lzma2Entry(positional[i], content.str())
                                                : velmora_test::DeflateEntry(positional[i], content.str());
    entry.zip64 = zip64;
    if (lzma2 && !rawDir.empty()) {
      std::ofstream raw(rawDir + "/" + std::to_string(i - 1) + ".lzma2", std::ios::binary);
      raw.write(entry.payload.data() + 1, static_cast<std::streamsize>(entry.payload.size() - 1));
    }
    zip.entries.push_back(std::move(entry));
  }
  if (!zip.write(positional[0])) {
    fprintf(stderr, "zip-fixture: cannot write %s\n", positional[0].c_str());
    return 1;
  }
  return 0;
}
