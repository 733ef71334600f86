// CommBridge within one process: pairs of bridges, and a peer done by hand on the FIFOs for the
// cases a well-behaved bridge never produces. Channels live in private folders "/tmp/vcb-*".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommBridge.h"
#include "LogCapture.h"
#include "TestHelpers.h"
#include "WaitUntil.h"
#include "TestRoot.h"
#include "platform/Users.h"

namespace {

using velmora_test::RunAsUser;
using velmora_test::TestUser;

using quenta::CBPacket;
using quenta::CommBridge;
using Clock = std::chrono::steady_clock;

// The three texts tell the causes apart: the peer has gone or its stream is malformed, an incoming
// packet was refused for its type, or a write failed. ExpectErrorPacket compares them in full.
constexpr const char* kPeerGone = "Pipe is closed on other end or is invalid";
constexpr const char* kReadError = "Error in reading data from the pipe";
constexpr const char* kWriteError = "Error in sending the data to the pipe";

using velmora_test::ElapsedMs;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The process id and a counter keep names apart between runs and within one. With pid 4321, the
// first call with "vcb-" gives "vcb-4321-1". The counter is atomic, so calls from several threads
// would also get different names.
std::string UniqueName(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

CBPacket Packet(int32_t id, const std::string& text) {
  CBPacket packet;
  packet.packetId = id;
  packet.data = text;
  return packet;
}

// readPacket until it gives something other than "nothing yet", or the time is up (then 1).
int32_t ReadWithin(CommBridge& bridge, CBPacket* packet, int timeoutMs = 5000) {
  const auto start = Clock::now();
  while (true) {
    // The result is judged before the time is, so even a zero timeout makes one read. Errors such
    // as -4 end the loop at once.
    const int32_t result = bridge.readPacket(*packet);
    if (result != 1 || ElapsedMs(start) > timeoutMs) return result;
    SleepMs(1);
  }
}

// Checks how a channel ends: one last packet made by the bridge itself, then -4. It consumes that
// packet, so packets still queued from the peer must be read beforehand. The ASSERT leaves this
// helper alone, and the calling test goes on.
void ExpectErrorPacket(CommBridge& bridge, const char* text) {
  CBPacket packet;
  ASSERT_EQ(0, ReadWithin(bridge, &packet, 10000));
  EXPECT_EQ(quenta::CB_PktID_Error, packet.packetId);
  EXPECT_EQ(0xffff, packet.reserved);
  EXPECT_EQ(text, packet.data);
  // The length counts the closing zero byte, as it does for packets from the peer.
  EXPECT_EQ(static_cast<int32_t>(std::strlen(text) + 1), packet.dataLength);
  EXPECT_EQ(-4, bridge.readPacket(packet));
}

// Uses lstat so that a planted link is seen as a link and not as its target. A missing path gives
// an all-zero structure, which is why callers check the file type or compare with a known owner.
struct stat LStat(const std::string& path) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  lstat(path.c_str(), &st);
  return st;
}

// The far end of an owning-side bridge, done by hand: reads "_OUT", writes "_IN".
struct RawPeer {
  int readFd = -1;
  int writeFd = -1;
  // Closes what is still open. A test that closes an end early must set the field to -1, or this
  // would close the number again, perhaps after it has been given to another file.
  ~RawPeer() {
    if (readFd >= 0) close(readFd);
    if (writeFd >= 0) close(writeFd);
  }
  // One write call for the whole block. The descriptor is non-blocking, so a full pipe shows up as
  // a short or failed write and gives false; nothing is retried.
  bool Write(const void* bytes, size_t size) {
    return write(writeFd, bytes, size) == static_cast<ssize_t>(size);
  }
  // The wire header is three 32-bit words in the machine's byte order: id, reserved value and
  // payload length, 12 bytes together. The length is passed in unsigned and unchecked, so that a
  // test can announce sizes a real bridge would refuse.
  bool WriteHeader(int32_t id, uint32_t length) {
    int32_t words[3] = {id, 0xffff, static_cast<int32_t>(length)};
    return Write(words, sizeof words);
  }
  // Everything in the pipe now.
  std::string Drain() {
    std::string all;
    char buffer[65536];
    ssize_t got;
    // The end opened by OpenWhenPossible is non-blocking, so an empty pipe gives -1 and ends the
    // loop; a closed write end gives 0 and does the same.
    while ((got = read(readFd, buffer, sizeof buffer)) > 0)
      all.append(buffer, static_cast<size_t>(got));
    return all;
  }
};

// Retries for about five seconds and gives -1 after that. Both expected failures pass with time:
// the FIFO is not made yet, or, for writing, no process has it open for reading.
int OpenWhenPossible(const std::string& path, int flags) {
  const auto start = Clock::now();
  while (ElapsedMs(start) < 5000) {
    // Without O_NONBLOCK, open would wait inside the kernel for the other end and the time limit
    // could not take effect. With it, opening for reading succeeds at once, and opening for
    // writing fails until there is a reader.
    const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    SleepMs(5);
  }
  return -1;
}

class CommBridgeTest : public ::testing::Test {
 protected:
  // Only the name is chosen here. The folder is left to the tests, since several of them need it
  // missing, unsuitable or left over from earlier.
  void SetUp() override {
    folder_ = UniqueName("vcb-");
    name_ = folder_ + "/chan";
  }

  void TearDown() override {
    velmora_test::RemoveTree("/tmp/" + folder_);
    for (const std::string& path : extraPaths_) velmora_test::RemoveTree(path);
  }

  std::string Path(const std::string& suffix) const { return "/tmp/" + name_ + suffix; }
  // Until the side that opened first has made both FIFOs: it waits for its peer from then on.
  bool FifosMade() const {
    return velmora_test::WaitUntil(
        [&] { return velmora_test::Exists(Path("_IN")) && velmora_test::Exists(Path("_OUT")); },
        10000, 5);
  }

  // Opens the owning side (context 1) and the joining side (context 3) on name_; the side named
  // first starts first and waits for the other.
  void OpenPair(CommBridge& owner, CommBridge& joiner, bool ownerFirst = true) {
    // A failed ASSERT returns from this helper but not from the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. An existing folder that passes the checks is accepted, which the
    // leftover test relies on.
    ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_));
    CommBridge& first = ownerFirst ? owner : joiner;
    CommBridge& second = ownerFirst ? joiner : owner;
    // The result is atomic because the opener thread writes it. Its start value -100 is none of
    // the results expected in these tests, so a call that did not finish cannot pass for a
    // success.
    std::atomic<int32_t> firstResult{-100};
    std::thread opener([&] {
      firstResult = first.initCommBridge(ownerFirst ? 1 : 3, name_, true, 10000, nullptr, nullptr);
    });
    // EXPECT and not ASSERT: the opener thread is running, and leaving before join would end the
    // process. The results are asserted after the join for the same reason.
    EXPECT_TRUE(FifosMade());
    const int32_t secondResult =
        second.initCommBridge(ownerFirst ? 3 : 1, name_, true, 10000, nullptr, nullptr);
    opener.join();
    ASSERT_EQ(0, firstResult.load());
    ASSERT_EQ(0, secondResult);
  }

  // Opens an owning-side bridge against a RawPeer; without peerWrites the peer never opens
  // its write end.
  void OpenWithRawPeer(CommBridge& bridge, RawPeer* peer, bool peerWrites = true) {
    ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_));
    std::atomic<int32_t> result{-100};
    std::thread opener(
        [&] { result = bridge.initCommBridge(1, name_, true, 10000, nullptr, nullptr); });
    // The two sides need each other here. The bridge cannot open "_OUT" for writing until this
    // read end exists, and the peer's write end on "_IN" has to wait for the bridge's read end, so
    // both opens are retried while the opener thread works.
    peer->readFd = OpenWhenPossible(Path("_OUT"), O_RDONLY);
    if (peerWrites) peer->writeFd = OpenWhenPossible(Path("_IN"), O_WRONLY);
    opener.join();
    ASSERT_EQ(0, result.load());
    // Checked after the join. A descriptor of -1 means that the FIFO could not be opened within
    // five seconds.
    ASSERT_GE(peer->readFd, 0);
    if (peerWrites) {
      ASSERT_GE(peer->writeFd, 0);
    }
  }

  std::string folder_;
  std::string name_;
  std::vector<std::string> extraPaths_;
};

TEST_F(CommBridgeTest, FreshBridgeHasNothingToReadAndNoReaderToJoin) {
  velmora_test::LogCapture log;
  CommBridge bridge;
  CommBridge other;
  CBPacket packet = Packet(42, "unchanged");
  // On a bridge that is not open, the read fails and leaves the packet untouched. An empty queue
  // on an open bridge is different: it gives 1 and resets the packet, as the pair test shows.
  EXPECT_EQ(-4, bridge.readPacket(packet));
  EXPECT_EQ(42, packet.packetId);
  EXPECT_EQ("unchanged", packet.data);
  EXPECT_FALSE(bridge.isOpen());
  EXPECT_EQ(-4, bridge.writePacket(Packet(1, "x")));
  EXPECT_TRUE(log.logged(40, "Pipe -1 not initialized, aborting write.", "CommBridge"));
  // There is no reader thread to join before the first opening. The close reports that with -3 and
  // logs ESRCH as the join's error code.
  EXPECT_EQ(-3, bridge.closeBridge());
  EXPECT_TRUE(log.logged(40, "pthread_join failed with return code " + std::to_string(ESRCH)));

  const std::string prefix = "rzn.CB.PipeDataTransfer";
  // rfind with start 0 looks at the beginning alone, so this asks whether the name starts with the
  // prefix. Another 36 characters follow, and they differ between two bridges.
  EXPECT_EQ(0u, bridge.lockName().rfind(prefix, 0));
  EXPECT_EQ(prefix.size() + 36, bridge.lockName().size());
  EXPECT_NE(bridge.lockName(), other.lockName());
}

// The argument must point to an atomic int. It is atomic because tests read the counter while
// packets may still be arriving.
void CountPacket(void* counter) { ++*static_cast<std::atomic<int>*>(counter); }

TEST_F(CommBridgeTest, RefusesBadArgumentsYetKeepsTheCallback) {
  velmora_test::LogCapture log;
  struct Case {
    int32_t context;
    std::string name;
    const char* logged;
  };
  // Contexts 0 and 5 lie just outside the range 1 to 4 used in these tests. The names cover more
  // than one folder level, an absolute path, an empty last part, dot and dot-dot parts, and a name
  // that is too long.
  const Case cases[] = {
      {1, "", "Pipe name is empty."},
      {0, name_, "Pipe context is invalid with value 0"},
      {5, name_, "Pipe context is invalid with value 5"},
      {1, "a/b/c", "Pipe name is invalid."},
      {3, "/abs", "Pipe name is invalid."},
      {1, folder_ + "/", "Pipe name is invalid."},
      {1, "../x", "Pipe name is invalid."},
      {1, "./x", "Pipe name is invalid."},
      {1, std::string(300, 'n'), "Pipe name is invalid."},
  };
  std::atomic<int> counted{0};
  CommBridge owner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in context " + std::to_string(c.context));
    // Cleared for each case, because most cases expect the same message and an earlier one would
    // satisfy the check.
    log.clear();
    EXPECT_EQ(-7, owner.initCommBridge(c.context, c.name, true, 1000, &CountPacket, &counted));
    EXPECT_TRUE(log.logged(40, c.logged));
    EXPECT_FALSE(owner.isOpen());
  }
  // A plain name has no folder part, so there is no folder to prepare and the call is refused as a
  // bad argument.
  EXPECT_EQ(-7, CommBridge::prepareChannelFolder("plain"));
  EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));

  // The callback given with the refused calls is the one in force afterwards.
  CommBridge joiner;
  // The same bridge is opened after nine refusals, which shows that they left it usable. OpenPair
  // passes a null callback, and the counter still moves below, so null does not displace the
  // callback given earlier.
  ASSERT_NO_FATAL_FAILURE(OpenPair(owner, joiner));
  ASSERT_EQ(0, joiner.writePacket(Packet(1, "one")));
  CBPacket packet;
  ASSERT_EQ(0, ReadWithin(owner, &packet));
  EXPECT_EQ(1, counted.load());
  EXPECT_EQ(0, owner.closeBridge());
  EXPECT_EQ(0, joiner.closeBridge());
}

TEST_F(CommBridgeTest, PairConnectsInEitherOrderAndExchangesBothWays) {
  for (bool ownerFirst : {true, false}) {
    SCOPED_TRACE(ownerFirst ? "owner first" : "joiner first");
    CommBridge owner;
    CommBridge joiner;
    ASSERT_NO_FATAL_FAILURE(OpenPair(owner, joiner, ownerFirst));
    // The base path carries no suffix; "_IN" and "_OUT" are added for the two FIFOs.
    EXPECT_EQ("/tmp/" + name_, owner.pipeBasePath());

    CBPacket packet;
    // Nothing has arrived yet: the result is 1, and the packet is reset to id and reserved 0xffff,
    // length 0 and empty text, so a caller cannot mistake old contents for a new packet.
    EXPECT_EQ(1, owner.readPacket(packet));
    EXPECT_EQ(0xffff, packet.packetId);
    EXPECT_EQ(0xffff, packet.reserved);
    EXPECT_EQ(0, packet.dataLength);
    EXPECT_EQ("", packet.data);

    // Opening a bridge that is already open gives 5 and must leave the running channel as it was;
    // the exchange that follows uses it.
    EXPECT_EQ(5, owner.initCommBridge(1, name_, true, 1000, nullptr, nullptr));
    EXPECT_TRUE(owner.isOpen());

    CBPacket toJoiner = Packet(10, "<msg>to the child</msg>");
    toJoiner.reserved = 0x1234;  // passed through untouched
    ASSERT_EQ(0, owner.writePacket(toJoiner));
    // Two packets in one direction, read further down in the order in which they were written.
    ASSERT_EQ(0, joiner.writePacket(Packet(6, "state record")));
    ASSERT_EQ(0, joiner.writePacket(Packet(2, "page message")));

    ASSERT_EQ(0, ReadWithin(joiner, &packet));
    EXPECT_EQ(10, packet.packetId);
    EXPECT_EQ(0x1234, packet.reserved);
    EXPECT_EQ("<msg>to the child</msg>", packet.data);
    // The text has 23 characters (5 + 12 + 6), and the zero byte makes 24.
    EXPECT_EQ(24, packet.dataLength);
    ASSERT_EQ(0, ReadWithin(owner, &packet));
    EXPECT_EQ(6, packet.packetId);
    EXPECT_EQ("state record", packet.data);
    ASSERT_EQ(0, ReadWithin(owner, &packet));
    EXPECT_EQ(2, packet.packetId);
    EXPECT_EQ("page message", packet.data);

    // Private folder and FIFOs as the owning side made them.
    const struct stat folder = LStat("/tmp/" + folder_);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(0700u, folder.st_mode & 07777);
    for (const char* suffix : {"_IN", "_OUT"}) {
      const struct stat fifo = LStat(Path(suffix));
      EXPECT_TRUE(S_ISFIFO(fifo.st_mode)) << suffix;
      EXPECT_EQ(0600u, fifo.st_mode & 07777) << suffix;
      EXPECT_EQ(folder.st_uid, fifo.st_uid) << suffix;
    }

    // Only the owning side removes the channel.
    EXPECT_EQ(0, joiner.closeBridge());
    ExpectErrorPacket(owner, kPeerGone);
    EXPECT_TRUE(velmora_test::Exists(Path("_IN")));
    EXPECT_TRUE(velmora_test::Exists(Path("_OUT")));
    EXPECT_EQ(0, owner.closeBridge());
    EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));
  }
}

TEST_F(CommBridgeTest, OwnerReusesItsLeftoverFolderAndBridgesReopen) {
  // What a crashed owner leaves: its folder and FIFOs.
  ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_));
  // Made by hand with the mode the bridge itself uses. With other permissions the opening would be
  // refused, as the unsafe pipe test shows.
  ASSERT_EQ(0, mkfifo(Path("_IN").c_str(), 0600));
  ASSERT_EQ(0, mkfifo(Path("_OUT").c_str(), 0600));
  CommBridge owner;
  CommBridge joiner;
  // Round 0 works on the leftovers. The owner's close then removes the folder, so round 1 starts
  // from a new one, with the same two bridge objects opened a second time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(OpenPair(owner, joiner));
    ASSERT_EQ(0, owner.writePacket(Packet(1, "round")));
    CBPacket packet;
    ASSERT_EQ(0, ReadWithin(joiner, &packet));
    EXPECT_EQ("round", packet.data);
    // Here the owner closes first, in the reverse order of the pair test. The joiner's close must
    // still give 0 although the files are already gone.
    EXPECT_EQ(0, owner.closeBridge());
    EXPECT_EQ(0, joiner.closeBridge());
    EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));
  }
}

TEST_F(CommBridgeTest, PayloadLimitIsInclusiveOfTheZeroByte) {
  CommBridge owner;
  CommBridge joiner;
  ASSERT_NO_FATAL_FAILURE(OpenPair(owner, joiner));
  velmora_test::LogCapture log;
  // With the zero byte this makes 409600 bytes, the largest payload. Adding "X" gives 409601, the
  // size named in the log message, and result 2. A refused size leaves the channel open, so the
  // packets after it still go through.
  const std::string largest(409599, 'L');
  EXPECT_EQ(0, owner.writePacket(Packet(1, largest)));
  EXPECT_EQ(2, owner.writePacket(Packet(2, largest + "X")));
  EXPECT_TRUE(log.logged(40, "Data size 409601 is larger than max buffer size, aborting write."));
  EXPECT_EQ(2, owner.writePacket(Packet(2, std::string(409600, 'T'))));
  EXPECT_TRUE(owner.isOpen());
  // The explicit length 5 keeps the zero byte inside the string. The receiver gets "ab" with
  // length 3: the text ends at its first zero byte, so this channel does not carry binary data
  // whole.
  EXPECT_EQ(0, owner.writePacket(Packet(3, std::string("ab\0cd", 5))));
  EXPECT_EQ(0, owner.writePacket(Packet(4, "")));

  struct Expected {
    int32_t id;
    std::string data;
  };
  // Packet 2 is absent: both refused writes must leave nothing in the stream, not even a header,
  // or packet 3 could not be read correctly.
  const Expected expected[] = {{1, largest}, {3, "ab"}, {4, ""}};
  for (const Expected& e : expected) {
    CBPacket packet;
    ASSERT_EQ(0, ReadWithin(joiner, &packet));
    EXPECT_EQ(e.id, packet.packetId);
    // Sizes are compared first, and the texts inside EXPECT_TRUE, so a mismatch does not print
    // hundreds of kilobytes.
    EXPECT_EQ(e.data.size(), packet.data.size());
    EXPECT_TRUE(e.data == packet.data);
    EXPECT_EQ(static_cast<int32_t>(e.data.size() + 1), packet.dataLength);
  }
  CBPacket none;
  EXPECT_EQ(1, joiner.readPacket(none));
  EXPECT_EQ(0, owner.closeBridge());
  EXPECT_EQ(0, joiner.closeBridge());
}

TEST_F(CommBridgeTest, PeerClosingAfterOnePacketGivesThePacketThenTheErrorPacket) {
  CommBridge owner;
  CommBridge joiner;
  ASSERT_NO_FATAL_FAILURE(OpenPair(owner, joiner));
  velmora_test::LogCapture log;
  ASSERT_EQ(0, joiner.writePacket(Packet(8, "last words")));
  // The packet may still be in the pipe when the writer closes. Bytes already written to a pipe
  // stay readable, so the owner has to deliver them before it reports the end.
  ASSERT_EQ(0, joiner.closeBridge());

  CBPacket packet;
  ASSERT_EQ(0, ReadWithin(owner, &packet));
  EXPECT_EQ(8, packet.packetId);
  EXPECT_EQ("last words", packet.data);
  ExpectErrorPacket(owner, kPeerGone);
  // The bridge has stopped by itself at this point, but closeBridge is still due and gives 0,
  // unlike the -3 of a bridge that was not opened.
  EXPECT_FALSE(owner.isOpen());
  EXPECT_EQ(-4, owner.writePacket(Packet(1, "x")));
  bool loggedGone = false;
  for (const std::string& message : log.messages(30))
    loggedGone =
        loggedGone || message.find("is closed on other end or is invalid") != std::string::npos;
  EXPECT_TRUE(loggedGone);
  EXPECT_EQ(0, owner.closeBridge());
}

TEST_F(CommBridgeTest, WaitingForThePeerTakesHalfSecondAttempts) {
  struct Case {
    bool waitForPeer;
    uint32_t timeoutMs;
    size_t attempts;
  };
  // 499 ms gives no attempt at all; without waiting there is exactly one, and its pause.
  const Case cases[] = {{true, 499, 0}, {false, 60000, 1}, {true, 1000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    velmora_test::LogCapture log;
    // Repeated for each case, since the failed opening before it has removed the folder.
    ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_));
    CommBridge owner;
    const auto start = Clock::now();
    // Result 4 stands for a peer that did not come. In the time check that follows, the cast to a
    // signed type matters: for zero attempts the bound is -50, which would wrap to a huge value in
    // size_t.
    EXPECT_EQ(4, owner.initCommBridge(1, name_, c.waitForPeer, c.timeoutMs, nullptr, nullptr));
    // Each attempt pauses half a second: the least the call can take.
    EXPECT_GE(ElapsedMs(start), static_cast<int64_t>(c.attempts) * 500 - 50);
    size_t attempts = 0;
    // Counts the messages that begin with this text. The attempt number follows it, so the whole
    // line differs from one attempt to the next.
    for (const std::string& message : log.messages(10))
      attempts += message.rfind("Opening write pipe, attempt ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(c.attempts, attempts);
    EXPECT_TRUE(log.logged(50, "Opening write pipe failed. Errno couldn't be determined."));
    EXPECT_FALSE(owner.isOpen());
    // The owning side leaves nothing behind after a failed opening.
    EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));
  }
}

TEST_F(CommBridgeTest, RefusesAnUnsafeExistingFolder) {
  const auto intruder = TestUser("velmora-intruder");
  const std::string path = "/tmp/" + folder_;
  const std::string real = path + "-real";
  // TearDown removes folder_ by itself but not this sibling, which holds the target of the link
  // case.
  extraPaths_.push_back(real);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"mode 0755",
       [&] {
         // mkdir filters the mode through the umask, so the exact bits are set with chmod
         // afterwards. The three mode cases cover access for group and others together, for the
         // group alone and for others alone.
         mkdir(path.c_str(), 0700);
         chmod(path.c_str(), 0755);
       }},
      {"mode 0710",
       [&] {
         mkdir(path.c_str(), 0700);
         chmod(path.c_str(), 0710);
       }},
      {"mode 0701",
       [&] {
         mkdir(path.c_str(), 0700);
         chmod(path.c_str(), 0701);
       }},
      {"another user's",
       [&] {
         mkdir(path.c_str(), 0700);
         if (intruder) {
           ASSERT_EQ(0, chown(path.c_str(), intruder->uid, intruder->gid));
         }
       }},
      {"a link to a good folder",
       [&] {
         // The target alone would pass the check, so the refusal in this case has to come from the
         // link.
         mkdir(real.c_str(), 0700);
         ASSERT_EQ(0, symlink(real.c_str(), path.c_str()));
       }},
      {"a regular file", [&] { velmora_test::WriteFile(path, "x", 0600); }},
      {"a FIFO", [&] { mkfifo(path.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a folder away needs root and the test account. Without them this case would build an
    // acceptable folder, so it is left out.
    if (std::string(c.what) == "another user's" && !intruder) continue;
    velmora_test::RemoveTree(path);
    velmora_test::RemoveTree(real);
    ASSERT_NO_FATAL_FAILURE(c.make());
    // Inode, mode and owner are compared afterwards: a refusal must not repair, replace or delete
    // what it found.
    const struct stat before = LStat(path);
    velmora_test::LogCapture log;
    // Both the owning and the joining context have to refuse, and prepareChannelFolder below them.
    for (int32_t context : {1, 3}) {
      CommBridge bridge;
      EXPECT_EQ(-4, bridge.initCommBridge(context, name_, false, 1000, nullptr, nullptr))
          << context;
    }
    EXPECT_EQ(-4, CommBridge::prepareChannelFolder(name_));
    EXPECT_TRUE(log.logged(40, "Pipe folder failed the safety check."));
    const struct stat after = LStat(path);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    // In the link case, a bridge that followed the link would have made its FIFOs in the target
    // folder.
    EXPECT_FALSE(velmora_test::Exists(real + "/chan_IN"));
  }
  velmora_test::RemoveTree(path);

  // The joining side never makes the folder.
  CommBridge joiner;
  velmora_test::LogCapture log;
  // A missing folder gives -6, apart from the -4 of one that fails the check, so a caller can tell
  // "not there yet" from "refused".
  EXPECT_EQ(-6, joiner.initCommBridge(3, name_, false, 1000, nullptr, nullptr));
  EXPECT_TRUE(log.logged(40, "Pipe folder does not exist."));
  EXPECT_FALSE(velmora_test::Exists(path));
}

TEST_F(CommBridgeTest, RefusesAnUnsafeExistingPipe) {
  const auto intruder = TestUser("velmora-intruder");
  struct Case {
    const char* what;
    const char* suffix;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"link to a good FIFO", "_OUT",
       [&](const std::string& at) {
         // The link points to a FIFO that would itself be accepted, so following links would let
         // this case through.
         ASSERT_EQ(0, mkfifo(Path("_other").c_str(), 0600));
         ASSERT_EQ(0, symlink(Path("_other").c_str(), at.c_str()));
       }},
      {"regular file", "_OUT",
       [](const std::string& at) { velmora_test::WriteFile(at, "", 0600); }},
      {"FIFO 0660", "_OUT",
       [](const std::string& at) {
         // As with the folders, the umask could remove the very bits under test from mkfifo's
         // mode; chmod sets them exactly. This case opens the FIFO to the group, the next one to
         // others.
         mkfifo(at.c_str(), 0600);
         chmod(at.c_str(), 0660);
       }},
      {"FIFO 0606", "_IN",
       [](const std::string& at) {
         mkfifo(at.c_str(), 0600);
         chmod(at.c_str(), 0606);
       }},
      {"FIFO with two links", "_OUT",
       [&](const std::string& at) {
         ASSERT_EQ(0, mkfifo(at.c_str(), 0600));
         // A second hard link raises the link count to 2. The FIFO could then be reached under
         // another name, although its owner and mode are in order.
         ASSERT_EQ(0, link(at.c_str(), Path("_other").c_str()));
       }},
      {"folder", "_IN", [](const std::string& at) { mkdir(at.c_str(), 0700); }},
      {"another user's FIFO", "_IN",
       [&](const std::string& at) {
         ASSERT_EQ(0, mkfifo(at.c_str(), 0600));
         if (intruder) {
           ASSERT_EQ(0, chown(at.c_str(), intruder->uid, intruder->gid));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's FIFO" && !intruder) continue;
    velmora_test::RemoveTree("/tmp/" + folder_);
    // The folder is made anew and passes its own check, so the refusal that follows comes from the
    // object planted inside it.
    ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_));
    const std::string at = Path(c.suffix);
    ASSERT_NO_FATAL_FAILURE(c.make(at));
    const struct stat before = LStat(at);
    for (int32_t context : {1, 3}) {
      CommBridge bridge;
      EXPECT_EQ(-4, bridge.initCommBridge(context, name_, false, 1000, nullptr, nullptr))
          << context;
      EXPECT_FALSE(bridge.isOpen());
      // Checked after each context, so the entry has to survive both refusals with the same inode,
      // mode and link count.
      const struct stat after = LStat(at);
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(before.st_mode, after.st_mode);
      EXPECT_EQ(before.st_nlink, after.st_nlink);
    }
  }
}

TEST_F(CommBridgeTest, RootJoinsTheConsoleUsersChannelButNoOtherUsers) {
  const auto user = TestUser(velmora_test::ConsoleUserName());
  const auto intruder = TestUser("velmora-intruder");
  if (!user || !intruder) GTEST_SKIP() << "needs root and the test accounts";

  // The user's process owns the channel; the root process joins it and makes the FIFOs, which
  // still belong to the user.
  CommBridge owner;
  CommBridge joiner;
  RunAsUser(*user, [&] { ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_)); });
  ASSERT_EQ(user->uid, LStat("/tmp/" + folder_).st_uid);
  // The root side runs in a thread because it waits for the owner. Its -100 stands until the call
  // has returned.
  std::atomic<int32_t> joined{-100};
  std::thread rootSide(
      [&] { joined = joiner.initCommBridge(3, name_, true, 10000, nullptr, nullptr); });
  EXPECT_TRUE(FifosMade());
  // The wait before this line makes sure that the FIFOs exist, made by the root side, before the
  // owner starts. The owner would otherwise create them itself and their ownership would prove
  // nothing.
  int32_t opened = -100;
  RunAsUser(*user, [&] { opened = owner.initCommBridge(1, name_, true, 10000, nullptr, nullptr); });
  rootSide.join();
  ASSERT_EQ(0, joined.load());
  ASSERT_EQ(0, opened);
  for (const char* suffix : {"_IN", "_OUT"}) {
    const struct stat fifo = LStat(Path(suffix));
    EXPECT_EQ(user->uid, fifo.st_uid) << suffix;
    EXPECT_EQ(0600u, fifo.st_mode & 07777) << suffix;
  }
  ASSERT_EQ(0, joiner.writePacket(Packet(6, "from root")));
  CBPacket packet;
  ASSERT_EQ(0, ReadWithin(owner, &packet));
  EXPECT_EQ("from root", packet.data);
  EXPECT_EQ(0, joiner.closeBridge());
  // Closed under the user's account, the one that owns the folder and made it. The joiner has
  // closed before without removing anything.
  RunAsUser(*user, [&] { EXPECT_EQ(0, owner.closeBridge()); });
  EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));

  // Pinned to another user, the joining side refuses the console user's folder.
  RunAsUser(*user, [&] { ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_)); });
  CommBridge pinned;
  // Narrows the joining side to folders of uid 0. An unpinned bridge has just joined a folder of
  // this same user, so the refusal comes from the pin.
  pinned.setExpectedFolderOwner(0);
  EXPECT_EQ(-4, pinned.initCommBridge(3, name_, false, 1000, nullptr, nullptr));
  // The owning side, as root, refuses it too: it is not its own.
  CommBridge rootOwner;
  EXPECT_EQ(-4, rootOwner.initCommBridge(1, name_, false, 1000, nullptr, nullptr));
  // The refused folder stays where it is, so the name has to be freed before the intruder can make
  // a folder under it.
  velmora_test::RemoveTree("/tmp/" + folder_);

  // Another user's folder is refused by root on either side.
  RunAsUser(*intruder, [&] { ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_)); });
  for (int32_t context : {1, 3}) {
    CommBridge bridge;
    EXPECT_EQ(-4, bridge.initCommBridge(context, name_, false, 1000, nullptr, nullptr)) << context;
  }
  // A refusal comes before any FIFO is made in the other user's folder.
  EXPECT_FALSE(velmora_test::Exists(Path("_IN")));
}

TEST_F(CommBridgeTest, MalformedStreamClosesTheChannelLikeAVanishedPeer) {
  struct Case {
    const char* what;
    bool validFirst;
    std::function<void(RawPeer&)> send;
  };
  // A valid length is 1 to 409600, zero byte included, so 0 and 409601 are the nearest wrong
  // values. 0x80000010 is negative when read as a signed 32-bit number and must not slip through
  // as small. The remaining cases cut the stream off or put the bad header after good data.
  const std::vector<Case> cases = {
      {"length 0", false, [](RawPeer& peer) { ASSERT_TRUE(peer.WriteHeader(1, 0)); }},
      {"length 409601", false, [](RawPeer& peer) { ASSERT_TRUE(peer.WriteHeader(1, 409601)); }},
      {"length above 2^31", false,
       [](RawPeer& peer) { ASSERT_TRUE(peer.WriteHeader(1, 0x80000010u)); }},
      {"stream ends inside a header", false,
       [](RawPeer& peer) {
         // Five of the twelve header bytes. The close that follows is what makes the stream
         // incomplete; with the end still open, the reader could go on waiting for the rest.
         ASSERT_TRUE(peer.Write("\x01\x00\x00\x00\xff", 5));
         close(peer.writeFd);
         peer.writeFd = -1;
       }},
      {"stream ends inside a payload", true,
       [](RawPeer& peer) {
         // Announces 100 bytes and delivers 7, so the reader holds a valid header and part of a
         // payload when the stream ends. No packet may come of it.
         ASSERT_TRUE(peer.WriteHeader(2, 100));
         ASSERT_TRUE(peer.Write("partial", 7));
         close(peer.writeFd);
         peer.writeFd = -1;
       }},
      {"valid packet, then length 0", true,
       [](RawPeer& peer) { ASSERT_TRUE(peer.WriteHeader(2, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommBridge bridge;
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(OpenWithRawPeer(bridge, &peer));
    if (c.validFirst) {
      // The length 3 covers "ok" and the zero byte that ends the literal. The packet is read
      // before the bad data goes out, so the error packet is the next one in the queue.
      ASSERT_TRUE(peer.WriteHeader(3, 3));
      ASSERT_TRUE(peer.Write("ok", 3));
      CBPacket packet;
      ASSERT_EQ(0, ReadWithin(bridge, &packet));
      EXPECT_EQ(3, packet.packetId);
      EXPECT_EQ("ok", packet.data);
    }
    ASSERT_NO_FATAL_FAILURE(c.send(peer));
    // The three bad-length cases leave the peer connected, and the bridge still reports it as
    // gone: after a wrong length there is no telling where the next header starts.
    ExpectErrorPacket(bridge, kPeerGone);
    EXPECT_EQ(0, bridge.closeBridge());
  }
}

TEST_F(CommBridgeTest, WriteStallKeepsTheChannelForAHeaderAndClosesItInsideAPayload) {
  CommBridge bridge;
  // Set before the first opening and still in force after the second, as both blocks use this
  // bridge. It bounds how long a write waits for room.
  bridge.setWriteTimeoutMs(300);
  {
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(OpenWithRawPeer(bridge, &peer));
    // The pipe's capacity decides the sizes below. Twelve header bytes, capacity - 13 characters
    // and the zero byte add up to the capacity: with 65536 bytes the text has 65523 characters.
    const int pipeSize = fcntl(peer.readFd, F_GETPIPE_SZ);
    ASSERT_GT(pipeSize, 12);
    // Header and payload fill the pipe exactly; the next header finds no room.
    ASSERT_EQ(0,
              bridge.writePacket(Packet(1, std::string(static_cast<size_t>(pipeSize) - 13, 'f'))));
    velmora_test::LogCapture log;
    const auto start = Clock::now();
    // Result 3: no byte of the header went out, so the stream is still at a packet boundary and
    // the channel can stay open. The caller may try again once the peer has read.
    EXPECT_EQ(3, bridge.writePacket(Packet(2, "no room")));
    EXPECT_GE(ElapsedMs(start), 250);
    EXPECT_TRUE(log.logged(40, "Writing info packet to pipe failed with error code 3"));
    EXPECT_TRUE(bridge.isOpen());
    CBPacket none;
    EXPECT_EQ(1, bridge.readPacket(none));

    // Exactly the first packet and no stray bytes of the second. The emptied pipe then takes
    // packet 3.
    EXPECT_EQ(static_cast<size_t>(pipeSize), peer.Drain().size());
    ASSERT_EQ(0, bridge.writePacket(Packet(3, "after")));
    const std::string next = peer.Drain();
    // Twelve header bytes, "after" and its zero byte. The id is the first word and the payload
    // starts at offset 12.
    ASSERT_EQ(18u, next.size());
    int32_t id;
    std::memcpy(&id, next.data(), 4);
    EXPECT_EQ(3, id);
    EXPECT_EQ(std::string("after\0", 6), next.substr(12));
    EXPECT_EQ(0, bridge.closeBridge());
  }
  {
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(OpenWithRawPeer(bridge, &peer));
    velmora_test::LogCapture log;
    // The header fits, but nobody reads and the payload does not fit a pipe of the usual 64 KiB.
    // Part of it is already in the stream, so a later packet would be taken for its rest; the
    // bridge has to close and give -1.
    EXPECT_EQ(-1, bridge.writePacket(Packet(4, std::string(409599, 'p'))));
    EXPECT_TRUE(log.logged(40, "Writing data packet to pipe failed with error code 3"));
    EXPECT_FALSE(bridge.isOpen());
    ExpectErrorPacket(bridge, kWriteError);
    EXPECT_EQ(0, bridge.closeBridge());
  }
}

TEST_F(CommBridgeTest, WritingToAVanishedReaderFailsWithoutSigpipe) {
  // With the default disposition a SIGPIPE would end this test binary.
  struct sigaction byDefault;
  std::memset(&byDefault, 0, sizeof byDefault);
  byDefault.sa_handler = SIG_DFL;
  struct sigaction previous;
  // Saves the earlier disposition, which is put back at the end of the test because it applies to
  // the whole process.
  sigaction(SIGPIPE, &byDefault, &previous);

  CommBridge bridge;
  RawPeer peer;
  ASSERT_NO_FATAL_FAILURE(OpenWithRawPeer(bridge, &peer));
  // With the only read end closed, the next write to the pipe fails with EPIPE. The field is reset
  // so that the destructor does not close the number again.
  close(peer.readFd);
  peer.readFd = -1;
  velmora_test::LogCapture log;
  EXPECT_EQ(-1, bridge.writePacket(Packet(1, "nobody reads")));
  EXPECT_TRUE(log.contains(", errno: " + std::to_string(EPIPE)));
  ExpectErrorPacket(bridge, kWriteError);
  EXPECT_EQ(0, bridge.closeBridge());
  sigset_t pending;
  sigpending(&pending);
  // A signal that was merely blocked during the write would still be pending and strike later.
  // This shows that none is left over.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(CommBridgeTest, CloseBridgeReturnsPromptlyWithASilentConnectedPeer) {
  for (bool afterAPacket : {false, true}) {
    SCOPED_TRACE(afterAPacket ? "after a packet" : "before any packet");
    CommBridge bridge;
    RawPeer peer;
    ASSERT_NO_FATAL_FAILURE(OpenWithRawPeer(bridge, &peer));
    if (afterAPacket) {
      // One character and the zero byte. The second round shows that a reader that has already
      // delivered a packet can be stopped just as well as one that has read nothing.
      ASSERT_TRUE(peer.WriteHeader(1, 2));
      ASSERT_TRUE(peer.Write("a", 2));
      CBPacket packet;
      ASSERT_EQ(0, ReadWithin(bridge, &packet));
    }
    // The reader waits on the silent pipe.
    EXPECT_TRUE(velmora_test::WaitUntil(
        [&] { return bridge.readerWait() == CommBridge::ReaderWait::kData; }, 5000, 2));
    velmora_test::LogCapture log;
    const auto start = Clock::now();
    // The peer still holds its write end, so the reader gets neither data nor an end of stream.
    // The bridge must end that wait itself.
    EXPECT_EQ(0, bridge.closeBridge());
    EXPECT_LT(ElapsedMs(start), 2000);
    EXPECT_TRUE(log.logged(10, "Inside closeBridge"));
    EXPECT_TRUE(log.logged(10, "All pipes closed properly"));
    EXPECT_TRUE(log.contains("Closing outPipe "));
    EXPECT_TRUE(log.contains("Closing inPipe "));
    EXPECT_FALSE(bridge.isOpen());
    EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));
  }
}

TEST_F(CommBridgeTest, PeerThatNeverOpensItsWriteEndIsGivenUpAfterAboutFiveSeconds) {
  CommBridge bridge;
  RawPeer peer;
  // The peer opens its read end and no write end, so the bridge's opening succeeds while nothing
  // can arrive. Reads then come back empty at once, which the reader must bear for a while because
  // the peer may still be on its way.
  ASSERT_NO_FATAL_FAILURE(OpenWithRawPeer(bridge, &peer, false));
  const auto start = Clock::now();
  CBPacket packet;
  // The reader gives up after 1,000 empty reads 5 ms apart: at least 5 s, and more on a loaded
  // machine, which stretches every pause; the wait only catches a reader that never gives up.
  ASSERT_EQ(0, ReadWithin(bridge, &packet, 120000));
  EXPECT_GE(ElapsedMs(start), 3000);
  EXPECT_EQ(quenta::CB_PktID_Error, packet.packetId);
  EXPECT_EQ(kPeerGone, packet.data);
  EXPECT_EQ(-4, bridge.readPacket(packet));
  EXPECT_EQ(0, bridge.closeBridge());
}

TEST_F(CommBridgeTest, FullQueueHoldsThePeerBackWithoutLosingPackets) {
  struct Case {
    const char* what;
    size_t maxPackets;
    size_t maxBytes;
    int count;
    size_t size;
    size_t held;  // packets queued when the reader stops
  };
  // The packet case holds 8 packets of about 8 KiB, far below its 16 MiB. In the byte case one
  // packet of 409599 characters already exceeds the limit of 100000 and is queued all the same;
  // the reader stops after it. A packet larger than the byte limit thus still gets through an
  // empty queue.
  const Case cases[] = {{"packet limit", 8, 16u << 20, 40, 8192, 8},
                        {"byte limit", 1000, 100000, 4, 409599, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommBridge owner;
    CommBridge joiner;
    // Set before the opening, so that the limits hold from the first packet the reader takes.
    owner.setQueueLimits(c.maxPackets, c.maxBytes);
    ASSERT_NO_FATAL_FAILURE(OpenPair(owner, joiner));
    // The index comes first and also picks the filling letter, so each packet can be checked
    // against its place. Index 1 gives "1:" followed by b's up to the full size.
    auto text = [&](int i) {
      std::string data = std::to_string(i) + ":";
      data.resize(c.size, static_cast<char>('a' + i % 26));
      return data;
    };
    std::atomic<bool> done{false};
    // Filled by the writer thread without a lock, so it must not be read before the join.
    std::vector<int32_t> results;
    std::thread writer([&] {
      for (int i = 0; i < c.count; ++i)
        results.push_back(joiner.writePacket(Packet(10 + i, text(i))));
      done = true;
    });
    // The reader stops at the full queue and the writer waits on the full pipe: neither goes
    // on until a packet is taken.
    EXPECT_TRUE(velmora_test::WaitUntil(
        [&] {
          return owner.readerWait() == CommBridge::ReaderWait::kQueueRoom &&
                 joiner.writerWaitsForRoom();
        },
        5000, 2));
    EXPECT_EQ(c.held, owner.queuedPacketCount());
    // In the packet case 32 packets remain, each 8205 bytes with header and zero byte. They do not
    // fit a pipe of the usual 64 KiB, so the writer cannot have finished.
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(owner.isOpen());
    EXPECT_TRUE(joiner.isOpen());

    // Taking packets makes room in the queue, the reader empties the pipe and the writer goes on.
    // It has to be joined after this loop, since it could not finish before it.
    for (int i = 0; i < c.count; ++i) {
      CBPacket packet;
      ASSERT_EQ(0, ReadWithin(owner, &packet)) << i;
      EXPECT_EQ(10 + i, packet.packetId);
      EXPECT_TRUE(packet.data == text(i)) << i;
    }
    writer.join();
    // Each held-back write ends with 0: waiting for room is no error as long as the peer reads on
    // in time.
    EXPECT_EQ(std::vector<int32_t>(static_cast<size_t>(c.count), 0), results);
    EXPECT_EQ(0, owner.closeBridge());
    EXPECT_EQ(0, joiner.closeBridge());
  }
}

TEST_F(CommBridgeTest, CallbackRunsAfterEveryQueuedPacket) {
  std::atomic<int> counted{0};
  CommBridge owner;
  CommBridge joiner;
  ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_));
  std::atomic<int32_t> opened{-100};
  std::thread opener(
      [&] { opened = owner.initCommBridge(1, name_, true, 10000, &CountPacket, &counted); });
  // No wait for the FIFOs is needed here. The folder is prepared before the thread starts, and
  // both sides wait for their peer, so either may come first.
  ASSERT_EQ(0, joiner.initCommBridge(3, name_, true, 10000, nullptr, nullptr));
  opener.join();
  ASSERT_EQ(0, opened.load());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, joiner.writePacket(Packet(i + 1, "n")));
  const auto start = Clock::now();
  while (counted.load() < 3 && ElapsedMs(start) < 5000) SleepMs(2);
  EXPECT_EQ(3, counted.load());
  // Nothing has been read, so the three packets are still in the queue: the callback announces a
  // packet and does not take it.
  EXPECT_EQ(3u, owner.queuedPacketCount());
  ASSERT_EQ(0, joiner.closeBridge());
  while (counted.load() < 4 && ElapsedMs(start) < 10000) SleepMs(2);
  EXPECT_EQ(4, counted.load());  // the error packet too
  EXPECT_EQ(0, owner.closeBridge());
}

TEST_F(CommBridgeTest, PacketTypeFiltersGuardEachDirection) {
  CommBridge owner;
  CommBridge joiner;
  // The filters are set before the opening. Type 1 passes both, type 2 is stopped by the sender,
  // and type 3 passes the sender but not the receiver.
  owner.setAcceptedIncomingTypes({1, 2});
  joiner.setAllowedOutgoingTypes({1, 3});
  ASSERT_NO_FATAL_FAILURE(OpenPair(owner, joiner));
  velmora_test::LogCapture log;
  ASSERT_EQ(0, joiner.writePacket(Packet(1, "allowed")));
  // Refused before anything is written, with -7, the code for bad arguments. The channel stays
  // open, and the next write uses it.
  EXPECT_EQ(-7, joiner.writePacket(Packet(2, "not sent by this side")));
  EXPECT_TRUE(log.logged(40, "Packet type 2 may not be sent on this pipe."));
  EXPECT_TRUE(joiner.isOpen());
  // The other side closes on the header: the payload may already meet a closed pipe.
  const int32_t refused = joiner.writePacket(Packet(3, "not accepted by the other"));
  EXPECT_TRUE(refused == 0 || refused == -1) << refused;

  CBPacket packet;
  ASSERT_EQ(0, ReadWithin(owner, &packet));
  EXPECT_EQ(1, packet.packetId);
  // An unaccepted type ends the channel with the read error text, unlike a wrong length, which is
  // reported as a vanished peer.
  ExpectErrorPacket(owner, kReadError);
  EXPECT_TRUE(log.logged(40, "Packet type 3 is not accepted on this pipe."));
  EXPECT_EQ(0, owner.closeBridge());
  EXPECT_EQ(0, joiner.closeBridge());
}

TEST_F(CommBridgeTest, LogsNeverCarryPayloads) {
  velmora_test::LogCapture log;
  const std::string secret = "proxy-password-8c1f";
  {
    CommBridge owner;
    CommBridge joiner;
    ASSERT_NO_FATAL_FAILURE(OpenPair(owner, joiner));
    ASSERT_EQ(0, owner.writePacket(Packet(7, secret)));
    ASSERT_EQ(0, joiner.writePacket(Packet(7, secret)));
    // The oversized packet takes the path that logs a refusal, where a payload could also slip
    // into the message. The text stands at its start, so even a shortened dump would show it.
    EXPECT_EQ(2, owner.writePacket(Packet(7, secret + std::string(409600, 's'))));
    CBPacket packet;
    ASSERT_EQ(0, ReadWithin(owner, &packet));
    ASSERT_EQ(0, ReadWithin(joiner, &packet));
    EXPECT_EQ(0, joiner.closeBridge());
    ExpectErrorPacket(owner, kPeerGone);
    EXPECT_EQ(0, owner.closeBridge());
  }
  // Searched after both bridges are gone, so the messages of opening, transfer, error and closing
  // are covered.
  EXPECT_FALSE(log.contains(secret));
  const std::vector<velmora_test::LogLine> lines = log.lines();
  // An empty log would pass the search above and the loop below without proving anything.
  ASSERT_FALSE(lines.empty());
  for (const velmora_test::LogLine& line : lines) {
    EXPECT_EQ("QuentaUtils", line.module) << line.message;
    EXPECT_EQ("CommBridge", line.tag) << line.message;
  }
  EXPECT_TRUE(log.logged(10, "Inside initCommBridge, creating pipe " + name_));
}

TEST_F(CommBridgeTest, PlainNameKeepsItsOwnFifosInTmp) {
  const std::string plain = UniqueName("vcb-plain-");
  extraPaths_.push_back("/tmp/" + plain + "_IN");
  extraPaths_.push_back("/tmp/" + plain + "_OUT");
  // With a plain name the FIFOs outlive the owner's close, so the second round opens the existing
  // ones. The contexts are 2 for the owning and 4 for the joining side, where the other tests use
  // 1 and 3.
  for (int round = 0; round < 2; ++round) {
    CommBridge owner;
    CommBridge joiner;
    std::atomic<int32_t> opened{-100};
    std::thread opener(
        [&] { opened = owner.initCommBridge(2, plain, true, 10000, nullptr, nullptr); });
    ASSERT_EQ(0, joiner.initCommBridge(4, plain, true, 10000, nullptr, nullptr));
    opener.join();
    ASSERT_EQ(0, opened.load());
    ASSERT_EQ(0, joiner.writePacket(Packet(1, "plain")));
    CBPacket packet;
    ASSERT_EQ(0, ReadWithin(owner, &packet));
    EXPECT_EQ("plain", packet.data);
    EXPECT_EQ(0, owner.closeBridge());
    EXPECT_EQ(0, joiner.closeBridge());
    // Reused by the next round.
    const struct stat fifo = LStat("/tmp/" + plain + "_IN");
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
    EXPECT_EQ(0600u, fifo.st_mode & 07777);
    EXPECT_EQ(geteuid(), fifo.st_uid);
  }
  const auto intruder = TestUser("velmora-intruder");
  // A plain return and not a skip, because the part above has been tested without the extra
  // account.
  if (!intruder) return;
  // Giving away one of the two FIFOs is enough: "_IN" is still ours and in order, and both
  // contexts must refuse the pair.
  ASSERT_EQ(0, chown(("/tmp/" + plain + "_OUT").c_str(), intruder->uid, intruder->gid));
  for (int32_t context : {1, 3}) {
    CommBridge bridge;
    EXPECT_EQ(-4, bridge.initCommBridge(context, plain, false, 1000, nullptr, nullptr)) << context;
  }
}

}  // namespace
