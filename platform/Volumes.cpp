/*
 * Keeps the list of attached disk images in a property list on disk and derives the mounted
 * volumes from it. Reading runs from the checked file through FromPlist to AttachedImages, which
 * drops records whose folder is gone, and on to MountedVolumes. Writing runs through ToPlist into
 * a temporary file that replaces the registry. The read and write functions do not take the lock
 * themselves, so a writer must hold a DiskImageRegistryLock from its read to its write, or another
 * writer's change may be lost.
 */
#include "platform/Volumes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Folders.h"
#include "platform/PropertyList.h"

namespace platform {

namespace {

// 16 MiB; a larger registry is refused before memory is reserved for its text.
constexpr off_t kMaxRegistrySize = 16 * 1024 * 1024;

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Both "/name" and a name without a slash give "/".
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

bool FromPlist(const PlistValue& root, std::vector<AttachedImage>* out, std::string* error) {
  const PlistValue* images = root.Find("images");
  if (!root.IsDict() || images == nullptr || !images->IsArray()) {
    *error = "the registry has no \"images\" array";
    return false;
  }
  // Filled apart from out, so a bad record leaves the caller's list as it was. One such record
  // rejects the whole registry.
  std::vector<AttachedImage> result;
  for (const PlistValue& item : images->array()) {
    AttachedImage image;
    if (!item.GetString("image-path", &image.imagePath) ||
        !item.GetString("mount-point", &image.mountPoint)) {
      *error = "a registry record without image path or mount point";
      return false;
    }
    // These two are optional: their results are ignored and the record is kept without them.
    item.GetString("dev-entry", &image.devEntry);
    item.GetString("volume-name", &image.volumeName);
    const PlistValue* removable = item.Find("removable");
    // Only an explicit boolean false makes an image fixed; a missing key or a value of another
    // kind counts as removable.
    image.removable =
        removable == nullptr || removable->kind() != PlistValue::Kind::Bool || removable->boolean();
    result.push_back(std::move(image));
  }
  *out = std::move(result);
  return true;
}

PlistValue ToPlist(const std::vector<AttachedImage>& images) {
  PlistValue::Array items;
  for (const auto& image : images) {
    PlistValue item = PlistValue::MakeDict();
    item.Set("image-path", PlistValue::String(image.imagePath));
    item.Set("mount-point", PlistValue::String(image.mountPoint));
    item.Set("dev-entry", PlistValue::String(image.devEntry));
    item.Set("volume-name", PlistValue::String(image.volumeName));
    item.Set("removable", PlistValue::Bool(image.removable));
    items.push_back(std::move(item));
  }
  PlistValue root = PlistValue::MakeDict();
  root.Set("images", PlistValue::MakeArray(std::move(items)));
  return root;
}

bool IsFolder(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a symbolic link left at the mount point does not count as the
  // folder.
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string DiskImageRegistryPath() {
  return RootPath("/private/var/db/velmora-diskimages.plist");
}

bool ReadDiskImageRegistry(std::vector<AttachedImage>* out, std::string* error) {
  const std::string path = DiskImageRegistryPath();
  // O_NOFOLLOW makes the open fail when the registry's own name is a symbolic link.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out->clear();
      return true;
    }
    *error = ErrnoText(path);
    return false;
  }
  struct stat info;
  // Checked on the open descriptor, so the file examined is the file read. The mask 022 covers
  // writing by group and others: mode 0644 passes, 0664 is refused.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 022) != 0 ||
      info.st_size > kMaxRegistrySize) {
    close(fd);
    *error = path + ": not a regular file of its owner within the size limit";
    return false;
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pread(fd, &text[done], text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // An end of file here means the file shrank after fstat; the size comparison below then
    // reports a short read.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != text.size()) {
    *error = path + ": short read";
    return false;
  }
  // A file of zero length counts as an empty registry and never reaches the parser.
  if (text.empty()) {
    out->clear();
    return true;
  }
  PlistValue root;
  std::string parseError;
  if (!ParsePropertyList(text, &root, &parseError)) {
    *error = path + ": " + parseError;
    return false;
  }
  if (!FromPlist(root, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool WriteDiskImageRegistry(const std::vector<AttachedImage>& images, std::string* error) {
  const std::string path = DiskImageRegistryPath();
  const std::string folder = ParentOf(path);
  if (!MakeFolders(folder)) {
    *error = ErrnoText(folder);
    return false;
  }
  std::string text;
  if (!WritePropertyList(ToPlist(images), &text)) {
    *error = "the registry cannot be written as a property list";
    return false;
  }
  // The temporary file lies in the registry's folder because rename replaces atomically only
  // within one file system. A reader then sees either the old list or the new one.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    *error = ErrnoText(temp);
    return false;
  }
  // mkstemp creates the file with mode 0600, which would keep other users from reading the
  // registry.
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the registry's name on
  // incomplete contents.
  ok = ok && fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even after an earlier
  // failure.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    *error = ErrnoText(path);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

std::vector<AttachedImage> AttachedImages() {
  std::vector<AttachedImage> all;
  std::string error;
  // An unreadable registry looks the same as an empty one to callers; the error text is dropped.
  if (!ReadDiskImageRegistry(&all, &error)) return {};
  std::vector<AttachedImage> present;
  for (auto& image : all)
    if (IsFolder(image.mountPoint)) present.push_back(std::move(image));
  return present;
}

std::vector<MountedVolume> MountedVolumes() {
  std::vector<MountedVolume> volumes;
  for (const auto& image : AttachedImages())
    volumes.push_back(MountedVolume{image.mountPoint, image.removable, image.imagePath});
  return volumes;
}

DiskImageRegistryLock::DiskImageRegistryLock(int timeoutSeconds) {
  const std::string registry = DiskImageRegistryPath();
  const std::string folder = ParentOf(registry);
  if (!MakeFolders(folder)) {
    error_ = ErrnoText(folder);
    return;
  }
  // The lock needs a file of its own: each write replaces the registry by rename, so a lock on the
  // registry would stay with the replaced file.
  const std::string path = folder + "/velmora-diskimages.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_ = ErrnoText(path);
    return;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    error_ = path + ": not a regular file";
    return;
  }
  // Polled so the wait stays bounded.
  for (int waited = 0;; ++waited) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    // Ten tries a second: a timeout of 60 allows 600 waits of 100 ms before giving up, and 0 means
    // a single try.
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= timeoutSeconds * 10) {
      // The text is taken before close, which may change errno.
      error_ = ErrnoText(path);
      close(fd);
      return;
    }
    usleep(100 * 1000);
  }
  fd_ = fd;
}

DiskImageRegistryLock::~DiskImageRegistryLock() {
  if (fd_ >= 0) close(fd_);  // releases the flock
}

}  // namespace platform
