/*
 * Unpacks the entries of a zip archive below a destination folder, all at once or one at a time.
 * Opening sets source_ and directory_, and extractEntry() then takes an entry to its place. File
 * data goes through writeContent() into a locked temporary beside the target, which is renamed
 * once complete. Links and folder modes are only collected on the way: extractAll() applies them
 * at the end, while a caller of extractCurrentFile() must call createDeferredSymlinks() and then
 * applyDeferredFolderModes(). Folders below the destination are reached through descriptors, one
 * component at a time. close() drops the archive's caches.
 */
#include "UnzipHandler.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>
#include <thread>

#include "AppleDoubleFile.h"
#include "FileUtils.h"
#include "LogCallback.h"
#include "Lzma2EntryDecoder.h"
#include "platform/UniqueFd.h"
#include "ZipEntryNames.h"
#include "ZipEntryReader.h"

namespace dle {

using platform::UniqueFd;

namespace {

const char kTag[] = "UnzipHandler";
constexpr int kTrace = 10, kWarn = 40, kError = 50;
// With kRetryPause after each try, an error that stays transient holds a caller for about two
// seconds before it gives up.
constexpr int kAttempts = 20;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr size_t kCentralBufferSize = 0x40000;
// Must not exceed kCentralBufferSize: writeContent() takes this many bytes out of centralBuffer_
// when the caller did not ask for the whole of it.
constexpr size_t kOwnBufferSize = 65536;
constexpr size_t kReadAhead = 0x40000;
// The file type bits of a Unix mode and the value they have for a symbolic link, as in S_IFMT and
// S_IFLNK.
constexpr uint64_t kTypeMask = 0170000, kLinkType = 0120000;
const char kMacPrefix[] = "__MACOSX/";

std::string ErrorText(int error) {
  return "Error " + std::to_string(error) + ": " + strerror(error);
}

// These are interruptions and shortages that may pass when other threads give back descriptors or
// memory. Errors such as EACCES or ENOSPC are left out, so the retry loops end on them at once.
bool Transient(int error) {
  return error == EINTR || error == EAGAIN || error == ENOMEM || error == EMFILE ||
         error == ENFILE || error == EBUSY;
}

// Keeps the permission bits but drops set-id, sticky and write for others: 04777 becomes 0775 and
// 0666 becomes 0664. An entry that carries no permission bits would be unusable with mode 0, so it
// gets a default by its kind.
uint64_t SafeMode(uint64_t mode, bool folder) {
  const uint64_t bits = mode & 0775;
  if ((mode & 07777) == 0) return folder ? 0755 : 0644;
  return bits;
}

// Each thread has its own generator, so no lock is needed. The modulus leaves out the terminating
// null of letters. Two calls may return the same text, so callers create the name exclusively and
// draw again on EEXIST.
std::string RandomSuffix() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(letters[random() % (sizeof letters - 1)]);
  return out;
}

// One component under an open folder: made when missing (0755 whatever the umask), opened
// without following a link. Transient errors are retried; anything else refuses at once. made
// tells whether this call made it.
int OpenChild(int parent, const std::string& name, bool create, int& error, bool& made) {
  made = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // O_NOFOLLOW covers the last component of a path only. That is why name has to be a single
    // component and OpenFolderChain() calls this once for each.
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    error = errno;
    if (error == ENOENT && create) {
      // Another thread may make it first: EEXIST with a folder there is as good.
      made = mkdirat(parent, name.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) {
        error = errno;
      } else {
        // Opened with the same flags as before, since what another thread or process put there in
        // the meantime may be a link instead of a folder.
        fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          if (made) fchmod(fd, 0755);
          return fd;
        }
        error = errno;
        made = false;
      }
    }
    if (!Transient(error)) return -1;
    std::this_thread::sleep_for(kRetryPause);
  }
  return -1;
}

// The folder relative (components joined by "/", may be empty) under root. madeFrom gets where in
// relative the first component this call made starts (npos when it made none): that folder and
// every one below it are new.
int OpenFolderChain(int root, const std::string& relative, bool create, int& error,
                    size_t* madeFrom = nullptr) {
  if (madeFrom != nullptr) *madeFrom = std::string::npos;
  // Works on a copy, so the caller's root stays open when current moves on, and an empty relative
  // still yields a descriptor the caller can own.
  UniqueFd current(dup(root));
  if (!current.valid()) return error = errno, -1;
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    bool made = false;
    const int next = OpenChild(current.get(), relative.substr(start, slash - start), create, error, made);
    // Only the first one is kept. For a/b/c where just a exists, b is made at offset 2 and c at
    // offset 4, and madeFrom stays 2.
    if (made && madeFrom != nullptr && *madeFrom == std::string::npos) *madeFrom = start;
    if (next < 0) return -1;
    // Closes the parent, which is needed no longer once its child is open, so the walk holds few
    // descriptors however deep the path is.
    current.Reset(next);
    start = slash + 1;
  }
  // The caller owns the descriptor from here on.
  return current.Release();
}

// docs/a/x.txt gives the folder docs/a and the leaf x.txt; a name without a slash gives an empty
// folder, which stands for the root itself.
void SplitLeaf(const std::string& relative, std::string& folder, std::string& leaf) {
  const size_t slash = relative.rfind('/');
  folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// A leaf is cut to 200 bytes before the two dots and the suffix are added, so a temporary's name
// has at most 208 bytes and fits the usual limit of 255 even when the leaf itself fills that
// limit.
constexpr size_t kTemporaryLeaf = 200, kSuffixLength = 6;

// The clock file times are taken from: a finer one may read later than a file made after it.
timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// Temporaries made since this process started are its own (another helper thread may have just
// made one and not locked it yet): only older ones can have been left by a killed run.
const timespec kProcessStart = Now();

// Equal times do not count as before, so sweepFolder() leaves a file alone that was made in the
// same clock tick in which the process started.
bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A new file beside the target, ".<name>.XXXXXX", created exclusively and locked (flock) for as
// long as a descriptor of it is open: a locked one is being written, an unlocked one was left.
int CreateTemporary(int folder, const std::string& leaf, std::string& name, int& error) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    name = "." + leaf.substr(0, kTemporaryLeaf) + "." + RandomSuffix();
    // sweepFolder() recognizes leftovers by this exact mode, 0600, so the two must change
    // together. extractEntry() sets the final mode just before the rename.
    const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      flock(fd, LOCK_EX | LOCK_NB);
      return fd;
    }
    error = errno;
    // The name is taken, so another suffix is drawn without a pause. It still uses up an attempt,
    // which keeps the loop bounded.
    if (error == EEXIST) continue;
    if (!Transient(error)) return -1;
    std::this_thread::sleep_for(kRetryPause);
  }
  return -1;
}

// The leaf of ".<leaf>.XXXXXX" (letters and digits after the last dot); false for other names.
bool TemporaryLeaf(const std::string& name, std::string& leaf) {
  // The shortest name that fits has nine characters: a dot, one character of the leaf, a dot and
  // the six of the suffix. The check also keeps the index arithmetic below from wrapping.
  if (name.size() < kSuffixLength + 3 || name[0] != '.' ||
      name[name.size() - kSuffixLength - 1] != '.')
    return false;
  for (size_t i = name.size() - kSuffixLength; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  // The subtraction takes off both dots and the suffix: .a.txt.Ab3xYz has 13 characters, so 5 are
  // taken from position 1, which is a.txt.
  leaf = name.substr(1, name.size() - kSuffixLength - 2);
  return true;
}

// An unnamed scratch file in /tmp, reached only through its descriptor.
int CreateScratch() {
  char name[] = "/tmp/zrvzip.temp.XXXXXX";
  const int fd = mkstemp(name);
  // With the name gone the system gives the space back when the last descriptor closes, even if
  // the process is killed.
  if (fd >= 0) unlink(name);
  return fd;
}

// write() may take fewer bytes than it was given, so the rest is offered again. A result of 0
// counts as failure, because repeating it could loop forever.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = write(fd, p, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// Stands in until setCallback() is called, so notify() needs no null check. The answer 0 means
// carry on.
int32_t DefaultCallback(UnzipProgress*) { return 0; }

}  // namespace

// A failed open is not reported from here. It leaves source_ null, and the navigation and
// extraction methods then return false.
UnzipHandler::UnzipHandler(const char* archivePath)
    : callback_(DefaultCallback), centralBuffer_(kCentralBufferSize), inflater_(new ZipInflater) {
  if (archivePath != nullptr) open(archivePath);
}

UnzipHandler::~UnzipHandler() { close(); }

void UnzipHandler::log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  quenta::LibLogV(logger_, level, kTag, format, args);
  va_end(args);
}

bool UnzipHandler::open(const char* archivePath) { return openArchive(archivePath, true); }

bool UnzipHandler::openPartial(const char* archivePath) { return openArchive(archivePath, false); }

// Whatever was open is closed first, so after a failure no archive is open. localHeaders asks for
// the local records to be checked now; without it locatedRecord() checks each one when its entry
// is used.
bool UnzipHandler::openArchive(const char* archivePath, bool localHeaders) {
  close();
  if (archivePath == nullptr) return false;
  const int fd = ::open(archivePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    log(kError, "Failed to open the archive %s: %s", archivePath, ErrorText(errno).c_str());
    if (fd >= 0) ::close(fd);
    return false;
  }
  // From here on close() owns the descriptor, so the failure path below must call it and not
  // ::close().
  fd_ = fd;
  // A complete archive is read ahead; one still arriving is not: its window could hold bytes
  // older than the file's.
  source_.reset(new ZipFdSource(fd, localHeaders ? kReadAhead : 0));
  if (!directory_.read(*source_, localHeaders)) {
    log(kError, "Refused the archive %s: %s", archivePath, directory_.error().c_str());
    close();
    return false;
  }
  current_ = 0;
  // The base path: the archive's path without its last component's extension.
  basePath_ = archivePath;
  const size_t dot = basePath_.rfind('.');
  const size_t slash = basePath_.rfind('/');
  // /a/x.zip becomes /a/x. The dot in /a/b.c/file belongs to a folder and the one in /a/.zip
  // starts the name, so neither is cut. Extraction without a destination goes to this path.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) basePath_.erase(dot);
  if (basePath_.size() > 1024) basePath_.resize(1024);
  return true;
}

bool UnzipHandler::close() {
  // The source reads through fd_, so it has to go before the descriptor is closed.
  source_.reset();
  const bool ok = fd_ < 0 || ::close(fd_) == 0;
  fd_ = -1;
  current_ = 0;
  // The link texts are held by entry index and the leaves come from entry names, so they would be
  // wrong for the next archive. directory_ keeps its entries here: a null source_ is what tells
  // the other methods that nothing is open.
  linkTexts_.clear();
  cachedFolder_.Reset();
  cachedRoot_.Reset();
  sweptFolders_.clear();
  leavesByFolder_.clear();
  leavesKnown_ = false;
  return ok;
}

// A null callback keeps the present one, but the context is replaced in either case.
void UnzipHandler::setCallback(UnzipProgressCallback callback, void* context) {
  if (callback != nullptr) callback_ = callback;
  context_ = context;
}

// Kind 1 comes before a file is written, 2 after each piece of data and 3 at the end of a file or
// link, or before a folder is made. For 1 and for folders the answer 1 stops and 2 skips; for 2
// anything but 0 stops; after a file's data the answer to 3 is ignored. The text pointers refer to
// the caller's strings, so a callback must copy what it wants to keep.
int32_t UnzipHandler::notify(int32_t kind, uint64_t bytes, const std::string& name,
                             const std::string& path, bool folder) {
  UnzipProgress progress;
  progress.kind = kind;
  progress.bytes = bytes;
  progress.context = context_;
  progress.entryName = name.c_str();
  progress.outputPath = path.c_str();
  progress.isFolder = folder;
  return callback_(&progress);
}

bool UnzipHandler::extractArchive(const char* archivePath, const char* destination, bool flatten,
                                  int64_t modeOverride) {
  if (!open(archivePath)) return false;
  // Links and folder modes are applied inside this call, so the archive can be closed right after
  // it.
  const bool ok = extractAll(destination != nullptr ? destination : basePath_.c_str(), flatten, modeOverride);
  close();
  return ok;
}

// Also false once extractAll() has run through the whole list, because current_ then stands one
// past the last entry.
bool UnzipHandler::currentIndex(size_t& index) {
  if (source_ == nullptr || current_ >= directory_.entries().size()) return false;
  index = current_;
  return true;
}

// Runs over the whole archive before any entry is written, so one bad name refuses all of it
// instead of leaving half an extraction. Each name is first judged alone, then CheckSet() sees
// them together, with links marked as files too.
bool UnzipHandler::checkNames(bool flatten) {
  const auto& entries = directory_.entries();
  std::vector<std::string> names(entries.size());
  std::vector<bool> files(entries.size()), links(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    bool folder = false;
    std::string why;
    if (!ZipEntryNames::Normalize(entries[i].name, flatten, names[i], folder, why)) {
      log(kError, "Refused the archive: entry %zu has %s", i, why.c_str());
      return false;
    }
    // The type comes from the mode listed in the archive, as in extractEntry(); a mode override
    // plays no part in it.
    links[i] = !folder && (entries[i].unixMode & kTypeMask) == kLinkType;
    files[i] = !folder;
  }
  std::string why;
  if (!ZipEntryNames::CheckSet(names, files, links, why)) {
    log(kError, "Refused the archive: %s", why.c_str());
    return false;
  }
  return true;
}

// The result points either to listed or to scratch, so scratch has to live as long as the result
// is used. The check works on a copy and leaves the directory's record as it was read. Null means
// that the local record did not pass.
const ZipEntryRecord* UnzipHandler::locatedRecord(const ZipEntryRecord& listed,
                                                  ZipEntryRecord& scratch) const {
  if (directory_.localRecordsChecked()) return &listed;
  scratch = listed;
  return ZipCentralDirectory::checkLocalRecord(*source_, scratch) ? &scratch : nullptr;
}

// The buffer has one byte more than the longest text allowed. After a text of full length there is
// still room for one byte, so the last read is not asked for zero bytes and can report the end or
// the damage.
bool UnzipHandler::readLinkText(const ZipEntryRecord& located, std::string& text) {
  if (located.uncompressedSize > ZipEntryNames::kMaxLinkText) return false;
  ZipEntryReader reader(*source_, located);
  if (!reader.open(password_)) return false;
  // The reader gives no more than the stated size: the loop ends at the sound end or at damage.
  char buffer[ZipEntryNames::kMaxLinkText + 1];
  size_t total = 0;
  int64_t got = 0;
  while ((got = reader.read(buffer + total, sizeof buffer - total)) > 0) total += static_cast<size_t>(got);
  text.assign(buffer, total);
  return got == 0;
}

// The order matters: names and link texts are checked first, then files and folders are written,
// then links are made and folder modes set. The first entry that fails ends the run, and what was
// written before it stays.
bool UnzipHandler::extractAll(const char* destination, bool flatten, int64_t modeOverride) {
  if (source_ == nullptr) return false;
  if (destination == nullptr || !createDirectory(destination)) {
    log(kError, "Folder creation failed: %s", destination != nullptr ? destination : "");
    return false;
  }
  const auto& entries = directory_.entries();
  if (entries.empty()) {
    log(kError, "Failed to get file count.");
    return false;
  }
  if (!checkNames(flatten)) return false;
  // Every link text is read and checked before anything is written.
  linkTexts_.assign(entries.size(), std::string());
  for (size_t i = 0; i < entries.size(); ++i) {
    if ((entries[i].unixMode & kTypeMask) != kLinkType || entries[i].name.back() == '/') continue;
    std::string why, relative;
    bool folder = false;
    // The result needs no test, since checkNames() has accepted the same name with the same
    // flatten.
    ZipEntryNames::Normalize(entries[i].name, flatten, relative, folder, why);
    ZipEntryRecord scratch;
    const ZipEntryRecord* located = locatedRecord(entries[i], scratch);
    if (located == nullptr || !readLinkText(*located, linkTexts_[i]) ||
        !ZipEntryNames::LinkTextInside(relative, linkTexts_[i], why)) {
      log(kError, "Refused the archive: the link %s %s", relative.c_str(),
          why.empty() ? "cannot be read" : why.c_str());
      return false;
    }
  }
  deferredLinks_.clear();
  deferredFolders_.clear();
  // The cached descriptors are matched by path alone, and the folder at that path may have been
  // replaced since an earlier run, so this run opens its own.
  cachedFolder_.Reset();
  cachedRoot_.Reset();
  // current_ itself is the counter, so getCurrentFileInfo() called from the callback describes the
  // entry being written. The last argument tells extractEntry() to take the link text from
  // linkTexts_.
  for (current_ = 0; current_ < entries.size(); ++current_)
    if (!extractEntry(current_, destination, flatten, modeOverride, false, true)) return false;
  bool ok = true;
  // Links are made after all files, so no entry of this archive meets one of them on its way. A
  // link that fails does not keep the others from being made.
  for (const auto& link : deferredLinks_) {
    if (!makeLink(link.first, link.second)) ok = false;
    if (notify(3, 0, link.second.entryName, link.first, false) == 1) break;
  }
  // The call stands on the left of the && so that the modes are set even when a link has failed.
  // They come after the links because a folder without its write bit would refuse them.
  ok = applyDeferredFolderModes() && ok;
  deferredLinks_.clear();
  deferredFolders_.clear();
  return ok;
}

// Leaves current_ where it is; the caller moves on with goToNextFile(). Links and folder modes are
// only noted for the two deferred steps, to be run after the last file.
bool UnzipHandler::extractCurrentFile(const char* destination, bool flatten, int64_t modeOverride,
                                      bool useCentralBuffer) {
  size_t index = 0;
  if (!currentIndex(index)) return false;
  return extractEntry(index, destination != nullptr ? destination : basePath_, flatten, modeOverride,
                      useCentralBuffer, false);
}

// The descriptor belongs to cachedRoot_: callers must not close it, and it ends with a call for
// another destination or with close().
int UnzipHandler::rootFolder(const std::string& destination) {
  if (cachedRoot_.valid() && cachedRootPath_ == destination) return cachedRoot_.get();
  cachedFolder_.Reset();
  cachedRoot_.Reset();
  if (!createDirectory(destination)) {
    log(kError, "Failed to create destinationFolder '%s'.  %s", destination.c_str(), ErrorText(errno).c_str());
    return -1;
  }
  cachedRoot_.Reset(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cachedRoot_.valid()) {
    log(kError, "Failed to open destinationFolder '%s'.  %s", destination.c_str(), ErrorText(errno).c_str());
    return -1;
  }
  cachedRootPath_ = destination;
  return cachedRoot_.get();
}

int UnzipHandler::folderFor(int root, const std::string& destination, const std::string& relative,
                            const std::string& key, int& error) {
  // Entries come folder by folder: the last folder opened is usually the next one's too.
  if (cachedFolder_.valid() && cachedFolderKey_ == key) return cachedFolder_.get();
  // The result is lent, not given: the next call with another key closes it. A failure empties the
  // key along with the descriptor.
  cachedFolder_.Reset(makeFolderChain(root, destination, relative, error));
  cachedFolderKey_ = cachedFolder_.valid() ? key : std::string();
  return cachedFolder_.get();
}

// Unlike folderFor() this hands the descriptor over to the caller. It also records each new folder
// as swept, under the same kind of key that extractEntry() builds.
int UnzipHandler::makeFolderChain(int root, const std::string& destination,
                                  const std::string& relative, int& error) {
  size_t madeFrom = std::string::npos;
  const int fd = OpenFolderChain(root, relative, true, error, &madeFrom);
  // A folder this run made holds nothing an earlier run left: nothing to sweep there.
  while (madeFrom < relative.size()) {
    // For a/b/c with madeFrom 2, the first turn adds a/b and moves to 4, the second adds a/b/c and
    // moves to 6, past the end. When nothing was made, madeFrom is npos and the loop does not run.
    const size_t slash = relative.find('/', madeFrom);
    const size_t end = slash == std::string::npos ? relative.size() : slash;
    sweptFolders_.insert(destination + '\0' + relative.substr(0, end));
    madeFrom = end + 1;
  }
  return fd;
}

void UnzipHandler::sweepFolder(int folder, const std::string& destination,
                               const std::string& relative, bool flatten) {
  // The table of leaves by folder is built once for an archive, at the first sweep, so that later
  // sweeps need one lookup and not a pass over all entries.
  if (!leavesKnown_) {
    for (const ZipEntryRecord& entry : directory_.entries()) {
      std::string name, why, folderPart, leaf;
      bool isFolder = false;
      if (!ZipEntryNames::Normalize(entry.name, flatten, name, isFolder, why) || isFolder) continue;
      SplitLeaf(name, folderPart, leaf);
      // Cut to the same length as in CreateTemporary(), or the leftovers of long names would not
      // be found.
      leavesByFolder_[folderPart].insert(leaf.substr(0, kTemporaryLeaf));
    }
    leavesKnown_ = true;
  }
  const auto leaves = leavesByFolder_.find(relative);
  if (leaves == leavesByFolder_.end()) return;
  // closedir() closes the descriptor it reads from, so it gets a copy and the caller's folder
  // stays open.
  const int listed = dup(folder);
  if (listed < 0) return;
  DIR* entries = fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  // Names are gathered first and removed afterwards, so the folder does not change while it is
  // being read.
  std::vector<std::string> candidates;
  while (const dirent* entry = readdir(entries)) {
    std::string leaf;
    if (TemporaryLeaf(entry->d_name, leaf) && leaves->second.count(leaf) != 0)
      candidates.push_back(entry->d_name);
  }
  closedir(entries);
  for (const std::string& name : candidates) {
    // Another extraction (a helper thread, another process) holds the lock of its own.
    UniqueFd file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info, now;
    // A candidate goes only if it is a regular file of this user with the temporary's mode, older
    // than this process and not locked. The name is looked up again after the lock is taken: if it
    // now leads to another file, the lock says nothing about that one. O_NONBLOCK keeps the open
    // from waiting on a FIFO of that name.
    if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != geteuid() || (info.st_mode & 07777) != 0600 ||
        !Before(info.st_ctim, kProcessStart) || flock(file.get(), LOCK_EX | LOCK_NB) != 0 ||
        fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != info.st_ino ||
        now.st_dev != info.st_dev)
      continue;
    if (unlinkat(folder, name.c_str(), 0) == 0)
      log(kTrace, "Removed %s/%s, left by an interrupted extraction", destination.c_str(),
          name.c_str());
  }
}

// Settles name, target and local record first, then branches: links are noted down, AppleDouble
// entries go to extractAppleDouble(), folders are made and files are written. An entry the
// callback skips counts as success. checkedLinkText may be true only when linkTexts_ has been
// filled for this archive.
bool UnzipHandler::extractEntry(size_t index, const std::string& destination, bool flatten,
                                int64_t modeOverride, bool useCentralBuffer, bool checkedLinkText) {
  const ZipEntryRecord& listed = directory_.entries()[index];
  const int root = rootFolder(destination);
  if (root < 0) return false;
  std::string relative, why;
  bool folder = false;
  if (!ZipEntryNames::Normalize(listed.name, flatten, relative, folder, why)) {
    log(kError, "Refused the entry %zu: %s", index, why.c_str());
    return false;
  }
  // An override of -1 means that the mode from the archive is used.
  const uint64_t mode = modeOverride == -1 ? listed.unixMode : static_cast<uint64_t>(modeOverride);
  const std::string entryName = relative + (folder ? "/" : "");
  std::string folderPart, leaf;
  SplitLeaf(relative, folderPart, leaf);
  // Tests the listed mode and not the override, so overriding the permissions does not turn a link
  // into a file that holds its text.
  const bool link = !folder && (listed.unixMode & kTypeMask) == kLinkType;
  // A path cannot contain a null byte, so destination a/b with folder c and destination a with
  // folder b/c get different keys.
  const std::string folderKey = destination + '\0' + folderPart;
  // A file bound for the folder the last file went to: that folder is held open, was reached
  // without following a link, and the file is made through it; the way there needs no new look.
  const bool sameFolder = !folder && !link && cachedFolder_.valid() && cachedFolderKey_ == folderKey;
  std::string target;
  if (relative.empty()) {
    target = destination;
  } else if (sameFolder) {
    target = destination;
    FileUtils::AppendPathComponent(target, relative);
  } else if (!FileUtils::JoinOutsidePath(destination, relative, target)) {
    log(kError, "Refused the entry %s: its path leaves the destination", entryName.c_str());
    return false;
  }
  // An archive still arriving has its local records checked one by one, as their entries come.
  ZipEntryRecord scratch;
  // A folder has no data to be read, so its local record is not looked at.
  const ZipEntryRecord* located = folder ? &listed : locatedRecord(listed, scratch);
  if (located == nullptr) {
    log(kError, "The record of %s is damaged or overlaps the next one", entryName.c_str());
    return false;
  }
  const ZipEntryRecord& entry = *located;
  int error = 0;

  // Nothing is written and the callback is not asked yet. The entry is kept with all that
  // makeLink() needs, as the archive's other entries may still have to come.
  if (link) {
    std::string text;
    if (checkedLinkText) {
      text = linkTexts_[index];
    } else if (!readLinkText(entry, text) || !ZipEntryNames::LinkTextInside(relative, text, why)) {
      log(kError, "Refused the link %s: %s", entryName.c_str(), why.empty() ? "unreadable" : why.c_str());
      return false;
    }
    deferredLinks_.emplace(target, DeferredLink{text, entryName, relative, destination, mode});
    return true;
  }

  const bool underMac = entryName.compare(0, sizeof kMacPrefix - 1, kMacPrefix) == 0;
  // For example __MACOSX/docs/._a.txt. At least three characters are required so that a name is
  // left once the leading ._ has been cut off.
  if (!folder && underMac && leaf.size() >= 3 && leaf.compare(0, 2, "._") == 0 && !flatten)
    return extractAppleDouble(entry, destination, relative, useCentralBuffer);

  if (folder) {
    const int32_t answer = notify(3, 0, entryName, target, true);
    if (answer == 1) return false;
    if (answer == 2) return true;
    UniqueFd made(makeFolderChain(root, destination, relative, error));
    if (!made.valid()) {
      log(kError, "Failed to CreateFilePath: %s. %s", target.c_str(), ErrorText(error).c_str());
      return false;
    }
    // The mode waits because a folder set to 0555 now would refuse the files still to come. If the
    // archive lists a folder twice, the later mode replaces the earlier one. The destination's own
    // mode is left as it is.
    if (!relative.empty()) deferredFolders_[target] = DeferredFolder{relative, destination, mode};
    return true;
  }

  const int parent = folderFor(root, destination, folderPart, folderKey, error);
  if (parent < 0) {
    log(kError, "Failed to CreateFilePath: %s. %s", target.c_str(), ErrorText(error).c_str());
    return false;
  }
  // Asked before the temporary exists, so stopping or skipping leaves no file behind, though the
  // folder has been made by then.
  const int32_t answer = notify(1, 0, entryName, target, false);
  if (answer == 1) return false;
  if (answer == 2) return true;

  // A temporary a killed run left would stay beside the finished file for good.
  if (!underMac && sweptFolders_.insert(folderKey).second)
    sweepFolder(parent, destination, folderPart, flatten);
  // Files under __MACOSX that are not AppleDouble data are read (so damage is seen) and dropped.
  std::string temporary;
  // temporary stays empty for a scratch file, and the steps below use that to tell whether there
  // is a name to remove.
  UniqueFd out(underMac ? CreateScratch() : CreateTemporary(parent, leaf, temporary, error));
  if (!out.valid()) {
    log(kWarn, "Cannot open file '%s' after all retries for writing: %s", target.c_str(),
        ErrorText(underMac ? errno : error).c_str());
    return false;
  }
  uint64_t written = 0;
  bool opened = false;
  bool ok = writeContent(entry, out.get(), target, useCentralBuffer, written, opened);
  // The entry could not be read at all, so there is no closing call of kind 3. Once data was begun
  // that call is made even if the entry then failed.
  if (!opened) {
    if (!temporary.empty()) unlinkat(parent, temporary.c_str(), 0);
    return false;
  }
  // The lock lasts until the file has its name: this copy of the descriptor keeps it.
  UniqueFd locked(temporary.empty() ? -1 : dup(out.get()));
  // Mode, close, rename, in that order: the file appears under its name only when it is complete
  // and has its final mode. Close() runs even if fchmod() failed, and its own failure counts too,
  // because a late write error can show up there.
  if (ok && !underMac) {
    ok = fchmod(out.get(), static_cast<mode_t>(SafeMode(mode, false))) == 0;
    ok = out.Close() && ok;
    // The rename replaces an existing file in one step, so others see the old file or the new one
    // and never a part of it.
    if (ok && renameat(parent, temporary.c_str(), parent, leaf.c_str()) != 0) {
      log(kError, "Failed to put %s in place: %s", target.c_str(), ErrorText(errno).c_str());
      ok = false;
    }
  }
  // After a failure just the temporary goes; a file that stood at the target before is untouched.
  if (!ok && !temporary.empty()) unlinkat(parent, temporary.c_str(), 0);
  notify(3, 0, entryName, target, false);
  return ok;
}

// opened tells the caller whether reading got as far as the data: while it is false, nothing has
// been written to fd. Closing fd, and removing the file after a failure, is the caller's part.
bool UnzipHandler::writeContent(const ZipEntryRecord& entry, int fd, const std::string& target,
                                bool useCentralBuffer, uint64_t& written, bool& opened) {
  opened = false;
  written = 0;
  if (useCentralBuffer && centralBuffer_.empty()) {
    log(kError, "Central buffer has not been allocated.");
    return false;
  }
  ZipEntryReader reader(*source_, entry, inflater_.get());
  if (!reader.open(password_)) {
    log(kError, "Cannot read the entry %s: %s", target.c_str(), reader.error().c_str());
    return false;
  }
  // Whole-archive extraction reads 64 KiB at a time, through the same memory.
  char* buffer = centralBuffer_.data();
  const size_t bufferSize = useCentralBuffer ? centralBuffer_.size() : kOwnBufferSize;
  bool ok = true;

  // In this mode the entry's data is an LZMA2 stream that starts with a property byte, and its
  // declared size is taken from the local extra field.
  if (entryMode_ == 1) {
    std::string extra(entry.localExtraLength, '\0');
    uint64_t declared = 0;
    // The extra field ends where the data begins, so with data at 100 and 4 extra bytes it is read
    // from 96. An empty field or one longer than 10 bytes is refused before it is parsed.
    if (extra.empty() || extra.size() > 10 ||
        !source_->readAt(entry.dataOffset - extra.size(), &extra[0], extra.size()) ||
        !Lzma2EntryDecoder::ParseDeclaredSize(extra, declared)) {
      log(kError, "Failed to get extra local size for file %s", target.c_str());
      return false;
    }
    uint8_t property = 0;
    if (reader.read(&property, 1) != 1) return false;
    opened = true;
    Lzma2EntryDecoder decoder;
    ok = decoder.start(property, declared);
    // One decode() call may come here several times or not at all, so written adds up the pieces
    // and the loop below reports the difference to the callback.
    const Lzma2EntryDecoder::Sink sink = [&](const uint8_t* data, size_t size) {
      written += size;
      return WriteAll(fd, data, size);
    };
    // The reader's sound end (0) comes only once the size and the CRC matched.
    while (ok) {
      const int64_t got = reader.read(buffer, bufferSize);
      if (got < 0) {
        ok = false;
        break;
      }
      const uint64_t before = written;
      // The end is passed on as a call with zero bytes and the last flag set, so the decoder
      // learns that no more input follows before the loop ends.
      ok = decoder.decode(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(got), got == 0, sink);
      if (ok && written > before && notify(2, written - before, entry.name, target, false) != 0) ok = false;
      if (got == 0) break;
    }
    // Running out of input is not enough: the decoder must have reached its own end as well, or a
    // stream that was cut short would pass as complete.
    ok = ok && decoder.finished();
    if (!ok) log(kError, "some error for file %s", target.c_str());
    return ok;
  }

  opened = true;
  for (;;) {
    const int64_t got = reader.read(buffer, bufferSize);
    if (got == 0) break;
    if (got < 0) {
      log(kError, "The entry %s is damaged: %s", target.c_str(), reader.error().c_str());
      ok = false;
      break;
    }
    if (!WriteAll(fd, buffer, static_cast<size_t>(got))) {
      ok = false;
      break;
    }
    written += static_cast<uint64_t>(got);
    // Any answer but 0 cancels the file. The false result then makes extractEntry() remove the
    // temporary.
    if (notify(2, static_cast<uint64_t>(got), entry.name, target, false) != 0) {
      ok = false;
      break;
    }
  }
  return ok;
}

// The data is first unpacked into a scratch file and parsed from there, then applied to the item
// it describes. The callback gets kinds 2 and 3 for such an entry but not 1, so it is not asked
// whether to skip it.
bool UnzipHandler::extractAppleDouble(const ZipEntryRecord& entry, const std::string& destination,
                                      const std::string& relative, bool useCentralBuffer) {
  // __MACOSX/<folder>/._<name> describes <folder>/<name>.
  std::string folderPart, leaf;
  SplitLeaf(relative.substr(sizeof kMacPrefix - 1), folderPart, leaf);
  // From __MACOSX/docs/._a.txt the prefix is already gone here; cutting the ._ off the leaf gives
  // docs/a.txt. The caller has made sure that both are there.
  const std::string described = (folderPart.empty() ? "" : folderPart + "/") + leaf.substr(2);
  std::string target;
  if (!FileUtils::JoinOutsidePath(destination, described, target)) return false;
  UniqueFd scratch(CreateScratch());
  if (!scratch.valid()) {
    log(kError, "Failed to create temp file: %s", ErrorText(errno).c_str());
    return false;
  }
  uint64_t written = 0;
  bool opened = false;
  const std::string entryName = relative;
  bool ok = writeContent(entry, scratch.get(), target, useCentralBuffer, written, opened);
  if (!opened) return false;
  if (ok) {
    AppleDoubleFile file;
    std::string why;
    int error = 0;
    std::string describedFolder, describedLeaf;
    SplitLeaf(described, describedFolder, describedLeaf);
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd parent(root.valid() ? OpenFolderChain(root.get(), describedFolder, true, error) : -1);
    // The item is created empty if it does not exist yet. A link in its place is refused, so the
    // data does not land on what the link points to, and O_NONBLOCK keeps a FIFO from blocking the
    // open.
    UniqueFd item(parent.valid() ? openat(parent.get(), describedLeaf.c_str(),
                                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)
                                 : -1);
    if (!file.read(scratch.get(), why)) {
      log(kError, "The AppleDouble entry %s is malformed: %s", entryName.c_str(), why.c_str());
      ok = false;
    } else if (!item.valid()) {
      log(kError, "Failed to open %s for its AppleDouble data: %s", target.c_str(), ErrorText(errno).c_str());
      ok = false;
    } else if (!file.apply(item.get(), logger_, kTag, why)) {
      log(kError, "Failed to set the AppleDouble data of %s: %s", target.c_str(), why.c_str());
      ok = false;
    }
  }
  notify(3, 0, entryName, target, false);
  return ok;
}

bool UnzipHandler::makeLink(const std::string& target, const DeferredLink& link) {
  // Made beside the target and renamed over it: a file or link there is replaced, a folder is not.
  std::string folderPart, leaf;
  SplitLeaf(link.relative, folderPart, leaf);
  int error = 0;
  UniqueFd root(::open(link.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Missing folders are made here, since a link's folder need not have an entry of its own.
  UniqueFd parent(root.valid() ? OpenFolderChain(root.get(), folderPart, true, error) : -1);
  if (!parent.valid()) {
    log(kError, "Failed to create the link %s: %s", target.c_str(), ErrorText(root.valid() ? error : errno).c_str());
    return false;
  }
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const std::string temporary = "." + leaf.substr(0, 200) + "." + RandomSuffix();
    // symlinkat() does not replace an existing name, hence the random name and the rename. Only a
    // name already taken leads to another attempt; other errors end the loop at once.
    if (symlinkat(link.text.c_str(), parent.get(), temporary.c_str()) != 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    if (renameat(parent.get(), temporary.c_str(), parent.get(), leaf.c_str()) == 0) return true;
    error = errno;
    // The rename was refused, for instance because a folder has the name, so the link under its
    // temporary name must not stay behind.
    unlinkat(parent.get(), temporary.c_str(), 0);
    break;
  }
  log(kError, "Failed to create the link %s: %s", target.c_str(), ErrorText(error).c_str());
  return false;
}

// The counterpart to extractCurrentFile(), to be run once its last file is written. All links are
// tried even after one has failed, and the callback is not told.
bool UnzipHandler::createDeferredSymlinks() {
  bool ok = true;
  for (const auto& link : deferredLinks_) ok = makeLink(link.first, link.second) && ok;
  return ok;
}

bool UnzipHandler::applyDeferredFolderModes() {
  bool ok = true;
  // Deepest first: a folder that loses its write bit is done after everything inside it.
  for (auto it = deferredFolders_.rbegin(); it != deferredFolders_.rend(); ++it) {
    int error = 0;
    UniqueFd root(::open(it->second.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Does not create anything: a folder that has vanished since it was made is reported as a
    // failure and not made anew.
    UniqueFd folder(root.valid() ? OpenFolderChain(root.get(), it->second.relative, false, error) : -1);
    if (!folder.valid() || fchmod(folder.get(), static_cast<mode_t>(SafeMode(it->second.mode, true))) != 0) {
      log(kError, "Failed to set the mode of %s", it->first.c_str());
      ok = false;
    }
  }
  return ok;
}

// Works back to the nearest parent that exists and creates downwards from there: for /a/b/c with
// only /a present it makes /a/b, then /a/b/c. lstat() does not follow a link, so a path that is
// itself a link counts as no folder, even when it leads to one.
bool UnzipHandler::createDirectory(const std::string& path) {
  if (path.empty()) return false;
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !createDirectory(path.substr(0, slash))) return false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (mkdir(path.c_str(), 0775) == 0) return true;
    const int error = errno;
    // Another thread may have made it a moment ago.
    if (error == EEXIST && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    if (!Transient(error)) {
      log(kWarn, "Failed to create directory: %s with code %s", path.c_str(), ErrorText(error).c_str());
      return false;
    }
    // Returning here on the last attempt means that the pause below falls only between two
    // attempts.
    if (attempt == kAttempts) {
      log(kWarn, "Failed to create directory after %d retry attempts: %s with code %s", kAttempts,
          path.c_str(), ErrorText(error).c_str());
      return false;
    }
    log(kTrace, "Failed to create directory: %s with code %s", path.c_str(), ErrorText(error).c_str());
    std::this_thread::sleep_for(kRetryPause);
  }
  return false;
}

// Type and mode are handled through one descriptor, so both concern the same file even if the path
// changes meanwhile. A link is refused, and a file the process may not read cannot be changed this
// way.
bool UnzipHandler::setPermissions(const std::string& path, uint64_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!fd.valid() || fstat(fd.get(), &info) != 0) return false;
  return fchmod(fd.get(), static_cast<mode_t>(SafeMode(mode, S_ISDIR(info.st_mode)))) == 0;
}

// The first entry itself may match. If none does, the last entry is left as the current one.
bool UnzipHandler::goToFirstFileWithExtension(const std::string& extension) {
  if (source_ == nullptr || directory_.entries().empty()) return false;
  current_ = 0;
  return findExtensionFromCurrent(extension);
}

// Steps forward before it searches, so the entry found last time is not found again.
bool UnzipHandler::goToNextFileWithExtension(const std::string& extension) {
  return goToNextFile() && findExtensionFromCurrent(extension);
}

bool UnzipHandler::goToNextFile() {
  // The last entry stays current at the end of the list.
  if (source_ == nullptr || current_ + 1 >= directory_.entries().size()) return false;
  ++current_;
  return true;
}

// The extension is given without its dot and compared regardless of case: txt finds A.TXT. An
// empty one accepts the current entry as it is.
bool UnzipHandler::findExtensionFromCurrent(const std::string& extension) {
  if (extension.empty()) return true;
  UnzipFileInfo info;
  for (;;) {
    if (getCurrentFileInfo(info)) {
      const size_t dot = info.name.rfind('.');
      if (dot != std::string::npos && strcasecmp(info.name.c_str() + dot + 1, extension.c_str()) == 0)
        return true;
    }
    if (!goToNextFile()) return false;
  }
}

// Fills info for display and search: the name is cut to 1024 bytes and the comment to 255, and
// backslashes become slashes. isFolder is judged after that, so a name ending in a backslash
// counts as a folder. Extraction does not use this name but the one from Normalize().
bool UnzipHandler::getCurrentFileInfo(UnzipFileInfo& info) {
  size_t index = 0;
  if (!currentIndex(index)) return false;
  const ZipEntryRecord& e = directory_.entries()[index];
  info.name = e.name.substr(0, std::min<size_t>(e.name.size(), 1024));
  for (char& c : info.name)
    if (c == '\\') c = '/';
  info.comment = e.comment.substr(0, std::min<size_t>(e.comment.size(), 255));
  info.versionMadeBy = e.versionMadeBy;
  info.versionNeeded = e.versionNeeded;
  info.flags = e.flags;
  info.compressionMethod = e.method;
  info.dosDate = e.dosDate;
  info.crc = e.crc;
  info.compressedSize = e.compressedSize;
  info.uncompressedSize = e.uncompressedSize;
  info.internalAttributes = e.internalAttributes;
  info.unixMode = e.unixMode;
  info.localHeaderOffset = e.localHeaderOffset;
  info.isFolder = !info.name.empty() && info.name.back() == '/';
  return true;
}

// The pair is meant for goToFilePos(): where the entry's header lies in the central directory, and
// its index in the list.
bool UnzipHandler::getFilePos(uint64_t& directoryPosition, uint64_t& entryNumber) {
  size_t index = 0;
  if (!currentIndex(index)) return false;
  directoryPosition = directory_.entries()[index].centralHeaderOffset;
  entryNumber = index;
  return true;
}

// Both values must fit together. A position kept from another archive is refused when the entry at
// that index has its header elsewhere, and current_ then stays as it was.
bool UnzipHandler::goToFilePos(uint64_t directoryPosition, uint64_t entryNumber) {
  const auto& entries = directory_.entries();
  if (source_ == nullptr || entryNumber >= entries.size() ||
      entries[entryNumber].centralHeaderOffset != directoryPosition)
    return false;
  current_ = entryNumber;
  return true;
}

uint64_t UnzipHandler::getCentralDirectoryOffset() const {
  return source_ != nullptr ? directory_.centralDirectoryOffset() : 0;
}

// Makes the folder that is to hold path, not path itself: /a/b/c.txt makes /a/b. Without a slash
// there is no folder to make and the answer is false; for /x the parent is the root, which exists.
// The handler opens no archive and only lends its createDirectory().
bool CreateFilePath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  if (slash == 0) return true;
  UnzipHandler handler;
  return handler.createDirectory(path.substr(0, slash));
}

}  // namespace dle
