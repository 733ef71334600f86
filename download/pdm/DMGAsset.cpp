#include "DMGAsset.h"

#include <unistd.h>

#include "CopyFolder.h"
#include "DiskImage.h"
#include "FolderKinds.h"
#include "PdmLoggerHolder.h"
#include "StringUtils.h"

namespace pdm {

namespace {
const char kTag[] = "DMGAsset";
}

DMGAsset::~DMGAsset() { detachOwnMount(); }

void DMGAsset::detachOwnMount() {
  if (ownMount_.empty()) return;
  if (!FileUtils::UnmountDiskImage(ownMount_, PdmLoggerHolder::instance().getLogger())) {
    PdmWarn(kTag, "Could not detach the disk image at %s", ownMount_.c_str());
    return;
  }
  // The tool removes its mount point; a folder left behind must not pile up in the temp folder.
  rmdir(ownMount_.c_str());
  ownMount_.clear();
}

int32_t DMGAsset::extract() {
  prepared_ = false;
  std::string temp, guid;
  if (!FileUtils::GetFolderPath(FolderKind::Temp, temp) || !StringUtils::CreateGUIDString(guid)) {
    PdmWarn(kTag, "No mount point for the disk image %s", localPath_.c_str());
    return 2;
  }
  // The tool makes the mount point itself and refuses one that is not an empty folder.
  const std::string mountPoint = temp + "/" + guid;
  std::string mountedAt;
  bool attachedHere = false;
  if (!FileUtils::MountDiskImage(localPath_, mountPoint, mountedAt, false, attachedHere,
                                 PdmLoggerHolder::instance().getLogger())) {
    PdmWarn(kTag, "Could not attach the disk image %s", localPath_.c_str());
    return 2;
  }
  mountPath_ = mountedAt;
  mountedByUs_ = attachedHere;
  if (attachedHere) ownMount_ = mountedAt;
  prepared_ = copyFolderWithRetries(mountPath_, extractTarget_, false);
  if (mountedByUs_) detachOwnMount();
  return prepared_ ? 0 : 2;
}

}  // namespace pdm
