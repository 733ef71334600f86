#pragma once

#include <cstdint>

// System V keys (ftok on "/tmp") of the machine-wide locks. Every installer of every user must
// reach them, so the numbers never change.
namespace InstallerLocks {
constexpr int32_t kInstallerLockId = 36875944;
constexpr int32_t kBtxLockId = 1133816989;
constexpr int32_t kVorneWorkflowId = 2097308744;
constexpr int32_t kKqWorkflowId = 1724655217;
constexpr int32_t kZamWorkflowId = 8744545;
constexpr int32_t kZamWorkflowSlots = 255;
constexpr int32_t kZvlInstallationLockId = 19791198;

// A root installer also holds an flock on this file (folder under the root prefix). Any user can
// reach the System V sets above; only root can reach this file.
constexpr char kRootInstallerLockFolder[] = "/private/var/run/velmora";
constexpr char kRootInstallerLockFile[] = "installer.lock";
}  // namespace InstallerLocks

// Why ACQUIRE_LOCKS did not take the locks, or what became of them.
namespace LockFailureKind {
constexpr int32_t kNone = 0;
constexpr int32_t kInstallerLockBusy = 2;
constexpr int32_t kBtxLockBusy = 3;
constexpr int32_t kVorneBusy = 4;
constexpr int32_t kKqBusy = 5;
constexpr int32_t kZamBusy = 6;
constexpr int32_t kAllTaken = 7;
constexpr int32_t kReleased = 8;
}  // namespace LockFailureKind
