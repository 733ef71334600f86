#pragma once

#include <cstdint>
#include <string>

namespace quenta {
class Logger;
}

namespace FileUtils {

// Joins a trusted component: leading "/" of the component are dropped and one "/" separates it
// from the path. False, path unchanged, when either text is empty. Names that come from outside
// (archive entries, manifests, server replies, the page) go through JoinOutsidePath instead.
bool AppendPathComponent(std::string& path, const std::string& component);

// The only way a name from outside is joined to a folder. The relative path must be made of
// plain names: no empty, "." or ".." component, no leading "/", no NUL byte. A folder that
// already exists between base and the joined path must not be a symbolic link (the last
// component may be anything: the caller opens it without following links). On success
// out = base + "/" + relative; otherwise out is untouched.
bool JoinOutsidePath(const std::string& base, const std::string& relative, std::string& out);

// POSIX dirname: /a/b gives /a, /a gives /, a gives ".", / gives /, a/b/ gives a. False for an
// empty path.
bool ParentDirectory(std::string& path);

// The text after the last "/" (empty when the path ends with "/"); a bare name is its own file
// name. Always true.
bool GetFileName(const std::string& path, std::string& name);

// Symbolic links are followed: a link to a missing target does not exist.
bool PathExists(const std::string& path);
bool PathExistsIsDir(const std::string& path, bool& isDirectory);
bool IsSymbolicLink(const std::string& path);

// Whether the volume holding an existing path compares names case-sensitively.
bool IsVolumeCaseSensitive(const std::string& path, bool& caseSensitive);

// The mount point of the file system that holds the path (or its nearest existing ancestor).
// False for an empty or relative path.
bool GetMountPoint(const std::string& path, std::string& mountPoint);
bool IsMountPoint(const std::string& path);

// The path itself when it exists, else its nearest existing ancestor.
std::string GetNearestExistingAncestor(const std::string& path);

// "/a//b/./c/../d/" gives "/a/b/d": purely textual, links are not looked at. A relative path
// stays relative; ".." above "/" stays at "/".
std::string NormalizePathLexically(const std::string& path);

// Paths that must never be deleted: volume roots, the system folders (as given and under the
// root prefix) and the console user's home. Compared after lexical normalisation, ignoring case
// unless the volumes are case-sensitive. The logger may be null.
bool IsSpecialPath(const std::string& path, quenta::Logger* logger);

// 0 safe; 1 the path is a symbolic link; 2 a folder above it is a symbolic link (only with
// checkParents; the walk stops at "/var"); 3 it has more than one hard link (only with
// checkHardLinks).
int32_t CheckPathSafety(const std::string& path, bool checkParents, bool checkHardLinks);

}  // namespace FileUtils
