#pragma once

#include <cstdint>
#include <cstddef>
#include <sys/types.h>

#include <string>
#include <vector>

namespace quenta {
class Logger;
}

namespace FileUtils {

// Writes every byte to the descriptor, going on after interrupted and partial writes.
bool WriteAll(int fd, const char* data, size_t size);

// Creates the folder and its missing parents; an existing folder counts as success. With
// setPermission every new folder gets the owner and group of the nearest existing ancestor and
// mode 0775; otherwise mode 0755 and the thread's file user.
bool CreateDirectoryWithParentPermissions(const std::string& path, quenta::Logger* logger,
                                          bool setPermission);
bool CreateDirectory(const std::string& path, bool setPermission, quenta::Logger* logger);

// Makes a new folder (an existing path is someone else's and fails), checks that it is a folder
// owned by the thread's effective user, and gives it exactly the mode, whatever the umask took.
bool CreateOwnFolder(const std::string& path, mode_t mode);

// Removes a folder (with its contents when recursive; a non-empty folder otherwise stays) or a
// file. Links inside are removed, never followed. checkSpecialPath refuses IsSpecialPath paths.
bool DeleteDirectoryAtPath(const std::string& path, bool recursive, bool unused,
                           quenta::Logger* logger, bool logSuccess, bool checkSpecialPath);

// rename(2) of a file or folder.
bool RenameDirectory(const std::string& oldPath, const std::string& newPath, bool unused,
                     quenta::Logger* logger);

// Copies the contents of the source folder into the destination folder (created when missing,
// merged when present). Links are copied as links and never followed; modes are kept without
// the set-id bits and write permission for others. False when the source is not an existing
// folder or anything could not be copied.
bool CopyWithDitto(const std::string& source, const std::string& destination, bool unused1 = false,
                   bool unused2 = false);

// Copies a file (a link as a link, a folder with its contents). deleteExistingDestination
// replaces an existing destination atomically: the old one stays intact when the copy fails.
// Without it an existing destination makes the copy fail.
bool CopyFile(const std::string& source, const std::string& destination,
              bool deleteExistingDestination, bool unused1 = false, bool unused2 = false,
              quenta::Logger* logger = nullptr);

// Copies a regular file and nothing else: the source is opened without following a link and
// checked on the open descriptor, so a link, FIFO or device there is refused. An existing
// destination is replaced atomically. Code that will be verified and loaded is copied this way.
bool CopyRegularFile(const std::string& source, const std::string& destination,
                     quenta::Logger* logger = nullptr);

// True when nothing is left at the path (a link to a missing target counts as nothing).
bool DeleteFile(const std::string& path, quenta::Logger* logger = nullptr);

// Writes the bytes atomically (temporary file in the same folder, fsync, rename over the path).
// Unless skipSafetyCheck, a path below a linked folder is refused and a link at the path is
// replaced, never written through. The new file keeps the mode of a regular file it replaces;
// otherwise it gets 0644.
bool CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                 quenta::Logger* logger, bool skipSafetyCheck);

// The file's text in UTF-8 (UTF-16 with a byte-order mark is converted).
bool ReadTextFile(const std::string& path, std::string& text);
// The same, refusing unread a file of more than maxBytes bytes (0: no limit).
bool ReadTextFile(const std::string& path, std::string& text, size_t maxBytes);

// Of the entry itself (a link is not followed).
bool GetFileSize(const std::string& path, uint64_t& size);
// The permission bits as a decimal number ("493" for 0755).
bool GetPosixPermissions(const std::string& path, std::string& permissions);

// Appends the folder's entries, depth first (folders before their contents, names sorted).
// Not recursive: folders (links followed) are neither listed nor entered. Always true.
bool ListFiles(const std::string& folder, std::vector<std::string>& files, bool recursive,
               bool unused = false);
// As ListFiles, keeping the entries whose relative path is longer than the extension and ends
// with it; "txt" and ".txt" are the same extension. Always true.
bool ListFilesWithExtension(const std::string& folder, const std::string& extension,
                            std::vector<std::string>& files, bool recursive);

// The two paths hold the same thing: the same file, or files with equal bytes, links with equal
// targets, folders with the same names holding equal contents. Links are compared, never
// followed.
bool ContentsEqualAtPaths(const std::string& first, const std::string& second);

// Replaces the extension of the last path component (from its last ".") with the ending.
std::string ReplaceFileExtension(const std::string& path, const std::string& ending);

}  // namespace FileUtils

namespace quenta {

// "key:number" followed by "," and the old list when there is one.
void PrependKeyNumberEntry(const std::string& key, int32_t number, std::string& list);

}  // namespace quenta
