#include "SourceFiles.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <vector>

#include "CryptUtils.h"
#include "platform/BundleSeal.h"
#include "platform/RegularFile.h"
#include "platform/RootOnlyFile.h"
#include "platform/UniqueFd.h"

namespace {

constexpr size_t kMaxSignatureSize = 4 * 1024 * 1024;
constexpr size_t kMaxProgramSize = 512 * 1024 * 1024;

struct SealState {
  bool loaded = false;
  bool trusted = false;
  std::string contents;  // real path of this program's Contents folder
  platform::BundleSeal seal;
  std::string reason;  // why the seal is not trusted
};

std::mutex g_lock;
SealState g_state;

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string RealFolder(const std::string& folder) {
  char* real = realpath(folder.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out = real;
  std::free(real);
  return out;
}

bool WritePrivate(const std::string& path, const std::string& bytes, mode_t mode) {
  platform::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fchmod(fd.get(), mode) == 0;
}

// The seal's signature is checked on a copy of the very bytes this process then parses, in a
// folder only root can write: the bundle's own files can change under the check.
bool SealIsThePublishers(const std::string& text, const std::string& signature,
                         std::string* reason) {
  char pattern[] = "/tmp/velmora-seal-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *reason = std::string("no private folder to check the seal in: ") + std::strerror(errno);
    return false;
  }
  const std::string folder = pattern;
  const std::string copy = folder + "/CodeResources";
  std::string chain;
  bool trusted = WritePrivate(copy, text, 0600) && WritePrivate(copy + ".p7s", signature, 0600) &&
                 CryptUtils::HasTrustedPublisherSignature(copy, chain);
  if (!trusted) *reason = "the seal is not signed by the publisher";
  unlink((copy + ".p7s").c_str());
  unlink(copy.c_str());
  rmdir(folder.c_str());
  return trusted;
}

// Reads and checks the seal of this program's bundle, once. Called with g_lock held.
void LoadSeal() {
  if (g_state.loaded) return;
  g_state.loaded = true;
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  const std::string executable = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  // <bundle>/Contents/MacOS/<executable>
  g_state.contents = Parent(Parent(executable));
  if (g_state.contents.empty() || g_state.contents == "/") {
    g_state.reason = "this program is not in a bundle";
    return;
  }
  platform::RegularFileOptions options;
  options.maxSize = platform::kMaxSealSize;
  std::string text, signature, error;
  const std::string sealPath = g_state.contents + "/" + platform::kSealFile;
  if (!platform::ReadRegularFile(sealPath, options, &text, &error)) {
    g_state.reason = "the bundle's seal cannot be read: " + error;
    return;
  }
  options.maxSize = kMaxSignatureSize;
  if (!platform::ReadRegularFile(sealPath + ".p7s", options, &signature, &error)) {
    g_state.reason = "the seal's signature cannot be read: " + error;
    return;
  }
  if (!SealIsThePublishers(text, signature, &g_state.reason)) return;
  if (!platform::ParseBundleSeal(text, &g_state.seal, &error)) {
    g_state.reason = "the seal cannot be read: " + error;
    return;
  }
  // The seal belongs to the program that runs: its executable is one of the sealed files.
  const auto entry = g_state.seal.find(executable.substr(g_state.contents.size() + 1));
  platform::UniqueFd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  platform::SealedFile running;
  if (entry == g_state.seal.end() || self.get() < 0 ||
      !platform::DigestDescriptor(self.get(), &running, &error) ||
      running.digest != entry->second.digest) {
    g_state.reason = "the seal is not the running program's";
    g_state.seal.clear();
    return;
  }
  g_state.trusted = true;
}

// The path under this program's Contents folder, or empty.
std::string SealedName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return std::string();
  const std::string folder = RealFolder(slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix = g_state.contents + "/";
  if (folder.empty() || g_state.contents.empty()) return std::string();
  const std::string full = folder + "/" + path.substr(slash + 1);
  if (full.compare(0, prefix.size(), prefix) != 0) return std::string();
  return full.substr(prefix.size());
}

// A root process's read of a file that is not root's alone: only a sealed file of its bundle,
// checked on the bytes read.
bool ReadSealed(const std::string& path, const std::string& untrusted, size_t maxSize,
                std::string* bytes, std::string* reason) {
  std::lock_guard<std::mutex> hold(g_lock);
  LoadSeal();
  const std::string name = SealedName(path);
  if (name.empty()) {
    *reason = path + ": " + untrusted;
    return false;
  }
  if (!g_state.trusted) {
    *reason = path + ": " + untrusted + ", and " + g_state.reason;
    return false;
  }
  const auto entry = g_state.seal.find(name);
  if (entry == g_state.seal.end()) {
    *reason = path + ": " + untrusted + ", and the bundle's seal does not hold it";
    return false;
  }
  if (entry->second.size > maxSize) {
    *reason = path + ": larger than " + std::to_string(maxSize) + " bytes";
    return false;
  }
  platform::RegularFileOptions options;
  options.maxSize = static_cast<size_t>(entry->second.size);
  std::string read, error;
  if (!platform::ReadRegularFile(path, options, &read, &error) ||
      read.size() != entry->second.size || platform::Sha256Hex(read) != entry->second.digest) {
    *reason = path + ": changed since the bundle was signed" +
              (error.empty() ? "" : " (" + error + ")");
    return false;
  }
  *bytes = std::move(read);
  return true;
}

}  // namespace

bool SourceFiles::Read(const std::string& path, size_t maxSize, std::string* bytes,
                       std::string* reason, bool* missing) {
  if (missing != nullptr) *missing = false;
  if (geteuid() != 0) {
    platform::RegularFileOptions options;
    options.maxSize = maxSize;
    if (platform::ReadRegularFile(path, options, bytes, reason)) return true;
    struct stat info;
    if (missing != nullptr) *missing = lstat(path.c_str(), &info) != 0 && errno == ENOENT;
    *reason = path + ": " + *reason;
    return false;
  }
  bool absent = false;
  std::string untrusted;
  const int fd = platform::OpenRootOnlyFile(path, &absent, &untrusted);
  if (fd >= 0) {
    std::string error;
    const bool read = platform::ReadDescriptor(fd, maxSize, bytes, &error);
    close(fd);
    if (!read) *reason = path + ": " + error;
    return read;
  }
  if (absent) {
    if (missing != nullptr) *missing = true;
    *reason = path + ": " + std::strerror(ENOENT);
    return false;
  }
  return ReadSealed(path, untrusted, maxSize, bytes, reason);
}

bool SourceFiles::MayUseFolder(const std::string& folder, std::string* reason) {
  if (geteuid() != 0) return true;
  std::string error;
  if (platform::IsRootOnlyTree(folder, &error)) return true;
  *reason = error;
  return false;
}

namespace {

std::string g_copyFolder;  // this process's verified copies, removed at exit

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemoveCopies() {
  if (!g_copyFolder.empty()) nftw(g_copyFolder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The root-only folder of this process's copies. Called with g_lock held.
bool CopyFolder(std::string* folder, std::string* reason) {
  if (g_copyFolder.empty()) {
    char pattern[] = "/tmp/velmora-verified-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      *reason = std::string("no private folder for verified copies: ") + std::strerror(errno);
      return false;
    }
    g_copyFolder = pattern;
    std::atexit(RemoveCopies);
  }
  *folder = g_copyFolder;
  return true;
}

// A verified copy of one sealed file: "<folder>/<n>/<path under the copied folder>".
std::string CopySealed(const std::string& path, const std::string& untrusted,
                       const std::string& copyName, std::string* reason) {
  std::string bytes;
  if (!ReadSealed(path, untrusted, kMaxProgramSize, &bytes, reason)) return std::string();
  std::lock_guard<std::mutex> hold(g_lock);
  std::string folder;
  if (!CopyFolder(&folder, reason)) return std::string();
  std::string copy = folder;
  size_t start = 0;
  while (true) {
    const size_t slash = copyName.find('/', start);
    if (slash == std::string::npos) break;
    copy = folder + "/" + copyName.substr(0, slash);
    if (mkdir(copy.c_str(), 0700) != 0 && errno != EEXIST) {
      *reason = copy + ": " + std::strerror(errno);
      return std::string();
    }
    start = slash + 1;
  }
  copy = folder + "/" + copyName;
  if (!WritePrivate(copy, bytes, 0700)) {
    *reason = copy + ": " + std::strerror(errno);
    return std::string();
  }
  return copy;
}

}  // namespace

std::string SourceFiles::FileToUse(const std::string& path, std::string* reason) {
  if (geteuid() != 0) return path;
  bool absent = false;
  std::string untrusted;
  const int fd = platform::OpenRootOnlyFile(path, &absent, &untrusted);
  if (fd >= 0) {
    close(fd);
    return path;
  }
  if (absent) {
    *reason = path + ": " + std::strerror(ENOENT);
    return std::string();
  }
  static std::atomic<int> copies{0};
  return CopySealed(path, untrusted,
                    std::to_string(copies++) + "/" + path.substr(path.rfind('/') + 1), reason);
}

std::string SourceFiles::FolderToUse(const std::string& folder, std::string* reason) {
  std::string untrusted;
  if (geteuid() != 0 || platform::IsRootOnlyTree(folder, &untrusted)) return folder;
  std::vector<std::string> names;
  std::string prefix;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    LoadSeal();
    prefix = SealedName(folder + "/x");
    if (prefix.empty() || !g_state.trusted) {
      *reason = folder + ": " + untrusted +
                (prefix.empty() ? "" : ", and " + g_state.reason);
      return std::string();
    }
    prefix.resize(prefix.size() - 1);  // "<folder under Contents>/"
    for (const auto& entry : g_state.seal)
      if (entry.first.compare(0, prefix.size(), prefix) == 0) names.push_back(entry.first);
  }
  static std::atomic<int> copies{0};
  const std::string top = "folder-" + std::to_string(copies++);
  std::string copied;
  for (const std::string& name : names) {
    const std::string copy = CopySealed(folder + "/" + name.substr(prefix.size()), untrusted,
                                        top + "/" + name.substr(prefix.size()), reason);
    if (copy.empty()) return std::string();
    copied = copy.substr(0, copy.size() - (name.size() - prefix.size()) - 1);
  }
  if (copied.empty()) *reason = folder + ": " + untrusted + ", and the seal holds nothing of it";
  return copied;
}

void SourceFiles::ForgetSeal() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_state.loaded = false;
  g_state.trusted = false;
  g_state.seal.clear();
  g_state.reason.clear();
}
