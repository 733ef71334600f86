// The package download manager's manifest step alone, for bench/download-suite.sh: a manifest
// file read and parsed as the manager reads and parses a downloaded one, with nothing fetched.
//   manifest_parse [--allow-loopback-http] MANIFEST [MANIFEST_URL]
// MANIFEST_URL gives the base of relative addresses (the manager's manifest address). Prints
// "seconds S read R version V asset URL": S the parse (pdm::ParseManifest), R the file's read
// before it, or the manager's error line; exit 0 when the manifest is usable, 1 when it is not,
// 2 for bad arguments.
#include <chrono>
#include <cstdio>
#include <string>

#include "FileOperations.h"
#include "ManifestParser.h"

int main(int argc, char** argv) {
  bool allowLoopbackHttp = false;
  std::string positional[2];
  int positionals = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--allow-loopback-http") {
      allowLoopbackHttp = true;
    } else if (positionals < 2 && !argument.empty() && argument[0] != '-') {
      positional[positionals++] = argument;
    } else {
      positionals = 0;
      break;
    }
  }
  if (positionals == 0) {
    std::fprintf(stderr, "usage: manifest_parse [--allow-loopback-http] MANIFEST [MANIFEST_URL]\n");
    return 2;
  }
  const std::string& path = positional[0];
  const std::string& url = positional[1];
  const size_t slash = url.rfind('/');
  const std::string base = slash == std::string::npos ? url : url.substr(0, slash);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::string text;
  pdm::ManifestInfo manifest;
  std::string error;
  bool usable = FileUtils::ReadTextFile(path, text, pdm::kMaxManifestBytes);
  const auto read = Clock::now();
  if (!usable) {
    error = pdm::UnreadableManifestError(true, path);
  } else {
    usable = pdm::ParseManifest(text, base, allowLoopbackHttp, true, path, manifest, error);
  }
  const auto parsed = Clock::now();
  if (!usable) {
    std::printf("error %s\n", error.c_str());
    return 1;
  }
  std::printf("seconds %.3f read %.3f version %s asset %s\n",
              std::chrono::duration<double>(parsed - read).count(),
              std::chrono::duration<double>(read - start).count(), manifest.version.c_str(),
              manifest.asset->assetUrl().c_str());
  return 0;
}
