// Path texts, whole files and folder listings.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/RegularFile.h"
#include "platform/UserFiles.h"
#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

// Handles path texts, whole files, folder listings and a file-name timestamp. The path functions
// work on the text alone, mostly on a copy with its trailing slashes dropped, and assign the
// result only on success. File work goes through platform::UserFiles or platform::OpenRegularFile
// for the descriptor, then through the EINTR-aware read and write loops here. The existence, size
// and time queries call stat or lstat directly, without UserFiles. No state is kept between calls.
constexpr size_t kChunk = 4096;
// The library's own files are small settings; the console user can put anything in their place.
constexpr size_t kMaxReadFileBytes = 1024 * 1024;
constexpr size_t kMaxFirstLineBytes = 64 * 1024;

// Stops at one character so that the root survives: "a//" becomes "a", but "//" becomes "/".
void DropTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

// The dot that starts the extension of the last component, or npos. A leading dot names a
// hidden file, not an extension.
size_t ExtensionDot(const std::string& path) {
  // A dot counts only after the first character of the last component. In "/a.b/c" the component
  // starts at 5 and the dot is at 2, so there is no extension; in ".profile" both are 0, with the
  // same result.
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= start) return std::string::npos;
  return dot;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    // A zero result also ends the loop, since retrying without progress could spin forever. Short
    // writes just advance data and go round again.
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

ssize_t ReadSome(int fd, char* buffer, size_t size) {
  ssize_t got;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

// Exactly one slash ends up at the joint: "a//" and "/b" give "a/b", and "/" and "b" give "/b".
// With an empty path the component's leading slashes still go, so "/b" becomes the relative "b".
bool OSUtils::AppendPathComponent(std::string& path, const std::string& component) {
  if (path.empty() && component.empty()) return false;
  std::string joined = path;
  DropTrailingSlashes(joined);
  size_t skip = component.find_first_not_of('/');
  std::string tail = skip == std::string::npos ? std::string() : component.substr(skip);
  if (joined.empty()) {
    joined = tail;
  } else if (!tail.empty()) {
    if (joined != "/") joined += '/';
    joined += tail;
  }
  path = joined;
  return true;
}

// "a//b/" becomes "a" and a lone "a" becomes empty, both with true. "/" stays "/" and also returns
// true, so a caller climbing upwards must stop at the root itself.
bool OSUtils::RemoveLastPathComponent(std::string& path) {
  if (path.empty()) return false;
  std::string parent = path;
  DropTrailingSlashes(parent);
  size_t slash = parent.rfind('/');
  if (slash == std::string::npos) {
    parent.clear();
  } else if (slash == 0) {
    parent = "/";
  } else {
    parent.resize(slash);
    // The cut at the last slash of "a//b" leaves "a/", so the slashes before it must go too.
    DropTrailingSlashes(parent);
  }
  path = parent;
  return true;
}

// The extension comes without its dot: "a/" with "txt" gives "a.txt", while ".txt" would give
// "a..txt".
bool OSUtils::AppendExtension(std::string& path, const std::string& extension) {
  std::string base = path;
  DropTrailingSlashes(base);
  if (base.empty() || base == "/" || extension.empty() || extension.find('/') != std::string::npos)
    return false;
  path = base + "." + extension;
  return true;
}

bool OSUtils::RemoveExtension(std::string& path) {
  std::string base = path;
  DropTrailingSlashes(base);
  size_t dot = ExtensionDot(base);
  if (dot == std::string::npos) return false;
  base.resize(dot);
  path = base;
  return true;
}

bool OSUtils::ReplaceExtension(std::string& path, const std::string& extension) {
  std::string changed = path;
  // The result is ignored because a name without an extension simply gains one. Only the last
  // extension is replaced: "a.tar.gz" with "zip" gives "a.tar.zip".
  RemoveExtension(changed);
  if (!AppendExtension(changed, extension)) return false;
  path = changed;
  return true;
}

// Unlike RemoveExtension this does not look for the last component: ".profile" gives "profile",
// and "a.d/file" gives "d/file". A final dot gives an empty extension and true.
bool OSUtils::GetExtension(const std::string& path, std::string& extension) {
  size_t dot = path.rfind('.');
  if (path.empty() || dot == std::string::npos) return false;
  extension = path.substr(dot + 1);
  return true;
}

bool OSUtils::GetFileName(const std::string& path, std::string& name) {
  name.clear();
  if (path.empty()) {
    name = ".";
    return true;
  }
  std::string trimmed = path;
  DropTrailingSlashes(trimmed);
  if (trimmed == "/") {
    name = "/";
    return true;
  }
  size_t slash = trimmed.rfind('/');
  name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  return true;
}

// Compares the text with its own last component, so "a/b" and "a/" fail, and the empty text fails
// because its file name is ".".
bool OSUtils::IsBareFileName(const std::string& path) {
  std::string name;
  return GetFileName(path, name) && name == path;
}

bool OSUtils::ReadFile(const std::string& path, std::string& text) {
  // Read into a separate string first, so a failed read leaves the caller's text as it was.
  std::string bytes, error;
  if (!platform::UserFiles::Read(path, kMaxReadFileBytes, &bytes, &error)) return false;
  text += bytes;
  return true;
}

bool OSUtils::WriteFile(const std::string& path, const std::string& text) {
  std::string error;
  int fd = platform::UserFiles::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, &error);
  if (fd < 0) return false;
  bool written = WriteAll(fd, text.data(), text.size());
  // close comes first in the test so that it runs even after a failed write, and its own error
  // counts as failure too. The file was truncated on opening, so a failure can leave it empty or
  // partial.
  return close(fd) == 0 && written;
}

int WriteStringToFile(const std::string& text, const std::string& path) {
  return OSUtils::WriteFile(path, text) ? 0 : 1;
}

bool OSUtils::CopyFile(const std::string& source, const std::string& destination) {
  std::string error;
  // The source is opened before the destination, so an unreadable source does not truncate an
  // existing destination.
  int in = platform::UserFiles::Open(source, O_RDONLY, 0, &error);
  if (in < 0) return false;
  FileDescriptorHolder inHolder(in);
  int out = platform::UserFiles::Open(destination, O_WRONLY | O_CREAT | O_TRUNC, 0644, &error);
  if (out < 0) return false;
  const bool copied = platform::UserFiles::CopyTail(in, out, kMaxCopyBytes);
  return close(out) == 0 && copied;
}

bool OSUtils::RemoveFile(const std::string& path) {
  platform::UserFiles asUser(path);
  return asUser.ok() && std::remove(path.c_str()) == 0;
}

bool OSUtils::ReadTmpFile(const std::string& name, std::string& text) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  return ReadFirstLineOfCheckedFile("/tmp/" + name, text);
}

bool OSUtils::ReadFirstLineOfCheckedFile(const std::string& path, std::string& text) {
  struct stat info;
  std::string error;
  int fd = platform::OpenRegularFile(path, platform::RegularFileOptions(), &error, &info);
  if (fd < 0) return false;
  FileDescriptorHolder holder(fd);
  if ((info.st_uid != 0 && info.st_uid != geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  std::string content;
  char buffer[kChunk];
  ssize_t got = 0;
  // The bound is inclusive, so a line of exactly 65536 bytes gets one more read in which its line
  // feed can be found. Content never exceeds the limit by more than one chunk.
  while (content.size() <= kMaxFirstLineBytes &&
         (got = ReadSome(fd, buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<size_t>(got));
    if (content.find('\n') != std::string::npos) break;
  }
  if (got < 0) return false;
  size_t end = content.find('\n');
  // A line this long is not one of the short values these files hold.
  if ((end == std::string::npos ? content.size() : end) > kMaxFirstLineBytes) return false;
  // Only the line feed ends the line; a carriage return before it stays in the text.
  if (end != std::string::npos) content.resize(end);
  // Reached only after every check, so text is replaced only on success; an empty file gives an
  // empty text and true.
  text = content;
  return true;
}

bool OSUtils::GetFileSize(const std::string& path, int64_t& size) {
  struct stat info;
  // lstat describes a link itself, whereas GetFileModificationTime uses stat and reports the
  // link's target.
  if (lstat(path.c_str(), &info) != 0) return false;
  size = static_cast<int64_t>(info.st_size);
  return true;
}

bool OSUtils::GetFileModificationTime(const std::string& path, int64_t& seconds) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  seconds = static_cast<int64_t>(info.st_mtime);
  return true;
}

bool OSUtils::ListFiles(const std::string& folder, const std::vector<std::string>& patterns,
                        std::vector<std::string>& paths) {
  DIR* listing = nullptr;
  {
    // The user's identity is needed only for opendir; the inner scope ends it before the entries
    // are read from the open listing.
    platform::UserFiles asUser(folder);
    if (asUser.ok()) listing = opendir(folder.c_str());
  }
  if (listing == nullptr) return false;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  // An empty folder is a failure, but a folder where nothing matches returns true and adds
  // nothing.
  if (names.empty()) return false;
  // Results are grouped by pattern, and a name matching two patterns is added twice. With flags 0
  // a "*" also matches a leading dot.
  for (const std::string& pattern : patterns) {
    for (const std::string& name : names) {
      if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) paths.push_back(folder + "/" + name);
    }
  }
  return true;
}

bool OSUtils::FileExists(const std::string& path) {
  struct stat info;
  // stat follows links, so a dangling link does not exist here, while a FIFO or device counts as a
  // file.
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool OSUtils::DirectoryExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool OSUtils::IsMissingFile(const std::string& path) {
  return path.empty() || !FileExists(path);
}

bool OSUtils::IsMissingDirectory(const std::string& path) {
  return path.empty() || !DirectoryExists(path);
}

bool OSUtils::TimestampForFileName(std::string& text) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same instant as the seconds, and padded to three digits below: 7 ms becomes
  // "-007".
  int millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    now.time_since_epoch()).count() % 1000);
  struct tm local;
  localtime_r(&seconds, &local);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
  char full[80];
  snprintf(full, sizeof full, "%s-%.3d", stamp, millis);
  text = full;
  return true;
}

bool CloseFileDescriptor(int& fd) {
  // Cleared so that the already closed case does not leave an earlier call's error behind.
  errno = 0;
  if (fd == -1) return true;
  if (close(fd) != 0) return false;
  fd = -1;
  return true;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
