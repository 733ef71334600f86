#include "CommBridge.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "LogCallback.h"
#include "StringUtils.h"
#include "platform/Users.h"

namespace quenta {

namespace {

constexpr const char* kTag = "CommBridge";
constexpr const char* kTmp = "/tmp";
constexpr const char* kLockNamePrefix = "rzn.CB.PipeDataTransfer";

constexpr const char* kPeerGoneText = "Pipe is closed on other end or is invalid";
constexpr const char* kReadErrorText = "Error in reading data from the pipe";
constexpr const char* kWriteErrorText = "Error in sending the data to the pipe";

// Before the first header the peer has about 5 s (1,000 empty reads 5 ms apart) to open its
// write end; after it, the first empty read means the peer has gone.
constexpr int kMaxEmptyReads = 1000;
constexpr int kEmptyReadPauseMs = 5;
constexpr uint32_t kOpenAttemptMs = 500;
constexpr int kWritePauseMs = 10;

constexpr ssize_t kReadStopped = -2;
constexpr int32_t kWriteStopped = -100;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// "<leaf>" or "<folder>/<leaf>"; the folder a single plain name below /tmp.
struct ChannelName {
  std::string folder;  // empty: the FIFOs lie straight in /tmp
  std::string leaf;
  bool isPrivate() const { return !folder.empty(); }
};

bool ParseChannelName(const std::string& name, ChannelName* out) {
  if (name.find('\0') != std::string::npos) return false;
  ChannelName parsed;
  const size_t slash = name.find('/');
  if (slash == std::string::npos) {
    parsed.leaf = name;
  } else {
    parsed.folder = name.substr(0, slash);
    parsed.leaf = name.substr(slash + 1);
    if (parsed.folder.empty() || parsed.folder == "." || parsed.folder == "..") return false;
    if (parsed.folder.size() > NAME_MAX) return false;
    if (parsed.leaf.find('/') != std::string::npos) return false;
  }
  // Room for the "_OUT" suffix in one file name.
  if (parsed.leaf.empty() || parsed.leaf.size() + 4 > NAME_MAX) return false;
  *out = std::move(parsed);
  return true;
}

// The folder the FIFOs are made in (a private folder, or /tmp for a plain name) and the user
// that must own them.
struct ChannelFolder {
  int fd = -1;
  uid_t owner = 0;
  gid_t group = 0;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The users whose folder this side accepts. The owning side only its own; a joining root
// process also the console user's, since the user's process owns the channel to the elevated
// child.
std::vector<uid_t> AcceptedFolderOwners(bool owningSide, const std::optional<uid_t>& expected) {
  const uid_t self = platform::ThreadFileUserId();
  if (owningSide) return {self};
  if (expected) return {*expected};
  std::vector<uid_t> owners = {self};
  if (self == 0) {
    if (std::optional<platform::UserInfo> console = platform::ConsoleUser())
      owners.push_back(console->uid);
  }
  return owners;
}

// 0 with the folder open in out; -4 it fails the checks; -6 it could not be made or opened.
int32_t OpenChannelFolder(const ChannelName& name, bool create,
                          const std::vector<uid_t>& acceptedOwners, ChannelFolder* out) {
  const int tmp = open(kTmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp < 0) {
    LibLog(nullptr, 50, kTag, "Opening pipe folder failed, errno = %i", errno);
    return -6;
  }
  if (!name.isPrivate()) {
    out->fd = tmp;
    out->owner = platform::ThreadFileUserId();
    out->group = platform::ThreadFileGroupId();
    return 0;
  }

  int fdTmp = tmp;
  const char* folder = name.folder.c_str();
  bool created = false;
  struct stat entry;
  if (fstatat(tmp, folder, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (error != ENOENT) {
      LibLog(nullptr, 50, kTag, "Opening pipe folder failed, errno = %i", error);
      CloseFd(fdTmp);
      return -6;
    }
    if (!create) {
      LibLog(nullptr, 40, kTag, "Pipe folder does not exist.");
      CloseFd(fdTmp);
      return -6;
    }
    if (mkdirat(tmp, folder, 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      LibLog(nullptr, 50, kTag, "Creating pipe folder failed, errno = %i", errno);
      CloseFd(fdTmp);
      return -6;
    }
    if (fstatat(tmp, folder, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      LibLog(nullptr, 50, kTag, "Opening pipe folder failed, errno = %i", errno);
      CloseFd(fdTmp);
      return -6;
    }
  }
  if (!S_ISDIR(entry.st_mode)) {
    LibLog(nullptr, 40, kTag, "Pipe folder failed the safety check.");
    CloseFd(fdTmp);
    return -4;
  }
  int fd = openat(tmp, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int openError = errno;
  CloseFd(fdTmp);
  if (fd < 0) {
    // Someone else's private folder, or a link swapped in: not ours to use.
    if (openError == EACCES || openError == EPERM || openError == ELOOP || openError == ENOTDIR) {
      LibLog(nullptr, 40, kTag, "Pipe folder failed the safety check.");
      return -4;
    }
    LibLog(nullptr, 50, kTag, "Opening pipe folder failed, errno = %i", openError);
    return -6;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && SameFile(st, entry);
  // mkdir leaves out what the umask takes away; a folder we just made gets its exact mode.
  if (ok && created && (st.st_mode & 07777) != 0700 && st.st_uid == platform::ThreadFileUserId())
    ok = fchmod(fd, 0700) == 0 && fstat(fd, &st) == 0;
  ok = ok && (st.st_mode & 07777) == 0700 &&
       std::find(acceptedOwners.begin(), acceptedOwners.end(), st.st_uid) != acceptedOwners.end();
  if (!ok) {
    LibLog(nullptr, 40, kTag, "Pipe folder failed the safety check.");
    CloseFd(fd);
    return -4;
  }
  out->fd = fd;
  out->owner = st.st_uid;
  out->group = st.st_gid;
  return 0;
}

bool FifoIsSafe(const struct stat& st, uid_t owner) {
  return S_ISFIFO(st.st_mode) && st.st_uid == owner && (st.st_mode & 077) == 0 &&
         st.st_nlink == 1;
}

// mkfifo with the thread's file ids switched to the folder's owner, so that the FIFO is the
// owner's from the moment it exists. errno is kept.
int MakeFifo(const ChannelFolder& folder, const std::string& leaf) {
  const uid_t uid = platform::ThreadFileUserId();
  const gid_t gid = platform::ThreadFileGroupId();
  const bool switchIds = folder.owner != uid;
  if (switchIds && !platform::SetThreadFileIds(folder.owner, folder.group)) {
    platform::SetThreadFileIds(uid, gid);
    errno = EPERM;
    return -1;
  }
  int result = mkfifoat(folder.fd, leaf.c_str(), 0600);
  const int error = errno;
  if (result == 0) {
    // As with mkdir, the umask may have taken the owner's bits.
    struct stat st;
    if (fstatat(folder.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode) &&
        (st.st_mode & 07777) != 0600) {
      fchmodat(folder.fd, leaf.c_str(), 0600, 0);
    }
  }
  if (switchIds) platform::SetThreadFileIds(uid, gid);
  errno = error;
  return result;
}

// Creates the FIFO when missing, else checks the one there. 0, -4 unsafe, -6 not made.
int32_t MakeOrCheckFifo(const ChannelFolder& folder, const std::string& leaf, bool writePipe) {
  struct stat st;
  if (fstatat(folder.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int made = MakeFifo(folder, leaf);
    if (made == 0) return 0;
    const int error = errno;
    if (error != EEXIST) {
      if (writePipe) {
        LibLog(nullptr, 50, kTag,
               "Creating write pipe failed with access code %i and mkfifo code %i, errno = %i", -1,
               made, error);
      } else {
        LibLog(nullptr, 50, kTag,
               "Creating read pipe failed with access code %i & mkfifo code %i, errno = %i", -1,
               made, error);
      }
      return -6;
    }
    // The peer made it at the same moment.
    if (fstatat(folder.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -6;
  }
  if (!FifoIsSafe(st, folder.owner)) return -4;
  if (writePipe) {
    LibLog(nullptr, 30, kTag, "Write pipe already exists.");
  } else {
    LibLog(nullptr, 30, kTag, "Read pipe already exists.");
  }
  return 0;
}

struct OpenedFifo {
  int fd = -1;
  int error = 0;
  bool unsafe = false;
};

// Opens without following a link and checks what was opened, not what the name showed before.
OpenedFifo OpenCheckedFifo(const ChannelFolder& folder, const std::string& leaf, int access) {
  OpenedFifo opened;
  int fd = openat(folder.fd, leaf.c_str(), access | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    opened.error = errno;
    opened.unsafe = opened.error == ELOOP;
    return opened;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !FifoIsSafe(st, folder.owner)) {
    close(fd);
    opened.unsafe = true;
    return opened;
  }
  opened.fd = fd;
  return opened;
}

// Removes the channel's FIFOs and then its folder, when the folder is still the one we opened
// and holds nothing else.
void RemoveChannel(int folderFd, const std::string& folderName, const std::string* leaves,
                   size_t leafCount, uid_t owner) {
  for (size_t i = 0; i < leafCount; ++i) {
    struct stat st;
    // Anything that would not pass the checks was not made by us: it stays for inspection.
    if (fstatat(folderFd, leaves[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        FifoIsSafe(st, owner)) {
      unlinkat(folderFd, leaves[i].c_str(), 0);
    }
  }
  struct stat folderStat;
  if (fstat(folderFd, &folderStat) != 0) return;
  const int tmp = open(kTmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp < 0) return;
  struct stat entry;
  if (fstatat(tmp, folderName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(entry, folderStat)) {
    unlinkat(tmp, folderName.c_str(), AT_REMOVEDIR);
  }
  close(tmp);
}

// A write to a FIFO whose reader has gone raises SIGPIPE in the writing thread. It is blocked
// here for the write and a signal the write raised is taken back, so the process's own
// handling of SIGPIPE stays as it is.
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t size) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  const ssize_t written = write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !alreadyPending) {
    struct timespec none = {0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

std::string NewLockName() {
  std::string guid;
  StringUtils::CreateGUIDString(guid);
  return kLockNamePrefix + guid;
}

int ClampToInt(size_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

}  // namespace

CommBridge::CommBridge()
    : lockName_(NewLockName()),
      bridgeLock_(lockName_),
      readerRunning_(false),
      initialised_(false),
      callback_(nullptr),
      userData_(nullptr),
      queuedBytes_(0),
      maxQueuedPackets_(kDefaultMaxQueuedPackets),
      maxQueuedBytes_(kDefaultMaxQueuedBytes),
      writeTimeoutMs_(kDefaultWriteTimeoutMs),
      readFd_(-1),
      wakeRead_(-1),
      wakeWrite_(-1),
      writeFd_(-1),
      ownedFolderFd_(-1),
      ownedFolderUser_(0) {}

CommBridge::~CommBridge() {
  // A reader left running would use this object after it is gone.
  readerRunning_ = false;
  closePipes();
  int error = 0;
  finishSession(&error);
}

int32_t CommBridge::initCommBridge(int32_t pipeContext, const std::string& name, bool waitForPeer,
                                   uint32_t timeoutMs, CBPacketCallback callback,
                                   void* userData) {
  ScopedLock lock(bridgeLock_);
  LibLog(nullptr, 10, kTag, "Inside initCommBridge, creating pipe %s", name.c_str());
  if (callback != nullptr) {
    std::lock_guard<std::mutex> guard(queueMutex_);
    callback_ = callback;
    userData_ = userData;
  }
  if (initialised_) {
    LibLog(nullptr, 30, kTag, "Pipe already initialized.");
    return 5;
  }
  if (name.empty()) {
    LibLog(nullptr, 40, kTag, "Pipe name is empty.");
    return -7;
  }
  if (pipeContext < 1 || pipeContext > 4) {
    LibLog(nullptr, 40, kTag, "Pipe context is invalid with value %i", pipeContext);
    return -7;
  }
  ChannelName parsed;
  if (!ParseChannelName(name, &parsed)) {
    LibLog(nullptr, 40, kTag, "Pipe name is invalid.");
    return -7;
  }
  // What an earlier session left when its pipes closed without closeBridge.
  if (readerThread_ || wakeRead_ >= 0 || ownedFolderFd_ >= 0) {
    readerRunning_ = false;
    closePipes();
    int error = 0;
    finishSession(&error);
  }
  return openChannel(pipeContext, name, waitForPeer, timeoutMs);
}

int32_t CommBridge::openChannel(int32_t pipeContext, const std::string& name, bool waitForPeer,
                                uint32_t timeoutMs) {
  ChannelName parsed;
  ParseChannelName(name, &parsed);
  const bool owningSide = pipeContext <= 2;
  pipeBasePath_ = std::string(kTmp) + "/" + name;
  const std::string leaves[2] = {parsed.leaf + (owningSide ? "_IN" : "_OUT"),
                                 parsed.leaf + (owningSide ? "_OUT" : "_IN")};
  const std::string& readLeaf = leaves[0];
  const std::string& writeLeaf = leaves[1];

  std::optional<uid_t> expectedOwner;
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    expectedOwner = expectedFolderOwner_;
  }
  ChannelFolder folder;
  int32_t result = OpenChannelFolder(parsed, owningSide,
                                     AcceptedFolderOwners(owningSide, expectedOwner), &folder);
  if (result != 0) return result;

  const bool removesChannel = owningSide && parsed.isPrivate();
  auto fail = [&](int32_t code, int readFd) {
    if (readFd >= 0) close(readFd);
    if (removesChannel) RemoveChannel(folder.fd, parsed.folder, leaves, 2, folder.owner);
    CloseFd(folder.fd);
    return code;
  };

  result = MakeOrCheckFifo(folder, writeLeaf, true);
  if (result != 0) return fail(result, -1);
  result = MakeOrCheckFifo(folder, readLeaf, false);
  if (result != 0) return fail(result, -1);

  // The own read end first: it opens without a writer, and lets the peer's write end open.
  const OpenedFifo readEnd = OpenCheckedFifo(folder, readLeaf, O_RDONLY);
  LibLog(nullptr, 10, kTag, "Opening read pipe returned status %i", readEnd.fd);
  if (readEnd.unsafe) return fail(-4, -1);
  if (readEnd.fd < 0) {
    LibLog(nullptr, 50, kTag, "Opening read pipe failed with return code %i, errno = %i", -1,
           readEnd.error);
    return fail(-6, -1);
  }

  // Opening for writing fails with ENXIO until the peer has its read end open.
  const uint32_t attempts = waitForPeer ? timeoutMs / kOpenAttemptMs : 1;
  int writeFd = -1;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    LibLog(nullptr, 10, kTag, "Opening write pipe, attempt %u of %u", attempt + 1, attempts);
    const OpenedFifo writeEnd = OpenCheckedFifo(folder, writeLeaf, O_WRONLY);
    if (writeEnd.unsafe) return fail(-4, readEnd.fd);
    if (writeEnd.fd < 0 && writeEnd.error != ENXIO) {
      LibLog(nullptr, 50, kTag, "Opening write pipe failed with errno %i", writeEnd.error);
      return fail(-6, readEnd.fd);
    }
    SleepMs(static_cast<int>(kOpenAttemptMs));
    if (writeEnd.fd >= 0) {
      writeFd = writeEnd.fd;
      break;
    }
  }
  LibLog(nullptr, 10, kTag, "Opening write pipe returned status %i", writeFd);
  if (writeFd < 0) {
    LibLog(nullptr, 50, kTag, "Opening write pipe failed. Errno couldn't be determined.");
    return fail(4, readEnd.fd);
  }

  // Lets closePipes end a reader that waits on a silent peer.
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    LibLog(nullptr, 50, kTag, "Creating new thread for read pipe failed with status %i.", errno);
    close(writeFd);
    return fail(-6, readEnd.fd);
  }
  {
    std::lock_guard<std::mutex> guard(readFdLock_);
    readFd_ = readEnd.fd;
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
  }
  {
    std::lock_guard<std::mutex> guard(writeFdLock_);
    writeFd_ = writeFd;
  }
  if (removesChannel) {
    ownedFolderFd_ = folder.fd;
    folder.fd = -1;
    ownedFolderName_ = parsed.folder;
    ownedFifoNames_[0] = leaves[0];
    ownedFifoNames_[1] = leaves[1];
    ownedFolderUser_ = folder.owner;
  } else {
    CloseFd(folder.fd);
  }

  initialised_ = true;
  clearQueue();
  readerRunning_ = true;
  readerThread_ = std::make_unique<Thread>(false);
  if (!readerThread_->Start(&CommBridge::ReaderEntry, this)) {
    LibLog(nullptr, 50, kTag, "Creating new thread for read pipe failed with status %i.", -1);
    readerRunning_ = false;
    readerThread_.reset();
    closeBridge();
    return -6;
  }
  return 0;
}

int32_t CommBridge::writePacket(const CBPacket& packet) {
  ScopedLock lock(bridgeLock_);
  if (!initialised_) {
    int fd;
    {
      std::lock_guard<std::mutex> guard(writeFdLock_);
      fd = writeFd_;
    }
    LibLog(nullptr, 40, kTag, "Pipe %i not initialized, aborting write.", fd);
    return -4;
  }
  bool allowed;
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    allowed = !outgoingTypes_ || outgoingTypes_->count(packet.packetId) != 0;
  }
  if (!allowed) {
    LibLog(nullptr, 40, kTag, "Packet type %i may not be sent on this pipe.", packet.packetId);
    return -7;
  }
  const size_t length = packet.data.size() + 1;
  if (length > CB_MaxPayloadLength) {
    LibLog(nullptr, 40, kTag, "Data size %i is larger than max buffer size, aborting write.",
           ClampToInt(length));
    return 2;
  }
  {
    std::lock_guard<std::mutex> guard(writeFdLock_);
    if (writeFd_ < 0) {
      LibLog(nullptr, 40, kTag, "Out pipe handle is invalid, aborting write.");
      return -1;
    }
  }

  char header[CB_HeaderSize];
  const int32_t words[3] = {packet.packetId, packet.reserved, static_cast<int32_t>(length)};
  std::memcpy(header, words, sizeof header);
  int32_t result = writeAll(header, sizeof header);
  if (result == kWriteStopped) {
    LibLog(nullptr, 40, kTag, "Pipe %i not initialized, aborting write.", -1);
    return -4;
  }
  if (result != 0) {
    LibLog(nullptr, 40, kTag, "Writing info packet to pipe failed with error code %i", result);
    if (result == 3) return 3;  // nothing of this packet went out; the channel stays usable
    failWriter();
    return -1;
  }
  // c_str() ends with the zero byte that the length counts.
  result = writeAll(packet.data.c_str(), length);
  if (result == kWriteStopped) {
    LibLog(nullptr, 40, kTag, "Pipe %i not initialized, aborting write.", -1);
    return -4;
  }
  if (result != 0) {
    LibLog(nullptr, 40, kTag, "Writing data packet to pipe failed with error code %i", result);
    failWriter();
    return -1;
  }
  return 0;
}

int32_t CommBridge::writeAll(const char* bytes, size_t count) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(writeTimeoutMs_.load());
  size_t done = 0;
  while (true) {
    int fd;
    {
      // Held for the write only: closePipes never closes the descriptor under a write.
      std::lock_guard<std::mutex> guard(writeFdLock_);
      fd = writeFd_;
      if (fd < 0) return kWriteStopped;
      const ssize_t written = WriteWithoutSigpipe(fd, bytes + done, count - done);
      const int error = errno;
      if (written > 0) {
        done += static_cast<size_t>(written);
        if (done == count) return 0;
      } else if (written == 0) {
        LibLog(nullptr, 40, kTag, "Aborting write on pipe %i , pipe closed on other end.", fd);
        return -1;
      } else if (error == EINTR) {
        continue;
      } else if (error != EAGAIN && error != EWOULDBLOCK) {
        LibLog(nullptr, 40, kTag, "Aborting write on pipe %i , errno: %i", fd, error);
        return -1;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      LibLog(nullptr, 40, kTag, "Aborting write on pipe %i , max tries exceeded", fd);
      return 3;
    }
    // A pause until there is room. Should closePipes close the descriptor meanwhile, this only
    // shortens or lengthens the pause; the next attempt sees it closed.
    struct pollfd room = {fd, POLLOUT, 0};
    writerWaits_ = true;
    poll(&room, 1, static_cast<int>(std::min<int64_t>(left.count(), kWritePauseMs)));
    writerWaits_ = false;
  }
}

void CommBridge::failWriter() {
  queueErrorPacket(kWriteErrorText);
  closePipes();
}

int32_t CommBridge::readPacket(CBPacket& packet) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  if (!queue_.empty()) {
    packet = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= std::min(queuedBytes_, packet.data.size() + 1);
    lock.unlock();
    queueRoom_.notify_all();
    return 0;
  }
  if (initialised_) {  // read under the queue lock: see queuePacket
    packet.packetId = CB_PktID_None;
    packet.reserved = CB_Reserved;
    packet.dataLength = 0;
    packet.data.clear();
    return 1;
  }
  return -4;
}

int32_t CommBridge::closeBridge() {
  LibLog(nullptr, 10, kTag, "Inside closeBridge");
  readerRunning_ = false;
  closePipes();
  LibLog(nullptr, 10, kTag, "All pipes closed properly");
  int error = 0;
  if (!finishSession(&error)) {
    LibLog(nullptr, 40, kTag, "pthread_join failed with return code %i", error);
    return -3;
  }
  return 0;
}

void CommBridge::closePipes() {
  {
    std::lock_guard<std::mutex> guard(writeFdLock_);
    if (writeFd_ >= 0) {
      LibLog(nullptr, 10, kTag, "Closing outPipe %i", writeFd_);
      CloseFd(writeFd_);
    }
  }
  {
    std::lock_guard<std::mutex> guard(readFdLock_);
    if (readFd_ >= 0) {
      LibLog(nullptr, 10, kTag, "Closing inPipe %i", readFd_);
      CloseFd(readFd_);
    }
    if (wakeWrite_ >= 0) {
      const char wake = 1;
      const ssize_t ignored = write(wakeWrite_, &wake, 1);
      (void)ignored;
    }
  }
  initialised_ = false;
  { std::lock_guard<std::mutex> guard(queueMutex_); }
  queueRoom_.notify_all();
}

bool CommBridge::finishSession(int* error) {
  bool joined = false;
  *error = ESRCH;  // what joining a thread that never started gives
  if (readerThread_) {
    const pthread_t handle = readerThread_->GetHandle();
    if (pthread_equal(handle, pthread_self())) {
      // closeBridge from the packet callback: the reader ends once this call returns.
      *error = EDEADLK;
      pthread_detach(handle);
    } else {
      joined = readerThread_->Stop(error, false);
      if (!joined) pthread_detach(handle);
    }
    readerThread_.reset();
  }
  {
    std::lock_guard<std::mutex> guard(readFdLock_);
    CloseFd(wakeRead_);
    CloseFd(wakeWrite_);
  }
  removeOwnedChannel();
  return joined;
}

void CommBridge::removeOwnedChannel() {
  if (ownedFolderFd_ < 0) return;
  RemoveChannel(ownedFolderFd_, ownedFolderName_, ownedFifoNames_, 2, ownedFolderUser_);
  CloseFd(ownedFolderFd_);
  ownedFolderName_.clear();
  ownedFifoNames_[0].clear();
  ownedFifoNames_[1].clear();
}

int32_t CommBridge::prepareChannelFolder(const std::string& name) {
  ChannelName parsed;
  if (name.empty() || !ParseChannelName(name, &parsed) || !parsed.isPrivate()) {
    LibLog(nullptr, 40, kTag, "Pipe name is invalid.");
    return -7;
  }
  ChannelFolder folder;
  const int32_t result =
      OpenChannelFolder(parsed, true, AcceptedFolderOwners(true, std::nullopt), &folder);
  CloseFd(folder.fd);
  return result;
}

void CommBridge::setAcceptedIncomingTypes(const std::set<int32_t>& ids) {
  std::lock_guard<std::mutex> guard(queueMutex_);
  incomingTypes_ = ids;
}

void CommBridge::setAllowedOutgoingTypes(const std::set<int32_t>& ids) {
  std::lock_guard<std::mutex> guard(queueMutex_);
  outgoingTypes_ = ids;
}

void CommBridge::clearPacketTypeFilters() {
  std::lock_guard<std::mutex> guard(queueMutex_);
  incomingTypes_.reset();
  outgoingTypes_.reset();
}

void CommBridge::setExpectedFolderOwner(uid_t uid) {
  std::lock_guard<std::mutex> guard(queueMutex_);
  expectedFolderOwner_ = uid;
}

void CommBridge::setQueueLimits(size_t maxPackets, size_t maxBytes) {
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    maxQueuedPackets_ = std::max<size_t>(1, maxPackets);
    maxQueuedBytes_ = std::max<size_t>(1, maxBytes);
  }
  queueRoom_.notify_all();
}

void CommBridge::setWriteTimeoutMs(uint32_t timeoutMs) { writeTimeoutMs_ = timeoutMs; }

size_t CommBridge::queuedPacketCount() const {
  std::lock_guard<std::mutex> guard(queueMutex_);
  return queue_.size();
}

void CommBridge::queuePacket(CBPacket packet, bool closing) {
  CBPacketCallback callback;
  void* userData;
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    queuedBytes_ += packet.data.size() + 1;
    queue_.push_back(std::move(packet));
    // Closed in the same step, so that readPacket never finds the error packet taken and the
    // bridge still open.
    if (closing) initialised_ = false;
    callback = callback_;
    userData = userData_;
  }
  if (callback != nullptr) callback(userData);
}

void CommBridge::queueErrorPacket(const char* text) {
  CBPacket packet;
  packet.packetId = CB_PktID_Error;
  packet.reserved = CB_Reserved;
  packet.data = text;
  packet.dataLength = static_cast<int32_t>(packet.data.size() + 1);
  queuePacket(std::move(packet), true);
}

void CommBridge::clearQueue() {
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    queue_.clear();
    queuedBytes_ = 0;
  }
  queueRoom_.notify_all();
}

// ---- reader thread ----

void CommBridge::ReaderEntry(void* bridge) { static_cast<CommBridge*>(bridge)->readThreadProc(); }

bool CommBridge::running() const { return readerRunning_.load() && initialised_.load(); }

ssize_t CommBridge::readSome(void* buffer, size_t size, int* fd, int* error) {
  std::lock_guard<std::mutex> guard(readFdLock_);
  if (readFd_ < 0 || !running()) return kReadStopped;
  *fd = readFd_;
  const ssize_t got = read(readFd_, buffer, size);
  *error = got < 0 ? errno : 0;
  return got;
}

bool CommBridge::waitReadable(int timeoutMs, bool withPipe) {
  int fd;
  int wake;
  {
    std::lock_guard<std::mutex> guard(readFdLock_);
    fd = readFd_;
    wake = wakeRead_;
  }
  if (wake < 0 || (withPipe && fd < 0)) return false;
  // If the pipe is closed (and its number reused) after this point, the wake pipe is already
  // readable or becomes so: the poll returns and nothing is read from the stale number.
  struct pollfd watched[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
  const bool forData = withPipe && timeoutMs < 0;
  if (forData) readerWait_ = ReaderWait::kData;
  const int ready = poll(watched, withPipe ? 2 : 1, timeoutMs);
  if (forData) readerWait_ = ReaderWait::kNone;
  if (ready > 0 && watched[0].revents != 0) return false;
  return running();
}

bool CommBridge::waitForQueueRoom() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  queueRoom_.wait(lock, [this] {
    const bool room =
        !running() || (queue_.size() < maxQueuedPackets_ && queuedBytes_ < maxQueuedBytes_);
    readerWait_ = room ? ReaderWait::kNone : ReaderWait::kQueueRoom;
    return room;
  });
  return running();
}

bool CommBridge::acceptsIncoming(int32_t packetId) {
  std::lock_guard<std::mutex> guard(queueMutex_);
  return !incomingTypes_ || incomingTypes_->count(packetId) != 0;
}

void CommBridge::peerGone(int fd) {
  LibLog(nullptr, 30, kTag, "Pipe %i is closed on other end or is invalid", fd);
  queueErrorPacket(kPeerGoneText);
  closePipes();
}

void CommBridge::failReader(const char* text) {
  queueErrorPacket(text);
  closePipes();
}

void CommBridge::readThreadProc() {
  int emptyReads = 0;
  while (running()) {
    // A full queue stops the reading; the peer's writes then wait on the full pipe.
    if (!waitForQueueRoom()) return;

    unsigned char header[CB_HeaderSize];
    int fd = -1;
    int error = 0;
    ssize_t got = readSome(header, sizeof header, &fd, &error);
    if (got == kReadStopped) return;
    if (got < 0) {
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // The peer is connected and silent: wait for data, its going, or closePipes.
        if (!waitReadable(-1, true)) return;
        continue;
      }
      LibLog(nullptr, 40, kTag, "Error in reading packet info from the pipe %i, errno = %i", fd,
             error);
      failReader(kReadErrorText);
      return;
    }
    if (got == 0) {
      // No writer has the FIFO open.
      if (emptyReads < kMaxEmptyReads) {
        ++emptyReads;
        if (!waitReadable(kEmptyReadPauseMs, false)) return;
        continue;
      }
      peerGone(fd);
      return;
    }
    int32_t packetId;
    int32_t reserved;
    uint32_t length;
    if (static_cast<size_t>(got) < sizeof header) {
      peerGone(fd);
      return;
    }
    std::memcpy(&packetId, header, 4);
    std::memcpy(&reserved, header + 4, 4);
    std::memcpy(&length, header + 8, 4);
    if (length == 0 || length > CB_MaxPayloadLength) {
      peerGone(fd);
      return;
    }
    emptyReads = kMaxEmptyReads;
    if (!acceptsIncoming(packetId)) {
      LibLog(nullptr, 40, kTag, "Packet type %i is not accepted on this pipe.", packetId);
      failReader(kReadErrorText);
      return;
    }

    std::string payload(length, '\0');
    size_t have = 0;
    while (have < length) {
      got = readSome(&payload[have], length - have, &fd, &error);
      if (got == kReadStopped) return;  // a partly received packet is dropped
      if (got > 0) {
        have += static_cast<size_t>(got);
        continue;
      }
      if (got == 0) {
        peerGone(fd);
        return;
      }
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (!waitReadable(-1, true)) return;
        continue;
      }
      LibLog(nullptr, 40, kTag, "Error in reading packet buffer from the pipe %i, errno = %i", fd,
             error);
      failReader(kReadErrorText);
      return;
    }

    CBPacket packet;
    packet.packetId = packetId;
    packet.reserved = reserved;
    const size_t end = payload.find('\0');
    if (end != std::string::npos) payload.resize(end);
    packet.data = std::move(payload);
    packet.dataLength = static_cast<int32_t>(packet.data.size() + 1);
    queuePacket(std::move(packet), false);
  }
}

}  // namespace quenta
