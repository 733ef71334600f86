#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "LogTargetBase.h"

namespace quenta {

// Writes lines into a log file that several processes share (the installer and its elevated
// child write the same "YRT.log").
//
// Each line is one write(2) on a descriptor opened with O_APPEND and O_NOFOLLOW, under three
// locks: a mutex of this target (threads of this process), a System V set of two semaphores
// keyed by ftok(path, 11) (0: how many targets have it open, 1: the lock), and flock on the file.
// Every wait is bounded; a lock that cannot be had within its bound is reported once on stderr
// and the line is written anyway under the locks that could be had: a line is never dropped for
// want of a lock.
//
// Files and folders belong to the console user (a root writer gives them away): the log 0644,
// the lock set 0600, so the user's process and a root child share both and nobody else can write
// the file or hold its lock.
class LogTargetDefault : public LogTargetBase {
 public:
  explicit LogTargetDefault(const char* name);
  ~LogTargetDefault() override;

  LogTargetDefault(const LogTargetDefault&) = delete;
  LogTargetDefault& operator=(const LogTargetDefault&) = delete;

  // The file is written through a descriptor of this target, never through the stream: given the
  // target's own stream, (re)opens that descriptor at the path; given any other stream, only
  // checks that the file can be opened there (creating it) and closes it again.
  bool OpenFile(std::ofstream& stream) override;
  bool Open() override;
  bool Close() override;
  bool Log(int level, const char* context1, const char* context2, const char* context3,
           const char* context4, const char* text1, const char* text2, const char* format,
           va_list args, int64_t timeMs, bool lock) override __attribute__((format(printf, 9, 0)));
  bool WriteHeader(int level, const char* context1, const char* context2, const char* context3,
                   const char* context4, const LogHeader* header, bool lock) override;
  // Writes the text and a line feed in one write. The caller holds the locks.
  virtual void WriteLine(const std::string& text);

  // Copies the file to "<base> YYYY-MM-DD HH-MM-SS.<ext>" and empties it once it has reached
  // its size limit (50 MiB at threshold 10, 20 MiB at 20, else 10 MiB), then removes old copies
  // unless "upq.trace" beside the log holds exactly "keeplogs". The copy holds at most the
  // limit's last bytes and is made as the console user in that user's home. False when the size
  // cannot be read; true when nothing needed doing.
  bool Rotate();
  // Removes rotated copies: of the copies dated in the last `days` days only the newest `days`
  // stay, older ones go. Only regular files named exactly like a rotated copy are touched.
  void CleanupOldLogs(int days);

  // One line without its line feed: time, [level], the four contexts, the two texts, thread
  // id, effective user id and the message, joined by the separator. A message carrying a token
  // is replaced (and the line raised to WARN); credentials are masked. timeMs 0: now.
  std::string FormatLine(int64_t timeMs, int level, const char* context1, const char* context2,
                         const char* context3, const char* context4, const char* text1,
                         const char* text2, const std::string& message);

  const LogHeader& GetHeader() const { return header_; }
  // Id of the System V lock set, -1 when none is open.
  int GetFileLockId() const { return lockId_; }

  // Longest wait for each cross-process lock (default 5000 ms).
  void SetLockTimeoutMs(int ms);
  // Tests: the clock that names rotated copies and dates the clean-up (0: the real clock).
  void SetClockForTesting(time_t now) { clockOverride_ = now; }

 private:
  struct Held {
    bool semaphore = false;
    bool fileLock = false;
  };

  bool OpenFileLocked(bool own);
  bool OpenLockSet();
  void CloseLockSet();
  Held AcquireLocked();
  void ReleaseLocked(const Held& held);
  bool TakeSemaphore();
  bool TakeFileLock();
  bool RotateLocked();
  // Copies at most the limit's last bytes.
  bool CopyToRotatedName(const struct stat& live, off_t limit);
  bool KeepMarkerSaysKeep();
  bool LogText(int level, const char* context1, const char* context2, const char* context3,
               const char* context4, const char* text1, const char* text2,
               const std::string& message, int64_t timeMs, bool lock);
  void WriteLineLocked(int level, const char* context1, const char* context2,
                       const char* context3, const char* context4, const char* text1,
                       const char* text2, const std::string& message, int64_t timeMs);
  std::string MaskCredentials(const std::string& message) const;
  time_t Now() const;
  void ReportOnce(bool& reported, const char* what);

  // System V set id, -1 when none is open.
  int lockId_ = -1;
  std::string lockPath_;
  LogHeader header_;
  bool headerPending_ = false;
  bool threadIdColumn_ = true;
  int64_t lastRotationCheck_ = 0;
  int64_t lastLineTime_ = 0;
  std::vector<std::string> credentialTags_;

  // The open log file and its folder; -1 when closed.
  int fd_ = -1;
  int dirFd_ = -1;

  // Serialises this target's threads; taken before any cross-process lock.
  std::mutex mutex_;
  int lockTimeoutMs_ = 5000;
  // After a wait ran out, later waits try once without blocking until this time (monotonic
  // ms), so a holder that hangs slows logging only once.
  int64_t semaphoreDegradedUntil_ = 0;
  int64_t fileLockDegradedUntil_ = 0;
  bool reportedNoSet_ = false;
  bool reportedSemaphoreTimeout_ = false;
  bool reportedFileLockTimeout_ = false;
  time_t clockOverride_ = 0;
};

}  // namespace quenta
