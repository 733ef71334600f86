/*
 * Checks that only root can change a path, puts files into place by rename, and reads a process's
 * identity from /proc. The path checks meet in CheckComponent, which IsRootOnlyPath runs on "/"
 * and each longer prefix; EnsureRootFolder makes the folders first and then asks IsRootOnlyPath.
 * Text and open files share one copy route, since WriteTextInto hands CopyDescriptorInto a memory
 * file. Failures come back as false with a reason, or as -1, 0 or an empty string.
 */
#include "HelperFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace helper {

namespace {

bool CheckComponent(const std::string& path, bool last, std::string* reason) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    *reason = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    *reason = path + " is a link";
    return false;
  }
  // The sticky bit stops users from renaming or deleting entries they don't own, so a root-owned
  // parent of mode 1777 passes, while the same folder as the last component is refused.
  const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && !last;
  if (info.st_uid != 0 || ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)) {
    *reason = path + " is not root's alone";
    return false;
  }
  return true;
}

}  // namespace

bool IsRootOnlyPath(const std::string& path, std::string* reason) {
  if (path.empty() || path[0] != '/') {
    *reason = "not an absolute path: " + path;
    return false;
  }
  if (!CheckComponent("/", path == "/", reason)) return false;
  size_t at = 1;
  // For "/a/b" this checks "/a" and then "/a/b", with only the second as last. Empty names from
  // doubled slashes are skipped; dot names are refused.
  while (at < path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    const std::string name = path.substr(at, next - at);
    if (name.empty() || name == "." || name == "..") {
      if (!name.empty()) {
        *reason = "a path with dot components: " + path;
        return false;
      }
    } else if (!CheckComponent(path.substr(0, next), next >= path.size(), reason)) {
      return false;
    }
    at = next + 1;
  }
  return true;
}

bool EnsureRootFolder(const std::string& path, std::string* reason) {
  size_t at = 1;
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    const std::string prefix = path.substr(0, next);
    // An existing entry of any kind passes here and keeps its owner and mode; the closing
    // IsRootOnlyPath judges it.
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      *reason = prefix + ": " + std::strerror(errno);
      return false;
    }
    at = next + 1;
  }
  return IsRootOnlyPath(path, reason);
}

int OpenRegularFile(const std::string& path, struct stat* info) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so fstat gets to refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat own;
  struct stat* facts = info != nullptr ? info : &own;
  if (fstat(fd, facts) != 0 || !S_ISREG(facts->st_mode)) {
    close(fd);
    // Set after close, which may change errno; InstallFile prints it.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool CopyDescriptorInto(int sourceFd, const std::string& folder, const std::string& name,
                        mode_t mode, std::string* reason) {
  // The temporary file sits in the target folder so that rename stays within one file system and
  // replaces the old file in one step.
  std::string pattern = folder + "/." + name + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int out = mkostemp(buffer.data(), O_CLOEXEC);
  if (out < 0) {
    *reason = folder + ": " + std::strerror(errno);
    return false;
  }
  const std::string temporary(buffer.data());
  // WriteTextInto leaves its descriptor at the end of the text; without the rewind the copy would
  // be empty.
  bool ok = lseek(sourceFd, 0, SEEK_SET) == 0;
  char chunk[65536];
  while (ok) {
    const ssize_t n = read(sourceFd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // A write may take less than asked: if 40000 of 65536 bytes go out, the next pass writes the
    // remaining 25536.
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(out, chunk + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  // mkostemp creates the file as 0600, and fchmod sets the mode regardless of the umask. Mode and
  // data are settled before the rename makes the file visible under its name.
  ok = ok && fchmod(out, mode) == 0 && fsync(out) == 0;
  // close stands first so that it runs even after a failure.
  ok = close(out) == 0 && ok;
  ok = ok && rename(temporary.c_str(), (folder + "/" + name).c_str()) == 0;
  if (!ok) {
    *reason = folder + "/" + name + ": " + std::strerror(errno);
    unlink(temporary.c_str());
  }
  return ok;
}

bool WriteTextInto(const std::string& text, const std::string& folder, const std::string& name,
                   mode_t mode, std::string* reason) {
  const int fd = memfd_create("helper-text", MFD_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  CopyDescriptorInto(fd, folder, name, mode, reason);
  close(fd);
  return ok;
}

// Pids are reused, so RunInstall passes this along with the pid to name one particular process.
uint64_t ProcessStartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

std::string ProcessExecutable(pid_t pid) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  // readlink adds no terminating null, so the length comes from n.
  return std::string(buffer, static_cast<size_t>(n));
}

void RemoveTree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    if (DIR* folder = opendir(path.c_str())) {
      // Names are collected and the folder closed before anything is deleted, so removal doesn't
      // disturb the listing and deep trees don't hold a descriptor per level.
      std::vector<std::string> names;
      while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(folder);
      for (const std::string& name : names) RemoveTree(path + "/" + name);
    }
    rmdir(path.c_str());
    return;
  }
  unlink(path.c_str());
}

}  // namespace helper
