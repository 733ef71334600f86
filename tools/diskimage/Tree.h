#pragma once

#include <string>

#include "ImageFormat.h"

namespace diskimage {

// Unpacks every entry of the image into the folder open at rootFd. Each path is joined part by
// part with openat and O_NOFOLLOW, so no entry reaches outside the folder (no "..", no absolute
// path, no way through a link stored earlier); entries never replace one another. Write bits are
// removed from everything (the volume is read-only), and set-id bits are never set.
bool UnpackImage(ImageReader& reader, int rootFd, std::string* error);

// Removes a folder and everything in it without following links. Folders made read-only are
// made writable for their owner first.
bool RemoveTree(const std::string& path, std::string* error);

}  // namespace diskimage
