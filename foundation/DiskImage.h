#pragma once

#include <string>

namespace quenta {
class Logger;
}

// Attaching and detaching disk images with the platform's disk-image tool (the path of the
// "hdiutil" entry of the platform settings' tools, "/usr/bin/hdiutil" when unset), and reading
// the property list of an image's trailer.
namespace FileUtils {

// Attaches the image read-only at the mount point. When the tool fails, asks it for the images
// already attached and, for this image, gives its existing mount point with attachedHere false.
// True when mountedAt is not empty. Both paths must be absolute (they are passed to the tool and
// must never read as options); otherwise false without running anything.
bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint,
                    std::string& mountedAt, bool unused, bool& attachedHere,
                    quenta::Logger* logger);

// The image file of the first attached image one of whose entities has the mount point or the
// device entry equal to the path, as the tool's "info -plist" tells. False when none has.
bool FindImageForVolume(const std::string& volumePath, std::string& imagePath);

// Detaches the image mounted at the (absolute) path. True when the tool ended with status 0.
bool UnmountDiskImage(const std::string& mountPath, quenta::Logger* logger);

// Largest property list ReadDiskImageTrailerPlist reads.
constexpr unsigned long long kMaxTrailerPlistSize = 16ull * 1024 * 1024;

// The property-list text named by the image's trailer (its last 512 bytes: the list's offset at
// 216 and its length at 224, big-endian). The signature is not examined. False when the file is
// smaller than a trailer, or the list is empty, does not lie within the file before the trailer,
// or is larger than kMaxTrailerPlistSize.
bool ReadDiskImageTrailerPlist(const std::string& imagePath, std::string& text);

}  // namespace FileUtils
