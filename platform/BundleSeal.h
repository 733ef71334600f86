#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace platform {

// The seal of a bundle: the SHA-256 digest and size of every regular file under its Contents
// folder, written to Contents/_CodeSignature/CodeResources and signed beside it like any file
// ("CodeResources.p7s"). Signatures (".p7s") and the seal's own folder are left out: they vouch
// for themselves. One line a file, sorted by path: "<digest hex> <size> <path under Contents>".
struct SealedFile {
  std::string digest;  // lower-case hex
  uint64_t size = 0;
};
using BundleSeal = std::map<std::string, SealedFile>;

constexpr char kSealFolder[] = "_CodeSignature";
constexpr char kSealFile[] = "_CodeSignature/CodeResources";  // under Contents
constexpr size_t kMaxSealSize = 4 * 1024 * 1024;

std::string Sha256Hex(const std::string& bytes);
// The digest and size of what is left to read on the descriptor.
bool DigestDescriptor(int fd, SealedFile* file, std::string* error);

// Walks the Contents folder without following links. False with the reason when a file cannot
// be read or has a name the seal cannot hold (a line break).
bool MakeBundleSeal(const std::string& contentsFolder, BundleSeal* seal, std::string* error);

std::string FormatBundleSeal(const BundleSeal& seal);
bool ParseBundleSeal(const std::string& text, BundleSeal* seal, std::string* error);

}  // namespace platform
