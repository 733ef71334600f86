/*
 * Keeps one file open and moves bytes with pread and pwrite at explicit offsets, so threads share
 * no file position. open stores a checked descriptor in fileHandle_, transfers hold lock_ for
 * their whole loop, and close sets the handle back to -1, after which transfers fail with EBADF. A
 * failure stays in lastError_ until the next one and success does not clear it, so getLastError
 * has meaning only after a call that returned false.
 */
#include "EngineFileWriter.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DownloadErrorCodes.h"
#include "EngineFileUtils.h"
#include "EngineLog.h"

namespace dle {
namespace {
const char kTag[] = "EngineFileWriter";
constexpr int kOpenAttempts = 2;
const char kWriteFailed[] = "Failed to write the segment in the file which is to be downloaded";
std::atomic<int> g_injectedWriteError{0};
}  // namespace

void EngineFileWriter::FailWritesForTests(int errorNumber) {
  g_injectedWriteError.store(errorNumber);
}

EngineFileWriter::EngineFileWriter() { lock_.initialize(); }

EngineFileWriter::~EngineFileWriter() {
  // close takes lock_, so it must come before the lock is destroyed.
  close();
  lock_.destroy();
}

bool EngineFileWriter::open(const std::string& path) {
  int errorNumber = 0;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    // Opening and the pause before a retry happen without the lock, so transfers on the present
    // handle go on meanwhile.
    const int fd = openOwnRegularFile(path, O_RDWR, errorNumber);
    if (fd >= 0) {
      EngineLock hold(lock_);
      // A second open replaces the handle only once the new file is open; if it fails, the earlier
      // file stays in use.
      if (fileHandle_ >= 0) ::close(fileHandle_);
      fileHandle_ = fd;
      path_ = path;
      return true;
    }
    if (attempt < kOpenAttempts) {
      EngineLog(50, kTag, "File handle for %s couldn't be initialised. Retrying now.",
                path.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  EngineLog(50, kTag, "Retry count: %d reached, but File handle for %s couldn't be initialised.",
            kOpenAttempts, path.c_str());
  EngineLock hold(lock_);
  fail(errorNumber, strerror(errorNumber));
  return false;
}

void EngineFileWriter::close() {
  EngineLock hold(lock_);
  if (fileHandle_ >= 0) ::close(fileHandle_);
  fileHandle_ = -1;
}

// The caller must hold lock_. The lock is not recursive, so neither this method nor fail may take
// it.
bool EngineFileWriter::noHandle(const char* operation) {
  if (fileHandle_ >= 0) return false;
  EngineLog(40, kTag, "file handler not initialized");
  fail(EBADF, operation);
  return true;
}

void EngineFileWriter::fail(int errorNumber, const std::string& message) {
  lastError_ = DownloadError();
  lastError_.kind = ErrorKind::kFileSystem;
  // The failing call's errno: the error handler tells a full disk from the rest by it.
  lastError_.extendedCode = errorNumber;
  lastError_.message = message;
}

bool EngineFileWriter::writeAt(uint64_t offset, const void* bytes, uint32_t length) {
  EngineLock hold(lock_);
  if (noHandle(kWriteFailed)) return false;
  const int injected = g_injectedWriteError.load();
  if (injected != 0) {
    fail(injected, kWriteFailed);
    return false;
  }
  const char* data = static_cast<const char*>(bytes);
  uint64_t done = 0;
  // One call may write only a part: if 600 of 1000 bytes go out, the next round writes 400 at
  // offset + 600.
  while (done < length) {
    const ssize_t written =
        pwrite(fileHandle_, data + done, length - done, static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so EIO is given; trying again could loop without end.
    if (written <= 0) {
      fail(written < 0 ? errno : EIO, kWriteFailed);
      return false;
    }
    done += static_cast<uint64_t>(written);
  }
  return true;
}

bool EngineFileWriter::readAt(uint64_t offset, void* buffer, uint32_t length, size_t* bytesRead) {
  EngineLock hold(lock_);
  if (bytesRead != nullptr) *bytesRead = 0;
  if (noHandle("file handler not initialized")) return false;
  char* data = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t got =
        pread(fileHandle_, data + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fail(errno, strerror(errno));
      return false;
    }
    // The end of the file is a success with fewer bytes, so a caller that needs them all must
    // compare bytesRead.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  if (bytesRead != nullptr) *bytesRead = done;
  return true;
}

bool EngineFileWriter::readToEnd(std::string& buffer, uint64_t& length, uint64_t offset) {
  EngineLock hold(lock_);
  buffer.clear();
  length = 0;
  if (noHandle("file handler not initialized")) return false;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = pread(fileHandle_, chunk, sizeof(chunk), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fail(errno, strerror(errno));
      // Dropped so that no partial content comes with a false result; length is still 0.
      buffer.clear();
      return false;
    }
    if (got == 0) break;
    buffer.append(chunk, static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  length = buffer.size();
  return true;
}

DownloadError EngineFileWriter::getLastError() const {
  EngineLock hold(lock_);
  return lastError_;
}

}  // namespace dle
