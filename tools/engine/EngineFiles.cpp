/*
 * Builds folder chains, writes and copies files, unpacks ZIP archives and copies folder trees, so
 * that a destination file changes only once its new content is complete. Written data goes into a
 * temporary file in the destination's folder; a shared commit step then sets the mode, closes it
 * and renames it over the target. Unpacking and tree copying make the needed folders before the
 * file inside them. In both, the first failure ends the work, and files already in place stay
 * there.
 */
#include "EngineFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "FileOperations.h"
#include "PathUtils.h"
#include "platform/RegularFile.h"
#include "unzip.h"

namespace brenk {
namespace {

constexpr uint64_t kMaxEntryBytes = 1ull << 30;
constexpr uLong kMaxEntries = 100000;

// Reads errno as the failing call left it, so callers build this text before they close or unlink
// anything.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A temporary file beside the path, open for writing; empty name on failure.
int CreateTemporaryBeside(const std::string& path, std::string* temporary) {
  std::string folder = path;
  FileUtils::ParentDirectory(folder);
  std::vector<char> name(folder.begin(), folder.end());
  const char suffix[] = "/.brenk-XXXXXX";
  // mkstemp overwrites the Xs in place and needs a terminated string, hence a writable vector and
  // all 15 bytes of the suffix, NUL included.
  name.insert(name.end(), suffix, suffix + sizeof(suffix));
  int fd = ::mkstemp(name.data());
  if (fd >= 0) *temporary = name.data();
  return fd;
}

// Moves a finished temporary file into place; a folder at the destination is never replaced.
bool Commit(int fd, const std::string& temporary, const std::string& path, mode_t mode,
            std::string* error) {
  // mkstemp creates the file with mode 0600, so the wanted mode is set before the rename shows the
  // file under its final name.
  bool ok = ::fchmod(fd, mode) == 0;
  if (!ok) *error = ErrnoText("cannot set the mode of", temporary);
  // Closes fd even when the mode could not be set, so a caller must not use fd after Commit. A
  // write error can surface as late as close.
  if (::close(fd) != 0 && ok) {
    *error = ErrnoText("cannot write", temporary);
    ok = false;
  }
  // lstat looks at the name itself, so a link to a folder does not count as a folder; the rename
  // replaces the link, not what it points to.
  struct stat existing;
  if (ok && ::lstat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    *error = "a folder is in the way: " + path;
    ok = false;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = ErrnoText("cannot move into place", path);
    ok = false;
  }
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// Drops set-id, sticky and group/other write bits: 04775 becomes 0755 and 0666 becomes 0644. If no
// bits are left, the fallback applies.
mode_t SafeMode(mode_t mode, mode_t fallback) {
  mode_t permissions = mode & 0755;
  return permissions == 0 ? fallback : permissions;
}

}  // namespace

bool MakeFolderChain(const std::string& base, const std::string& relative, std::string* error) {
  struct stat st;
  if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "not a folder: " + base;
    return false;
  }
  std::string path = base;
  size_t start = 0;
  // For "a/b" start goes 0, 2, 4, past the size of 3, and the loop ends. An empty relative gives
  // one empty component, which is skipped, so only base is checked.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string component = relative.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      *error = "a folder name climbs out: " + relative;
      return false;
    }
    path += "/" + component;
    // EEXIST is accepted because the level may already be there, but mkdir also reports it for a
    // file or a link, so the lstat below decides.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = ErrnoText("cannot create", path);
      return false;
    }
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = "not a plain folder: " + path;
      return false;
    }
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                         std::string* error) {
  std::string temporary;
  int fd = CreateTemporaryBeside(path, &temporary);
  if (fd < 0) {
    *error = ErrnoText("cannot create a file beside", path);
    return false;
  }
  if (!FileUtils::WriteAll(fd, content.data(), content.size())) {
    *error = ErrnoText("cannot write", temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  return Commit(fd, temporary, path, mode, error);
}

bool CopyFileAtomically(const std::string& source, const std::string& destination, mode_t mode,
                        std::string* error) {
  // O_NOFOLLOW makes open fail on a link, and fstat then checks the very file that was opened,
  // whatever happens to the name.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = ErrnoText("cannot read", source);
    if (in >= 0) ::close(in);
    return false;
  }
  std::string temporary;
  int out = CreateTemporaryBeside(destination, &temporary);
  if (out < 0) {
    *error = ErrnoText("cannot create a file beside", destination);
    ::close(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || (got > 0 && !FileUtils::WriteAll(out, buffer, static_cast<size_t>(got)))) {
      *error = ErrnoText("cannot copy", source);
      ok = false;
      break;
    }
    if (got == 0) break;
  }
  ::close(in);
  if (!ok) {
    ::close(out);
    ::unlink(temporary.c_str());
    return false;
  }
  return Commit(out, temporary, destination, mode, error);
}

// The reason for a failure stays in the local error, so a caller learns only that the read failed.
bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* content) {
  // Never follows a link and never blocks on a FIFO planted in the ESD.
  platform::RegularFileOptions options;
  options.maxSize = maxBytes;
  std::string error;
  return platform::ReadRegularFile(path, options, content, &error);
}

bool ExtractZip(const std::string& archive, const std::string& folder, uint32_t* fileCount,
                std::string* error) {
  *fileCount = 0;
  unzFile zip = unzOpen64(archive.c_str());
  if (zip == nullptr) {
    *error = "not a readable ZIP archive: " + archive;
    return false;
  }
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK || global.number_entry > kMaxEntries) {
    *error = "unusable ZIP directory: " + archive;
    unzClose(zip);
    return false;
  }
  bool ok = true;
  int step = unzGoToFirstFile(zip);
  // Lets the check after the loop pass for an archive without entries; number_entry keeps the loop
  // from running.
  if (step == UNZ_END_OF_LIST_OF_FILE) step = UNZ_OK;  // an empty archive
  while (ok && step == UNZ_OK && global.number_entry > 0) {
    unz_file_info64 info;
    char nameBuffer[4096];
    // minizip cuts a long name to the buffer but reports its full length, so the size check keeps
    // the string below from reading past the buffer.
    if (unzGetCurrentFileInfo64(zip, &info, nameBuffer, sizeof(nameBuffer), nullptr, 0, nullptr,
                                0) != UNZ_OK ||
        info.size_filename >= sizeof(nameBuffer)) {
      *error = "unusable ZIP entry in " + archive;
      ok = false;
      break;
    }
    std::string name(nameBuffer, info.size_filename);
    bool isFolder = !name.empty() && name.back() == '/';
    while (!name.empty() && name.back() == '/') name.pop_back();
    // Host number 3 is Unix, where the upper 16 bits hold the mode: 0x81ED0000 gives 0100755, a
    // regular file. For other hosts the mode is 0, so only a trailing slash marks a folder and
    // SafeMode falls back to 0755 or 0644.
    mode_t unixMode = (info.version >> 8) == 3 ? static_cast<mode_t>(info.external_fa >> 16) : 0;
    if (S_ISDIR(unixMode)) isFolder = true;
    std::string target;
    if (!FileUtils::JoinOutsidePath(folder, name, target)) {
      *error = "refused ZIP entry name: " + name;
      ok = false;
      break;
    }
    if (S_ISLNK(unixMode) ||
        ((unixMode & S_IFMT) != 0 && !S_ISREG(unixMode) && !S_ISDIR(unixMode))) {
      *error = "refused ZIP entry that is no file or folder: " + name;
      ok = false;
      break;
    }
    std::string parent = name;
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? std::string() : parent.substr(0, slash);
    // An archive may hold a file without an entry for its folder, so parents are made too: "a/b/c"
    // needs "a/b", while "c" has an empty parent.
    if (!MakeFolderChain(folder, isFolder ? name : parent, error)) {
      ok = false;
      break;
    }
    if (isFolder) {
      if (::chmod(target.c_str(), SafeMode(unixMode, 0755)) != 0) {
        *error = ErrnoText("cannot set the mode of", target);
        ok = false;
      }
    } else if (info.uncompressed_size > kMaxEntryBytes) {
      *error = "ZIP entry too large: " + name;
      ok = false;
    } else if (unzOpenCurrentFile(zip) != UNZ_OK) {
      *error = "cannot open ZIP entry: " + name;
      ok = false;
    } else {
      std::string temporary;
      int fd = CreateTemporaryBeside(target, &temporary);
      // A failure here falls through instead of leaving the loop, so that the entry opened in the
      // ZIP is still closed below.
      if (fd < 0) {
        *error = ErrnoText("cannot create a file beside", target);
        ok = false;
      }
      uint64_t total = 0;
      char buffer[65536];
      while (ok) {
        int got = unzReadCurrentFile(zip, buffer, sizeof(buffer));
        if (got < 0) {
          *error = "corrupt ZIP entry: " + name;
          ok = false;
        } else if (got == 0) {
          break;
        } else {
          total += static_cast<uint64_t>(got);
          // The total is compared before the block is written, so the file never grows past the
          // declared size, itself at most 1 GiB.
          if (total > info.uncompressed_size ||
              !FileUtils::WriteAll(fd, buffer, static_cast<size_t>(got))) {
            *error = "cannot extract ZIP entry: " + name;
            ok = false;
          }
        }
      }
      if (unzCloseCurrentFile(zip) != UNZ_OK && ok) {  // CRC mismatch
        *error = "corrupt ZIP entry: " + name;
        ok = false;
      }
      if (ok && total != info.uncompressed_size) {
        *error = "short ZIP entry: " + name;
        ok = false;
      }
      if (fd >= 0) {
        if (ok) {
          ok = Commit(fd, temporary, target, SafeMode(unixMode, 0644), error);
        } else {
          ::close(fd);
          ::unlink(temporary.c_str());
        }
      }
      if (ok) ++*fileCount;
    }
    if (ok) step = unzGoToNextFile(zip);
  }
  if (ok && step != UNZ_OK && step != UNZ_END_OF_LIST_OF_FILE) {
    *error = "unusable ZIP directory: " + archive;
    ok = false;
  }
  unzClose(zip);
  return ok;
}

// fileCount is added to but not reset, because nested calls share it; the caller sets its starting
// value.
bool CopyTree(const std::string& source, const std::string& destination, uint32_t* fileCount,
              std::string* error) {
  DIR* folder = ::opendir(source.c_str());
  if (folder == nullptr) {
    *error = ErrnoText("cannot read the folder", source);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(folder);
  // The listing is finished and its handle closed before the recursion, so deep trees hold no
  // folders open. Sorting makes the order independent of the file system.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string from = source + "/" + name;
    const std::string to = destination + "/" + name;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) {
      *error = ErrnoText("cannot read", from);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      // Making the folder first gives the inner call the existing destination it needs, and
      // refuses a link standing at that name.
      if (!MakeFolderChain(destination, name, error) ||
          !CopyTree(from, to, fileCount, error))
        return false;
    } else if (S_ISREG(st.st_mode)) {
      if (!CopyFileAtomically(from, to, SafeMode(st.st_mode, 0644), error)) return false;
      ++*fileCount;
    } else {
      *error = "refused entry that is neither file nor folder: " + from;
      return false;
    }
  }
  return true;
}

}  // namespace brenk
