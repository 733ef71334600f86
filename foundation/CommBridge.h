#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "CBPacket.h"
#include "Mutex.h"
#include "Thread.h"

namespace quenta {

// Called with the user data after every packet the bridge queues, on the thread that queued it.
typedef void (*CBPacketCallback)(void* userData);

// One end of a two-way packet channel between two processes of this machine, made of two FIFOs
// below "/tmp". A reader thread moves incoming packets into a queue that the owner polls with
// readPacket.
//
// Names: "<name>" puts the FIFOs "/tmp/<name>_IN" and "/tmp/<name>_OUT" straight into /tmp;
// they must then belong to this process's user and stay there for later runs.
// "<folder>/<name>" puts them into the private folder "/tmp/<folder>", which keeps every other
// user away from the channel:
// - Contexts 1 and 2 are the side that owns the channel. It creates the folder (mode 0700) when
//   it is missing, or reuses one that belongs to its own user, mode 0700, not a link. Call
//   prepareChannelFolder before any peer learns the name. The owning side removes the FIFOs and
//   the folder when it closes (closeBridge, or a failed initCommBridge).
// - Contexts 3 and 4 join a folder that must already be there and pass the same checks; it may
//   belong to the process's own user or, for a root process, to root or the console user, or
//   exactly to the user given with setExpectedFolderOwner.
// Either side creates a missing FIFO with mode 0600, owned by the folder's owner. Every FIFO is
// checked on its open descriptor: a FIFO, one link, owned by the folder's owner (by our user for
// a plain name), no group or other permission bits.
//
// Contexts: 1 and 2 read "_IN" and write "_OUT"; 3 and 4 the reverse. Either end may open first.
class CommBridge {
 public:
  CommBridge();
  // Stops a reader that is still running and closes what is still open; the owner is expected
  // to have called closeBridge already.
  ~CommBridge();

  CommBridge(const CommBridge&) = delete;
  CommBridge& operator=(const CommBridge&) = delete;

  // 0 open; 5 already open; -7 empty or malformed name or bad context; -6 a pipe or the folder
  // was not made or opened, or the reader did not start; -4 the folder or an existing pipe
  // failed its checks; 4 the peer did not open its end in time (timeoutMs / 500 attempts, 500 ms
  // apart, when waiting; else one). A non-null callback replaces the stored one even on failure.
  int32_t initCommBridge(int32_t pipeContext, const std::string& name, bool waitForPeer,
                         uint32_t timeoutMs, CBPacketCallback callback, void* userData);

  // 0 sent; -4 not open; -7 the id may not be sent (setAllowedOutgoingTypes); 2 too large;
  // 3 the header could not be written within the write time-out (the bridge stays open);
  // -1 write failure (an error packet is queued and the bridge closed).
  int32_t writePacket(const CBPacket& packet);

  // 0 the oldest queued packet moved out; 1 nothing queued while open (out = marker packet);
  // -4 nothing queued and closed (out unchanged). Queued packets come out first, also after the
  // bridge closed.
  int32_t readPacket(CBPacket& packet);

  // Stops the reader, closes the pipes, joins the reader thread; the owning side then removes
  // the channel's FIFOs and folder. 0, or -3 when there was no reader to join or the join failed.
  int32_t closeBridge();

  // Closes both pipes and marks the bridge closed; wakes the reader but does not join it.
  void closePipes();

  // Creates the private folder of a "<folder>/<name>" channel for its owning side (mode 0700, the
  // calling thread's file user), or checks the one that is there. 0; -7 no folder in the name or
  // a malformed one; -4 the folder there fails the checks; -6 it could not be created or opened.
  static int32_t prepareChannelFolder(const std::string& name);

  // Packet ids accepted from the peer; any other id is a protocol error that closes the bridge
  // with an error packet. Unset (the default): every id.
  void setAcceptedIncomingTypes(const std::set<int32_t>& ids);
  // Packet ids writePacket may send; others give -7. Unset (the default): every id.
  void setAllowedOutgoingTypes(const std::set<int32_t>& ids);
  void clearPacketTypeFilters();

  // The joining side (contexts 3 and 4) accepts a folder of this user only.
  void setExpectedFolderOwner(uid_t uid);

  // When the queue holds this many packets or bytes the reader stops reading until the owner
  // takes one, so a flooding peer meets a full pipe instead of exhausting memory. Defaults
  // 1,024 packets and 16 MiB.
  void setQueueLimits(size_t maxPackets, size_t maxBytes);
  // How long writing one header or payload may wait for room in the pipe; default 30,000 ms.
  void setWriteTimeoutMs(uint32_t timeoutMs);

  size_t queuedPacketCount() const;
  bool isOpen() const { return initialised_.load(); }
  // What the reader thread waits for at the moment: the connected peer's next bytes, or room in
  // the full queue; for tests that act while it waits.
  enum class ReaderWait { kNone, kData, kQueueRoom };
  ReaderWait readerWait() const { return readerWait_.load(); }
  // Whether a write waits for room in the peer's full pipe at the moment.
  bool writerWaitsForRoom() const { return writerWaits_.load(); }
  const std::string& pipeBasePath() const { return pipeBasePath_; }
  const std::string& lockName() const { return lockName_; }

  static constexpr size_t kDefaultMaxQueuedPackets = 1024;
  static constexpr size_t kDefaultMaxQueuedBytes = 16u * 1024 * 1024;
  static constexpr uint32_t kDefaultWriteTimeoutMs = 30000;

 private:
  static void ReaderEntry(void* bridge);
  void readThreadProc();
  bool running() const;
  // Reads what is there without blocking, with the read descriptor held; kStopped once closed.
  ssize_t readSome(void* buffer, size_t size, int* fd, int* error);
  // Waits for data (or only for the pause, without the pipe); false when the bridge stops.
  bool waitReadable(int timeoutMs, bool withPipe);
  bool waitForQueueRoom();
  bool acceptsIncoming(int32_t packetId);
  void peerGone(int fd);
  void failReader(const char* text);

  int32_t writeAll(const char* bytes, size_t count);
  void failWriter();

  void queuePacket(CBPacket packet, bool closing);
  // Queues the error packet and marks the bridge closed; the caller then closes the pipes.
  void queueErrorPacket(const char* text);
  void clearQueue();

  // Joins the reader (when not called on it), closes the wake pipe and, on the owning side,
  // removes the channel. False when there was no reader or the join failed; error says why.
  bool finishSession(int* error);
  void removeOwnedChannel();
  int32_t openChannel(int32_t pipeContext, const std::string& name, bool waitForPeer,
                      uint32_t timeoutMs);

  std::string pipeBasePath_;
  std::unique_ptr<Thread> readerThread_;
  std::string lockName_;
  Mutex bridgeLock_;  // serialises initCommBridge and writePacket
  std::atomic<bool> readerRunning_;
  std::atomic<bool> initialised_;

  mutable std::mutex queueMutex_;  // queue, limits, callback and filters
  std::condition_variable queueRoom_;
  CBPacketCallback callback_;
  void* userData_;
  std::deque<CBPacket> queue_;
  size_t queuedBytes_;
  size_t maxQueuedPackets_;
  size_t maxQueuedBytes_;
  std::optional<std::set<int32_t>> incomingTypes_;
  std::optional<std::set<int32_t>> outgoingTypes_;
  std::optional<uid_t> expectedFolderOwner_;
  std::atomic<uint32_t> writeTimeoutMs_;
  std::atomic<ReaderWait> readerWait_{ReaderWait::kNone};
  std::atomic<bool> writerWaits_{false};

  std::mutex readFdLock_;  // readFd_ and the wake pipe
  int readFd_;
  int wakeRead_;
  int wakeWrite_;
  std::mutex writeFdLock_;
  int writeFd_;

  // Owning side of a private folder, while the channel exists: the folder, its name below
  // /tmp, the FIFO names in it and their owner.
  int ownedFolderFd_;
  std::string ownedFolderName_;
  std::string ownedFifoNames_[2];
  uid_t ownedFolderUser_;
};

}  // namespace quenta
