#pragma once

#include <string>

// The clean-up copy of the installer: started from its own "/tmp/<GUID>" folder at the very end
// of a run, it waits for the installer, detaches the installer's disk image, deletes the image
// file and removes its own folder. Options alone select this mode, so each step acts only on
// what is plainly this run's own and refuses the rest.

// The clean-up run; 0 when every step that was asked for was done, 1 when one was refused or
// failed. A parent id that is no positive number only skips the wait: the detach and the delete
// still run under their own checks. The image is deleted only after its volume was detached.
int runCleanupMode(const std::string& parentPid, const std::string& volumeName,
                   const std::string& deleteDmgPath);

// Deletes the image file when it is a regular ".dmg" file (not a link) of this process's user
// and the disk-image tool reported it as the image behind the detached volume (`backingImage`,
// looked up before the detach). False when refused or not deleted.
bool deleteInstallerDmg(const std::string& path, const std::string& backingImage);

// Removes the folder that holds the running bundle, only when it is "/tmp/<GUID>", this
// process's user's, not a link, and holds nothing but the bundle.
bool removeRelaunchFolder();

// The same checks on a given bundle path (tests).
bool isRelaunchFolderOf(const std::string& bundlePath, std::string& folder);
