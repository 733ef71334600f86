// A package manifest's text through the manager's parse: the version, every asset with its
// addresses, and the asset's actions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ManifestParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  pdm::ManifestInfo info;
  std::string error;
  pdm::ParseManifest(text, "https://files.example.test/pkgs/p1", true, false, "fuzz", info, error);
  return 0;
}
