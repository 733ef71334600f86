/*
 * Builds, writes and reads back the list of digests that seals a bundle. MakeBundleSeal opens the
 * Contents folder and Walk goes down from there, opening each entry relative to its parent's
 * descriptor and digesting files through DigestDescriptor. FormatBundleSeal turns the resulting
 * map into text, and ParseBundleSeal reads such text back, checking the form of each line.
 * Failures return false with the reason in error; the seal may then hold part of the entries.
 */
#include "platform/BundleSeal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/RegularFile.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace {

constexpr size_t kMaxSealedFiles = 100000;
// Contents itself is depth 0, so folders down to 32 levels below it are read. Each open level
// holds a descriptor.
constexpr int kMaxDepth = 32;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

std::string Hex(const unsigned char* bytes, unsigned int length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xaf gives "af".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

bool Walk(int folderFd, const std::string& prefix, int depth, BundleSeal* seal,
          std::string* error) {
  if (depth > kMaxDepth) {
    *error = prefix + ": folders nested too deep";
    return false;
  }
  std::vector<std::string> names;
  if (!ListFolder(folderFd, &names, error)) {
    *error = prefix + ": " + *error;
    return false;
  }
  for (const std::string& name : names) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    // Compared as a whole path: only the folder directly under Contents is left out, while
    // "Helpers/_CodeSignature" is sealed.
    if (path == kSealFolder) continue;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".p7s") == 0) continue;
    // A line break would split the entry in FormatBundleSeal's text. Spaces do no harm, because
    // the path is the last field.
    if (name.find('\n') != std::string::npos || name.find('\r') != std::string::npos) {
      *error = path + ": a name with a line break cannot be sealed";
      return false;
    }
    struct stat info;
    if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      UniqueFd child(
          openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0 || !Walk(child.get(), path, depth + 1, seal, error)) {
        // When Walk itself failed it has already named the deeper path, so the error is filled in
        // only for a failed open.
        if (child.get() < 0) *error = path + ": " + std::strerror(errno);
        return false;
      }
    } else if (S_ISREG(info.st_mode)) {
      // O_NONBLOCK keeps the open from hanging if a FIFO took the file's place after fstatat.
      UniqueFd file(openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      SealedFile sealed;
      if (file.get() < 0 || !DigestDescriptor(file.get(), &sealed, error)) {
        if (file.get() < 0) *error = std::strerror(errno);
        *error = path + ": " + *error;
        return false;
      }
      // The same bound as in ParseBundleSeal, so a seal made here is not refused there for its
      // number of files.
      if (seal->size() >= kMaxSealedFiles) {
        *error = "too many files to seal";
        return false;
      }
      (*seal)[path] = sealed;
    }
    // Links and other kinds are not sealed: a reader that needs them finds nothing to trust.
  }
  return true;
}

}  // namespace

bool DigestDescriptor(int fd, SealedFile* file, std::string* error) {
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    *error = "no digest";
    return false;
  }
  char buffer[65536];
  uint64_t size = 0;
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // Counted from the bytes read, not taken from fstat, so size and digest describe the same data
    // even if the file changes.
    size += static_cast<uint64_t>(n);
    EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    *error = "no digest";
    return false;
  }
  file->digest = Hex(digest, length);
  file->size = size;
  return true;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Empty on failure, which cannot be taken for a digest of 64 characters.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return std::string();
  return Hex(digest, length);
}

bool MakeBundleSeal(const std::string& contentsFolder, BundleSeal* seal, std::string* error) {
  seal->clear();
  UniqueFd contents(open(contentsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (contents.get() < 0) {
    *error = contentsFolder + ": " + std::strerror(errno);
    return false;
  }
  return Walk(contents.get(), std::string(), 0, seal, error);
}

std::string FormatBundleSeal(const BundleSeal& seal) {
  std::string text;
  // The map is sorted by path, so the same files give the same text whatever order the folders
  // were listed in.
  for (const auto& [path, file] : seal)
    text += file.digest + " " + std::to_string(file.size) + " " + path + "\n";
  return text;
}

bool ParseBundleSeal(const std::string& text, BundleSeal* seal, std::string* error) {
  seal->clear();
  size_t start = 0;
  size_t line = 1;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      *error = "line " + std::to_string(line) + " does not end";
      return false;
    }
    const std::string entry = text.substr(start, end - start);
    const size_t first = entry.find(' ');
    // Cuts at the first two spaces only: after digest and size, "a b.txt" stays one path. A
    // missing space leaves size and path empty, which the checks below refuse.
    const size_t second = first == std::string::npos ? first : entry.find(' ', first + 1);
    SealedFile file;
    file.digest = entry.substr(0, first);
    const std::string size =
        second == std::string::npos ? std::string() : entry.substr(first + 1, second - first - 1);
    const std::string path = second == std::string::npos ? std::string() : entry.substr(second + 1);
    // At most 19 digits, so std::stoull cannot overflow: 9999999999999999999 is below 2^64 - 1,
    // about 1.8 * 10^19. A path listed twice or starting with "/" is refused.
    bool ok = file.digest.size() == 64 &&
              file.digest.find_first_not_of("0123456789abcdef") == std::string::npos &&
              !size.empty() && size.size() <= 19 &&
              size.find_first_not_of("0123456789") == std::string::npos && !path.empty() &&
              path[0] != '/' && seal->size() < kMaxSealedFiles && seal->count(path) == 0;
    if (ok) {
      file.size = std::stoull(size);
      (*seal)[path] = file;
    } else {
      *error = "line " + std::to_string(line) + " is not a sealed file";
      return false;
    }
    start = end + 1;
    ++line;
  }
  return true;
}

}  // namespace platform
