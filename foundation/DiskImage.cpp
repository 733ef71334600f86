/*
 * Attaches, looks up and detaches disk images by running an external tool, and reads the property
 * list embedded in an image file directly. When the attach command fails, mounting falls back on
 * the tool's list of attached images, the same list the volume lookup searches. The trailer reader
 * starts no process and works on its own descriptor.
 */
#include "DiskImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "LogCallback.h"
#include "PathUtils.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Settings.h"

namespace FileUtils {

namespace {

const char kTag[] = "FileUtils";
constexpr uint64_t kTrailerSize = 512;

std::string ToolPath() { return platform::ToolPath("hdiutil", "/usr/bin/hdiutil"); }

bool IsAbsolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

// Exit status 0 of the tool; a tool that could not be started counts as a failure.
bool RunTool(const std::vector<std::string>& arguments, bool captureOutput, std::string* output) {
  platform::SpawnRequest request;
  request.path = ToolPath();
  request.arguments = arguments;
  request.captureOutput = captureOutput;
  // The tool works on the same root and registry as this process, whatever lies beside it.
  if (!platform::AddToolSettings(&request)) return false;
  platform::SpawnResult result;
  if (!platform::Spawn(request, true, &result)) return false;
  // Handed over before the status is looked at, so a tool that ran but failed still delivers its
  // output.
  if (output != nullptr) *output = result.output;
  return result.exited && result.exitStatus == 0;
}

// Most significant byte first: each step moves the earlier bytes up by eight bits, so six zero
// bytes followed by 2 and 1 give 2 * 256 + 1 = 513.
uint64_t BigEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// pread may return less than asked, so the loop goes on at offset + done until length bytes have
// arrived. Meeting the end of the file earlier is a failure, and out is written only on success.
bool ReadAt(int fd, uint64_t offset, size_t length, std::string* out) {
  std::string bytes(length, '\0');
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, &bytes[done], length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  *out = std::move(bytes);
  return true;
}

// The tool's "info -plist" output and its "images" array.
bool ReadAttachedImages(platform::PlistValue* info, const platform::PlistValue** images) {
  std::string output;
  if (!RunTool({"info", "-plist"}, true, &output)) return false;
  if (!platform::ParsePropertyList(output, info, nullptr) || !info->IsDict()) return false;
  *images = info->Find("images");
  return *images != nullptr && (*images)->IsArray();
}

}  // namespace

// After a true result use mountedAt, not mountPoint: an image that was already attached may be
// mounted elsewhere. attachedHere is written only where a mount point is found, so it has no
// meaning after a false result.
bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint,
                    std::string& mountedAt, bool /*unused*/, bool& attachedHere,
                    quenta::Logger* logger) {
  if (!IsAbsolute(imagePath) || !IsAbsolute(mountPoint)) {
    quenta::LibLog(logger, 50, kTag, "Error Disk image path %s or mount point %s is not absolute",
                   imagePath.c_str(), mountPoint.c_str());
    mountedAt.clear();
    return false;
  }
  if (RunTool({"attach", imagePath, "-noverify", "-noautoopen", "-nobrowse", "-noautofsck",
               "-readonly", "-quiet", "-mountpoint", mountPoint},
              false, nullptr)) {
    mountedAt = mountPoint;
    attachedHere = true;
    return true;
  }

  quenta::LibLog(logger, 50, kTag,
                 "NOTE Failed to mount the package dmg. checking if already mounted...");
  // Emptied so that the final test reflects what the search below finds, not what the caller
  // passed in.
  mountedAt.clear();
  platform::PlistValue info;
  const platform::PlistValue* images = nullptr;
  if (!ReadAttachedImages(&info, &images)) {
    quenta::LibLog(logger, 50, kTag, "Error Failed to find the already mounted location ....");
    return false;
  }

  // The tool records resolved paths; the caller's may name the same file another way.
  const std::string wanted = FileUtils::NormalizePathLexically(imagePath);
  // realpath follows symbolic links, which the lexical form does not: where /tmp links to
  // /private/tmp, /tmp/a.dmg resolves to /private/tmp/a.dmg. If it fails, resolved stays empty and
  // the lexical form is left to match.
  std::string resolved;
  if (char* real = realpath(imagePath.c_str(), nullptr)) {
    resolved = real;
    free(real);
  }
  for (const auto& image : images->array()) {
    std::string path;
    if (!image.GetString("image-path", &path)) continue;
    const std::string standardized = FileUtils::NormalizePathLexically(path);
    if (standardized != wanted && standardized != resolved) continue;
    const platform::PlistValue* entities = image.Find("system-entities");
    if (entities == nullptr || !entities->IsArray()) return false;
    for (const auto& entity : entities->array()) {
      std::string mounted;
      // An entity without a mount point is passed over; the first one that has it ends the search.
      if (entity.GetString("mount-point", &mounted)) {
        mountedAt = mounted;
        attachedHere = false;
        break;
      }
    }
    break;  // only the first matching image counts
  }
  return !mountedAt.empty();
}

// The path is compared as text, without normalising, so it must be spelled the way the tool
// reports it.
bool FindImageForVolume(const std::string& volumePath, std::string& imagePath) {
  imagePath.clear();
  platform::PlistValue info;
  const platform::PlistValue* images = nullptr;
  if (!ReadAttachedImages(&info, &images)) return false;
  for (const auto& image : images->array()) {
    const platform::PlistValue* entities = image.Find("system-entities");
    if (entities == nullptr || !entities->IsArray()) continue;
    for (const auto& entity : entities->array()) {
      std::string mountPoint, devEntry;
      entity.GetString("mount-point", &mountPoint);
      entity.GetString("dev-entry", &devEntry);
      if (mountPoint == volumePath || devEntry == volumePath) {
        // The first matching entity settles the result: if its image has no path, the answer is
        // false and no later image is tried.
        image.GetString("image-path", &imagePath);
        return !imagePath.empty();
      }
    }
  }
  return false;
}

bool UnmountDiskImage(const std::string& mountPath, quenta::Logger* logger) {
  // A relative path fails before the tool is started and is logged like a failed detach.
  if (IsAbsolute(mountPath) && RunTool({"detach", mountPath, "-quiet"}, false, nullptr))
    return true;
  quenta::LibLog(logger, 50, kTag, "Error Failed to unmount");
  return false;
}

bool ReadDiskImageTrailerPlist(const std::string& imagePath, std::string& text) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; the regular-file test below
  // then rejects it.
  int fd = open(imagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  std::string trailer;
  // The size test must come before the read: the subtraction is unsigned and would wrap for a file
  // under 512 bytes.
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<uint64_t>(info.st_size) >= kTrailerSize &&
            ReadAt(fd, static_cast<uint64_t>(info.st_size) - kTrailerSize, kTrailerSize, &trailer);
  std::string plist;
  if (ok) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(trailer.data());
    const uint64_t offset = BigEndian64(bytes + 216);
    const uint64_t length = BigEndian64(bytes + 224);
    const uint64_t limit = static_cast<uint64_t>(info.st_size) - kTrailerSize;
    uint64_t end = 0;
    // In a 10000-byte file the limit is 9488, so offset 9000 with length 488 passes and with 489
    // fails. The overflow check stops a huge offset from wrapping round to a small end, and the
    // length is capped before ReadAt allocates that many bytes.
    ok = length > 0 && length <= kMaxTrailerPlistSize &&
         !__builtin_add_overflow(offset, length, &end) && end <= limit &&
         ReadAt(fd, offset, static_cast<size_t>(length), &plist);
  }
  close(fd);
  if (!ok) return false;
  text = std::move(plist);
  return true;
}

}  // namespace FileUtils
