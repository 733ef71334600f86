#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dle {

// File and folder operations of the engine. The engine may run as root in folders other users
// can write, so a file it reuses must be its own: links are never followed, new files are made
// exclusively, and an existing file is taken only when it is a regular file with one link owned
// by the user this thread writes as. Error numbers are errno values.

// Opens an existing file under those rules (flags: O_RDONLY, O_WRONLY or O_RDWR). The descriptor
// (close-on-exec, blocking), or -1 with the error number (EPERM for a file that is not ours).
int openOwnRegularFile(const std::string& path, int flags, int& errorNumber);

// An empty file at path with exactly the mode: made new, or an own existing file cut to nothing.
bool createEmptyFile(const std::string& path, int64_t& errorNumber, mode_t mode = 0644);

// Gives the file exactly length bytes (zero bytes added, or the end cut). Space is reserved
// first, so a full disk shows here. On failure the file is deleted and code says why (a full
// disk is an ENOSPC or the disk-full code).
bool setFileLength(const std::string& path, int64_t& code, uint64_t length);

// Removes a file (a link itself, never its target). A missing file is success; an empty path
// gives code -80.
bool deleteFile(const std::string& path, int64_t& code);

// Removes what a killed run left at path: a regular file with one link owned by the user this
// thread writes as. Anything else there (a link, a FIFO, another user's file) stays; true when
// nothing is left at path.
bool removeOwnLeftover(const std::string& path);

// Moves source to destination, never replacing anything there (EEXIST). Across file systems the
// bytes are copied and synced beside the destination and moved in place the same way.
bool renameFile(const std::string& destination, const std::string& source, int64_t& code);

// Something exists at the path (a link counts; it is not followed).
bool fileExists(const std::string& path);
bool directoryExists(const std::string& path);

// The folder and its missing parents (0755).
bool makeDirectory(const std::string& path, int64_t& code);

// The folder and everything in it; system and user folders are never removed.
bool removeDirectory(const std::string& path, int64_t& code);

// Writes the text atomically (beside the path, then moved in place). False for an empty path.
bool writeTextFile(const std::string& path, const std::string& text);

// The home folder of the user at the console, found without changing this process's identity.
bool getConsoleUserHomeDirectory(std::string& path);

}  // namespace dle
