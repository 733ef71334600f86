/*
 * Creates, copies, replaces, lists, compares and deletes files and folders by path. Replacing
 * copies and content writes go through a temporary entry in the destination's folder and a rename,
 * so a reader meets the old entry or the complete new one. Tree copies and deletions work from
 * open folder descriptors and look at entries without following them, so a link inside a tree is
 * copied or removed as a link. The public functions pick a helper by what stands at the path and
 * report failure as false. Between calls nothing is kept but the counter behind the temporary
 * names.
 */
#include "FileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "LogCallback.h"
#include "PathUtils.h"
#include "StringUtils.h"
#include "platform/Folders.h"
#include "platform/RegularFile.h"
#include "platform/UniqueFd.h"

namespace FileUtils {

// write may take fewer bytes than asked, so pointer and count move on by what was taken until
// nothing is left. A size of zero succeeds without a call. On false, part of the data may already
// be in the file and errno is the one write set.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

namespace {

const char kTag[] = "FileUtils";

using Fd = platform::UniqueFd;

// Copies keep modes but never grant set-id bits or write access for everybody.
mode_t SafeMode(mode_t mode) { return mode & 07777 & ~(S_ISUID | S_ISGID | S_IWOTH); }

// Copies from the current offsets until read returns 0, in blocks of up to 64 KiB. No size is
// asked for beforehand, so a file that grows or shrinks meanwhile is taken as read finds it. On
// failure the output holds a partial copy that the caller has to remove.
bool CopyContents(int in, int out) {
  char buffer[65536];
  while (true) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!WriteAll(out, buffer, static_cast<size_t>(got))) return false;
  }
}

// Works on a copy because ParentDirectory changes its argument.
std::string FolderOf(const std::string& path) {
  std::string folder = path;
  ParentDirectory(folder);
  return folder;
}

// A hidden temporary name beside the target, unique within this process and across processes.
std::string TemporaryName(const std::string& target) {
  // Shared by all threads, so two calls within the same nanosecond still get different numbers;
  // the process id keeps processes apart.
  static std::atomic<unsigned> counter{0};
  std::string name;
  GetFileName(target, name);
  // Keeps the result within the usual limit of 255 bytes for one name: the dot, 160 bytes and a
  // suffix of at most 63 make 224.
  if (name.size() > 160) name.resize(160);
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".%ld.%u.%09ld", static_cast<long>(getpid()), counter++,
           static_cast<long>(now.tv_nsec));
  return "." + name + suffix;
}

// mkstemp beside the target: created with O_EXCL and mode 0600, never through a link.
int MakeTemporaryBeside(const std::string& target, std::string& tempPath) {
  std::string name;
  GetFileName(target, name);
  // With the two dots and six random characters added below, 200 bytes grow to 208.
  if (name.size() > 200) name.resize(200);
  std::string pattern = FolderOf(target) + "/." + name + ".XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd >= 0) tempPath = buffer.data();
  return fd;
}

// Flushes the folder's own entries, because fsync on a file does not cover its name after a rename
// or creation. A failure is ignored, as the file is already in place by then.
void SyncFolderOf(const std::string& path) {
  Fd folder(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)fsync(folder.get());
}

// Reads all names before the caller acts on them, so entries made or removed during the work do
// not disturb the reading. Sorting gives a fixed order on each filesystem.
std::vector<std::string> EntryNames(int dirFd) {
  std::vector<std::string> names;
  // closedir closes the descriptor that fdopendir took over; the duplicate takes that fate and
  // dirFd stays open for the caller.
  int copy = dup(dirFd);
  if (copy < 0) return names;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return names;
  }
  // The duplicate shares its read position with dirFd, so without the rewind a folder that was
  // read before would seem empty.
  rewinddir(dir);
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes everything inside the open folder without following links. 0 or the first errno.
int RemoveContents(int dirFd) {
  // The first error is kept while the loop goes on, so one stubborn entry does not stop the others
  // from being removed.
  int firstError = 0;
  for (const std::string& name : EntryNames(dirFd)) {
    struct stat info;
    if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // ENOENT means the entry vanished after the listing, which is the result wanted anyway.
      if (errno != ENOENT && firstError == 0) firstError = errno;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW makes the open fail when the folder was swapped for a link after the check
      // above, so the recursion cannot leave the tree.
      Fd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) {
        if (firstError == 0) firstError = errno;
        continue;
      }
      int error = RemoveContents(sub.get());
      if (error != 0 && firstError == 0) firstError = error;
      sub.Reset();
      // Tried even after an error inside; the ENOTEMPTY that then follows does not replace the
      // earlier, more telling error.
      if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && firstError == 0) firstError = errno;
    } else if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT && firstError == 0) {
      firstError = errno;
    }
  }
  return firstError;
}

// Returns 0 or an errno, ENOENT for a missing path. Anything but a folder goes with a single
// unlink; a folder is emptied through its descriptor and then removed by name. After an error
// inside, rmdir is not tried, so the caller gets the cause rather than ENOTEMPTY.
int RemoveTree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0 ? 0 : errno;
  Fd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return errno;
  int error = RemoveContents(folder.get());
  folder.Reset();
  if (error != 0) return error;
  return rmdir(path.c_str()) == 0 ? 0 : errno;
}

// Has to run after the last write to a file or the last entry made in a folder, since both set the
// modification time anew. A failure is ignored and does not spoil a copy.
void CopyTimes(int fd, const struct stat& source) {
  struct timespec times[2] = {source.st_atim, source.st_mtim};
  (void)futimens(fd, times);
}

// Copies one regular file into the folder under `name`: written to a new temporary entry and
// renamed over whatever is there, so nothing is ever written through an existing link.
bool CopyRegularAt(int sourceFolder, int destinationFolder, const std::string& name) {
  Fd in(openat(sourceFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  // The type is checked again on the open descriptor, because the entry may have changed since the
  // caller looked at it.
  if (!in.valid() || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::string temp;
  Fd out;
  // A taken name leads to a new one, up to 100 tries; another error ends the copy at once.
  for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
    temp = TemporaryName(name);
    out.Reset(openat(destinationFolder, temp.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() && errno != EEXIST) return false;
  }
  if (!out.valid()) return false;
  // The mode stays 0600 until the contents are complete, so other ordinary users cannot open a
  // half-written file. A source mode of 04757 ends as 0755.
  bool ok = CopyContents(in.get(), out.get()) && fchmod(out.get(), SafeMode(info.st_mode)) == 0;
  if (ok) CopyTimes(out.get(), info);
  // Close stands first in the expression so that it runs even after a failed step, and its own
  // error fails the copy too.
  ok = out.Close() && ok;
  if (ok && renameat(destinationFolder, temp.c_str(), destinationFolder, name.c_str()) == 0)
    return true;
  // Also reached when the rename failed, for example because a folder stands at the name.
  unlinkat(destinationFolder, temp.c_str(), 0);
  return false;
}

// symlinkat cannot replace an entry, so the link is made under a temporary name and renamed over
// the old one. The target text is taken unchanged, so a relative link may lead elsewhere from its
// new place.
bool CopyLinkAt(int sourceFolder, int destinationFolder, const std::string& name) {
  char target[4096];
  ssize_t length = readlinkat(sourceFolder, name.c_str(), target, sizeof target);
  // readlinkat cuts a long target without an error, so a completely filled buffer may hold a cut
  // one and is refused. It adds no terminator either, hence the explicit length below.
  if (length < 0 || static_cast<size_t>(length) >= sizeof target) return false;
  std::string linkTarget(target, static_cast<size_t>(length));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = TemporaryName(name);
    if (symlinkat(linkTarget.c_str(), destinationFolder, temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (renameat(destinationFolder, temp.c_str(), destinationFolder, name.c_str()) == 0)
      return true;
    unlinkat(destinationFolder, temp.c_str(), 0);
    return false;
  }
  return false;
}

// Passed unchanged through the recursion; device and inode together identify the folder whatever
// path leads to it.
struct TreeCopy {
  dev_t skipDevice;  // the destination root: never copied into itself
  ino_t skipInode;
};

// Merges one folder into another, level by level. A failed entry makes the result false, but the
// rest is still copied. Existing files and links are replaced by files and links, existing folders
// are kept and filled, and a folder on one side against something else on the other counts as a
// failure.
bool CopyTreeContents(int sourceFolder, int destinationFolder, const TreeCopy& copy) {
  bool ok = true;
  for (const std::string& name : EntryNames(sourceFolder)) {
    struct stat info;
    if (fstatat(sourceFolder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      // When /a is copied into /a/b, the walk meets b inside its own source and would go on
      // without end. The skip does not count as a failure.
      if (info.st_dev == copy.skipDevice && info.st_ino == copy.skipInode) continue;
      struct stat existing;
      if (fstatat(destinationFolder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(existing.st_mode)) {
          ok = false;
          continue;
        }
      } else if (mkdirat(destinationFolder, name.c_str(), 0700) != 0) {
        ok = false;
        continue;
      }
      // O_NOFOLLOW on both sides, since either name may have become a link after its check.
      Fd from(openat(sourceFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      Fd to(
          openat(destinationFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!from.valid() || !to.valid()) {
        ok = false;
        continue;
      }
      if (!CopyTreeContents(from.get(), to.get(), copy)) ok = false;
      // Mode and times come after the contents: a mode of 0555 set earlier would keep an ordinary
      // user from adding entries, and each new entry would change the modification time. A folder
      // that already existed gets them too.
      if (fchmod(to.get(), SafeMode(info.st_mode)) != 0) ok = false;
      CopyTimes(to.get(), info);
    } else if (S_ISLNK(info.st_mode)) {
      struct stat existing;
      if (fstatat(destinationFolder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(existing.st_mode)) {
        ok = false;
        continue;
      }
      if (!CopyLinkAt(sourceFolder, destinationFolder, name)) ok = false;
    } else if (S_ISREG(info.st_mode)) {
      if (!CopyRegularAt(sourceFolder, destinationFolder, name)) ok = false;
    } else {
      ok = false;  // devices, sockets and FIFOs are not copied
    }
  }
  return ok;
}

// Copies the contents of an open source folder into an open destination folder.
bool CopyTree(int sourceFolder, int destinationFolder) {
  struct stat root;
  if (fstat(destinationFolder, &root) != 0) return false;
  return CopyTreeContents(sourceFolder, destinationFolder, TreeCopy{root.st_dev, root.st_ino});
}

// Unlike CopyWithDitto, this neither merges nor replaces: the destination must not exist, which
// mkdir settles in one step. The folder is 0700 while its contents arrive and gets the source's
// mode, less what SafeMode removes, at the end. After a failure the partial copy stays.
bool CopyFolderItem(const std::string& source, const std::string& destination) {
  Fd from(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (!from.valid() || fstat(from.get(), &info) != 0) return false;
  if (mkdir(destination.c_str(), 0700) != 0) return false;  // an existing one fails
  Fd to(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to.valid()) return false;
  bool ok = CopyTree(from.get(), to.get());
  if (fchmod(to.get(), SafeMode(info.st_mode)) != 0) ok = false;
  return ok;
}

// Without `replace`, symlink itself fails on an existing destination. With it, the new link is
// made beside the destination and renamed over it, so the name is not missing in between.
bool CopyLinkItem(const std::string& source, const std::string& destination, bool replace) {
  char target[4096];
  ssize_t length = readlink(source.c_str(), target, sizeof target);
  if (length < 0 || static_cast<size_t>(length) >= sizeof target) return false;
  std::string linkTarget(target, static_cast<size_t>(length));
  if (!replace) return symlink(linkTarget.c_str(), destination.c_str()) == 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // TemporaryName gives a bare name; the destination's folder goes in front because rename
    // cannot cross filesystems.
    std::string temp = FolderOf(destination) + "/" + TemporaryName(destination);
    if (symlink(linkTarget.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (rename(temp.c_str(), destination.c_str()) == 0) return true;
    unlink(temp.c_str());
    return false;
  }
  return false;
}

// `written` is the path the data goes to: a temporary name for a replacement, otherwise the
// destination itself. It is also what gets removed on failure, so a failed replacement leaves the
// old destination as it was.
bool CopyRegularItem(const std::string& source, const std::string& destination, bool replace) {
  struct stat info;
  std::string error;
  Fd in(platform::OpenRegularFile(source, platform::RegularFileOptions(), &error, &info));
  if (!in.valid()) return false;
  std::string written;
  Fd out;
  if (replace) {
    out.Reset(MakeTemporaryBeside(destination, written));
  } else {
    // O_EXCL: an existing destination (or a link there) makes the copy fail.
    out.Reset(
        open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    written = destination;
  }
  // Returns without an unlink because nothing was created: in a copy without `replace`, `written`
  // already names the destination, which may be somebody's existing file.
  if (!out.valid()) return false;
  // fsync comes before the rename; otherwise a crash could leave the final name on a file whose
  // data never reached the disk.
  bool ok = CopyContents(in.get(), out.get()) && fchmod(out.get(), SafeMode(info.st_mode)) == 0 &&
            fsync(out.get()) == 0;
  ok = out.Close() && ok;
  if (ok && replace) ok = rename(written.c_str(), destination.c_str()) == 0;
  if (!ok) {
    unlink(written.c_str());
    return false;
  }
  SyncFolderOf(destination);
  return true;
}

// The lead byte gives the length and the first bits, and each following byte adds six more: E2 82
// AC starts as 0x2, becomes 0x82 and then 0x20AC. Empty text and zero bytes are valid.
bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t code;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // Checked before the following bytes are read, so a sequence cut off by the end of the text is
    // refused without reading past it.
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length: the smallest code that needs that many bytes. C0 AF decodes to 0x2F,
    // below 0x80, and is refused as overlong. Codes above the Unicode range and surrogates, which
    // belong to UTF-16, are refused as well.
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// The reverse of the decoding above: the high bits go into the lead byte, then six bits into each
// following one, so 0x20AC gives E2 82 AC. The code is not checked here; the caller must pass one
// up to 0x10FFFF that is no surrogate, as DecodeUtf16WithMark does.
void AppendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// UTF-16 recognised by its byte-order mark; false for anything else or broken surrogates.
bool DecodeUtf16WithMark(const std::string& bytes, std::string& out) {
  // Units are two bytes long, so an odd size cannot be UTF-16. The even size also lets `unit` read
  // the second byte without a check of its own.
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
  bool little;
  if (static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    little = true;
  else if (static_cast<unsigned char>(bytes[0]) == 0xFE &&
           static_cast<unsigned char>(bytes[1]) == 0xFF)
    little = false;
  else
    return false;
  auto unit = [&](size_t at) {
    uint32_t a = static_cast<unsigned char>(bytes[at]);
    uint32_t b = static_cast<unsigned char>(bytes[at + 1]);
    return little ? (b << 8) | a : (a << 8) | b;
  };
  std::string text;
  // Starts behind the mark, which does not become part of the text; a mark alone gives empty text.
  for (size_t i = 2; i < bytes.size(); i += 2) {
    uint32_t code = unit(i);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra step below passes over the low half.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return false;
    }
    AppendUtf8(code, text);
  }
  // Assigned only here, so `out` keeps its old value when the decoding fails.
  out = text;
  return true;
}

// Walks a folder depth first, folders before their contents. `visit` gets the relative path and
// whether the entry is itself a folder (not a link to one); it returns whether to enter it.
void Enumerate(const std::string& folder, const std::string& relative,
               const std::function<bool(const std::string&, bool)>& visit) {
  // `folder` stays the root of the walk while `relative` grows, so `visit` gets paths relative to
  // that root at each depth.
  std::string here = folder;
  if (!relative.empty()) AppendPathComponent(here, relative);
  Fd dir(open(here.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  std::vector<std::string> names = EntryNames(dir.get());
  // The names are already read, so the descriptor is given back before the recursion and a deep
  // tree does not use them up.
  dir.Reset();
  for (const std::string& name : names) {
    std::string child = relative.empty() ? name : relative + "/" + name;
    std::string full = folder;
    AppendPathComponent(full, child);
    struct stat info;
    // lstat makes a link to a folder an ordinary entry, so links that point back up cannot cause
    // an endless walk.
    bool isFolder = lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (visit(child, isFolder) && isFolder) Enumerate(folder, child, visit);
  }
}

// True for a folder and for a link leading to one; false for a dangling link or a missing path.
bool FollowsToFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Makes each missing folder along the path. With setPermission, folders made here get exactly 0775
// and the owner and group of the nearest ancestor that existed before; without it they get 0755
// less the umask. Folders already there are left as they are. True when the path leads to a folder
// in the end.
bool CreateDirectoryWithParentPermissions(const std::string& path, quenta::Logger* logger,
                                          bool setPermission) {
  bool haveOwner = false;
  uid_t owner = 0;
  gid_t group = 0;
  if (setPermission) {
    // Looked up before the loop, because afterwards the nearest existing ancestor would be the new
    // folder itself.
    std::string ancestor = GetNearestExistingAncestor(path);
    quenta::LibLog(logger, 30, kTag, " shouldSetPermission is true, parent folder found  =  %s ",
                   ancestor.c_str());
    struct stat info;
    if (!ancestor.empty() && lstat(ancestor.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
      quenta::LibLog(logger, 30, kTag, "shouldSetPermission is true,owner =%d,group =%d",
                     static_cast<int>(info.st_uid), static_cast<int>(info.st_gid));
      haveOwner = true;
      owner = info.st_uid;
      group = info.st_gid;
    }
  }
  bool ok = !path.empty();
  // Every prefix that ends a component, then the whole path.
  for (size_t pos = 0; ok && pos <= path.size(); ++pos) {
    // "/a//b" gives the prefixes "/a" and "/a//b": neither the leading slash nor the second of a
    // pair ends a component.
    bool boundary = pos == path.size() || (path[pos] == '/' && pos > 0 && path[pos - 1] != '/');
    if (!boundary) continue;
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), setPermission ? 0775 : 0755) == 0) {
      if (!setPermission) continue;
      Fd created(open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // The umask may have cut the mode given to mkdir, so it is set again, on a descriptor that
      // was opened without following a link.
      ok = created.valid() && fchmod(created.get(), 0775) == 0 &&
           (!haveOwner || fchown(created.get(), owner, group) == 0);
    } else if (errno != EEXIST) {
      ok = false;
    }
  }
  // mkdir reports EEXIST for a plain file too; this check tells it from a folder.
  ok = ok && FollowsToFolder(path);
  if (!ok) {
    quenta::LibLog(logger, 50, kTag, "Failed to create directory at path ex %s ", path.c_str());
  }
  return ok;
}

bool CreateDirectory(const std::string& path, bool setPermission, quenta::Logger* logger) {
  return CreateDirectoryWithParentPermissions(path, logger, setPermission);
}

// Without `recursive`, a folder that has entries is refused; otherwise both ways end in
// RemoveTree, which also removes a file or link at the path. A missing path is a failure here,
// unlike in DeleteFile.
bool DeleteDirectoryAtPath(const std::string& path, bool recursive, bool /*unused*/,
                           quenta::Logger* logger, bool logSuccess, bool checkSpecialPath) {
  if (path.empty()) return false;
  if (checkSpecialPath && IsSpecialPath(path, nullptr)) {
    quenta::LibLog(logger, 40, kTag, "Directory to delete: %s is a special path, skipping.",
                   path.c_str());
    return false;
  }
  if (!recursive) {
    Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid() && !EntryNames(dir.get()).empty()) return false;
  }
  int error = RemoveTree(path);
  if (error != 0) {
    quenta::LibLog(logger, 40, kTag, "Failed to remove file. Error: %s", strerror(error));
    return false;
  }
  if (logSuccess) {
    quenta::LibLog(logger, 30, kTag, "Successfully deleted directory from path: %s. Recursive: %d",
                   path.c_str(), recursive ? 1 : 0);
  }
  return true;
}

bool RenameDirectory(const std::string& oldPath, const std::string& newPath, bool /*unused*/,
                     quenta::Logger* logger) {
  if (rename(oldPath.c_str(), newPath.c_str()) == 0) return true;
  // Kept at once, because strerror and the logger may change errno.
  int error = errno;
  quenta::LibLog(logger, 50, kTag,
                 "Failed to rename Error code (%d:%s) the directory from %s to %s.", error,
                 strerror(error), oldPath.c_str(), newPath.c_str());
  return false;
}

// Merges the contents of the source, not the folder itself, into the destination, so /s/x becomes
// /d/x. Missing destination folders are made, and entries without a namesake in the source stay.
// The work is done in this process by CopyTree.
bool CopyWithDitto(const std::string& source, const std::string& destination, bool /*unused1*/,
                   bool /*unused2*/) {
  bool isDirectory = false;
  if (!PathExistsIsDir(source, isDirectory) || !isDirectory || destination.empty()) return false;
  // The source as named may be a link to a folder; nothing below it is followed.
  Fd from(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat sourceInfo;
  if (!from.valid() || fstat(from.get(), &sourceInfo) != 0) return false;
  struct stat existing;
  // Noted before the folder is made: a destination made here takes over the source's mode and
  // times, while one already there keeps its mode.
  bool created = lstat(destination.c_str(), &existing) != 0;
  if (!CreateDirectoryWithParentPermissions(destination, nullptr, false)) return false;
  Fd to(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to.valid()) return false;
  bool ok = CopyTree(from.get(), to.get());
  if (created) {
    if (fchmod(to.get(), SafeMode(sourceInfo.st_mode)) != 0) ok = false;
    CopyTimes(to.get(), sourceInfo);
  }
  return ok;
}

// Goes by the type that lstat finds, so a link is copied as a link. With deleteExistingDestination
// a file or link in the way is replaced by a rename; without it, an existing destination makes the
// copy fail. A folder source needs a free destination either way. Missing parents are made first;
// if that fails, the copy itself fails and is logged.
bool CopyFile(const std::string& source, const std::string& destination,
              bool deleteExistingDestination, bool /*unused1*/, bool /*unused2*/,
              quenta::Logger* logger) {
  struct stat sourceInfo;
  bool sourceThere = !source.empty() && lstat(source.c_str(), &sourceInfo) == 0;
  bool sourceIsFolder = FollowsToFolder(source);
  // A missing source does not cost the destination its folder. A folder source, or a link to one,
  // does not remove a folder in its way either.
  if (deleteExistingDestination && sourceThere && !sourceIsFolder) {
    // Files and links are replaced atomically below; only a folder in the way is removed first.
    struct stat destinationInfo;
    // DeleteFile relies on remove, which takes a folder only when it is empty; one with contents
    // stays and ends the copy.
    if (lstat(destination.c_str(), &destinationInfo) == 0 && S_ISDIR(destinationInfo.st_mode) &&
        !DeleteFile(destination)) {
      quenta::LibLog(logger, 50, kTag, "Unable to delete destination file '%s'.",
                     destination.c_str());
      return false;
    }
  }
  if (!destination.empty())
    CreateDirectoryWithParentPermissions(FolderOf(destination), nullptr, false);
  bool ok = false;
  if (sourceThere && !destination.empty()) {
    if (S_ISLNK(sourceInfo.st_mode)) {
      ok = CopyLinkItem(source, destination, deleteExistingDestination);
    } else if (S_ISDIR(sourceInfo.st_mode)) {
      ok = CopyFolderItem(source, destination);
    } else {
      ok = CopyRegularItem(source, destination, deleteExistingDestination);
    }
  }
  if (!ok) {
    quenta::LibLog(logger, 50, kTag, "Error Failed to copy src file '%s' to dst file '%s'.",
                   source.c_str(), destination.c_str());
  }
  return ok;
}

// Replaces an existing destination file by a rename, but unlike CopyFile makes no parent folders
// and clears no folder out of the way.
bool CopyRegularFile(const std::string& source, const std::string& destination,
                     quenta::Logger* logger) {
  if (source.empty() || destination.empty() || !CopyRegularItem(source, destination, true)) {
    quenta::LibLog(logger, 50, kTag, "Refusing to copy '%s': not a regular file, or it could not be copied to '%s'.",
                   source.c_str(), destination.c_str());
    return false;
  }
  return true;
}

// A missing path counts as deleted, so the call can be repeated. An empty folder is removed too;
// one with contents gives false.
bool DeleteFile(const std::string& path, quenta::Logger* /*logger*/) {
  if (!PathExists(path)) return true;
  return remove(path.c_str()) == 0;
}

// Writes a temporary file beside the path and renames it into place. The parent folder must exist.
// A failed write leaves what stood at the path, unless the safety check had it deleted first.
// Empty content makes an empty file.
bool CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                 quenta::Logger* /*logger*/, bool skipSafetyCheck) {
  if (path.empty()) return false;
  if (!skipSafetyCheck) {
    // A result of 2 refuses the path. After a 1 the old entry is deleted, so its mode is gone and
    // the new file gets 0644.
    int32_t safety = CheckPathSafety(path, true, false);
    if (safety == 2) return false;
    if (safety == 1 && !DeleteFile(path)) return false;
  }
  // An existing regular file keeps its mode; anything else (a link included) becomes 0644.
  mode_t mode = 0644;
  struct stat existing;
  if (lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    mode = existing.st_mode & 07777 & ~(S_ISUID | S_ISGID);
  std::string temp;
  Fd out(MakeTemporaryBeside(path, temp));
  if (!out.valid()) return false;
  // The temporary file starts as 0600; fchmod ignores the umask, so the mode comes out exactly as
  // chosen. Data is flushed before the rename makes it visible.
  bool ok = WriteAll(out.get(), content.data(), content.size()) && fchmod(out.get(), mode) == 0 &&
            fsync(out.get()) == 0;
  ok = out.Close() && ok;
  // rename replaces a link at the path itself, never its target.
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  SyncFolderOf(path);
  return true;
}

bool ReadTextFile(const std::string& path, std::string& text) { return ReadTextFile(path, text, 0); }

// Gives the text as UTF-8. Valid UTF-8 is taken byte for byte, a leading mark included; anything
// else must be UTF-16 with its mark. Trying UTF-8 first cannot mistake the two, since the mark's
// bytes FF and FE never occur in valid UTF-8. On false `text` keeps its old value.
bool ReadTextFile(const std::string& path, std::string& text, size_t maxBytes) {
  if (!PathExists(path)) return false;
  // A FIFO or device at the path is refused without blocking; a link is followed to a file.
  platform::RegularFileOptions options;
  options.followLinks = true;
  options.maxSize = maxBytes;
  std::string bytes, error;
  if (!platform::ReadRegularFile(path, options, &bytes, &error)) return false;
  if (IsValidUtf8(bytes)) {
    text.swap(bytes);
    return true;
  }
  return DecodeUtf16WithMark(bytes, text);
}

// For a link this is the length of its target text, not the size of the file behind it. On false
// the size is 0.
bool GetFileSize(const std::string& path, uint64_t& size) {
  size = 0;
  struct stat info;
  if (path.empty() || lstat(path.c_str(), &info) != 0) return false;
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

// The bits are handed over as a plain integer, so mode 0644 goes into the conversion as 420.
bool GetPosixPermissions(const std::string& path, std::string& permissions) {
  struct stat info;
  if (path.empty() || lstat(path.c_str(), &info) != 0) return false;
  return StringUtils::ConvertInt64ToString(static_cast<int64_t>(info.st_mode & 07777), permissions);
}

// Appends to `files` without clearing it. A recursive call lists folders as well, each before its
// contents; otherwise only direct entries that are neither folders nor links to one. The result is
// true in each case, and a folder that cannot be opened adds nothing.
bool ListFiles(const std::string& folder, std::vector<std::string>& files, bool recursive,
               bool /*unused*/) {
  Enumerate(folder, std::string(), [&](const std::string& relative, bool /*isFolder*/) {
    std::string full = folder;
    AppendPathComponent(full, relative);
    if (recursive) {
      files.push_back(full);
      return true;
    }
    if (!FollowsToFolder(full)) files.push_back(full);
    return false;
  });
  return true;
}

// "txt" and ".txt" both match "a.txt"; the comparison is case-sensitive. A recursive call also
// returns folders whose names end this way, and still enters them.
bool ListFilesWithExtension(const std::string& folder, const std::string& extension,
                            std::vector<std::string>& files, bool recursive) {
  std::string ending = extension;
  if (ending.empty() || ending[0] != '.') ending = "." + ending;
  Enumerate(folder, std::string(), [&](const std::string& relative, bool /*isFolder*/) {
    std::string full = folder;
    AppendPathComponent(full, relative);
    if (!recursive && FollowsToFolder(full)) return false;
    // The size test comes first so that the unsigned subtraction cannot wrap around.
    if (relative.size() > ending.size() &&
        relative.compare(relative.size() - ending.size(), ending.size(), ending) == 0)
      files.push_back(full);
    return recursive;
  });
  return true;
}

// Cuts at the last dot only when it lies behind the last slash: "/a.b/c" with ".txt" gives
// "/a.b/c.txt". The ending is added as given, so it has to bring its own dot.
std::string ReplaceFileExtension(const std::string& path, const std::string& ending) {
  std::string result = path;
  size_t slash = result.rfind('/');
  size_t dot = result.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) result.resize(dot);
  return result + ending;
}

namespace {

// Expects both files to have been found `size` bytes long. A short read, as from a file that
// shrank since, counts as a difference.
bool SameFileContents(const std::string& a, const std::string& b, off_t size) {
  Fd first(open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Fd second(open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!first.valid() || !second.valid()) return false;
  char left[65536], right[65536];
  off_t done = 0;
  while (done < size) {
    // The last block is shorter: 70000 bytes are read as 65536 and 4464.
    const size_t want = static_cast<size_t>(std::min<off_t>(sizeof left, size - done));
    if (pread(first.get(), left, want, done) != static_cast<ssize_t>(want) ||
        pread(second.get(), right, want, done) != static_cast<ssize_t>(want) ||
        std::memcmp(left, right, want) != 0)
      return false;
    done += static_cast<off_t>(want);
  }
  return true;
}

// Compares types, names and contents, but not modes, owners or times. Links are compared by their
// target text and not followed. An entry that cannot be examined counts as different.
bool SameTree(const std::string& a, const std::string& b, int depth) {
  struct stat left, right;
  // Bounds the recursion: entries more than 64 levels below the start count as different.
  if (depth > 64 || lstat(a.c_str(), &left) != 0 || lstat(b.c_str(), &right) != 0) return false;
  if ((left.st_mode & S_IFMT) != (right.st_mode & S_IFMT)) return false;
  // Equal device and inode mean one and the same object, such as two hard links, so nothing needs
  // to be read.
  if (left.st_dev == right.st_dev && left.st_ino == right.st_ino) return true;
  if (S_ISLNK(left.st_mode)) {
    char target1[4096], target2[4096];
    const ssize_t n1 = readlink(a.c_str(), target1, sizeof target1);
    const ssize_t n2 = readlink(b.c_str(), target2, sizeof target2);
    return n1 >= 0 && n1 == n2 && std::memcmp(target1, target2, static_cast<size_t>(n1)) == 0;
  }
  if (S_ISREG(left.st_mode))
    return left.st_size == right.st_size && SameFileContents(a, b, left.st_size);
  // Devices, sockets and FIFOs equal only themselves, through the inode test above.
  if (!S_ISDIR(left.st_mode)) return false;
  const std::vector<std::string> names = platform::SortedFolderEntries(a);
  // Both lists are sorted, so they are equal exactly when the names match, and the loop can pair
  // entries by name.
  if (names != platform::SortedFolderEntries(b)) return false;
  for (const auto& name : names) {
    if (!SameTree(a + "/" + name, b + "/" + name, depth + 1)) return false;
  }
  return true;
}

}  // namespace

// mkdir fails on whatever already stands at the name, so success means the folder was made by this
// call; its parent must exist. The chmod restores what the umask took: 0770 under a umask of 022
// is first 0750, then 0770.
bool CreateOwnFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0) return false;
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         chmod(path.c_str(), mode) == 0;
}

bool ContentsEqualAtPaths(const std::string& first, const std::string& second) {
  return SameTree(first, second, 0);
}

}  // namespace FileUtils

namespace quenta {

// The new entry goes in front: "b" with 2 added to "a:1" gives "b:2,a:1". An empty list gets no
// comma, and a key already in the list is not looked for.
void PrependKeyNumberEntry(const std::string& key, int32_t number, std::string& list) {
  std::string text;
  StringUtils::ConvertIntToString(number, text);
  std::string entry = key + ":" + text;
  if (!list.empty()) entry += "," + list;
  list = entry;
}

}  // namespace quenta
