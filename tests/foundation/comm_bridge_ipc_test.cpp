// CommBridge between real processes. The far end is bridge_probe, run as root, as the console
// user or as another local user; it is copied where those accounts may run it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommBridge.h"
#include "TestHelpers.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "platform/Process.h"
#include "platform/Users.h"

namespace {

using velmora_test::RunAsUser;
using velmora_test::TestUser;

using quenta::CBPacket;
using quenta::CommBridge;
using Clock = std::chrono::steady_clock;

// Compared with the whole data of the error packet, so the wording has to match the bridge's text
// exactly.
constexpr const char* kPeerGone = "Pipe is closed on other end or is invalid";
// The probe's exit status when its initCommBridge gave -4.
constexpr int kProbeRefused = 100 - 4;

using velmora_test::ElapsedMs;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sets just the id and the text. dataLength is left alone, and the echo test shows that it arrives
// as the text size plus one.
CBPacket Packet(int32_t id, const std::string& text) {
  CBPacket packet;
  packet.packetId = id;
  packet.data = text;
  return packet;
}

// The text of the probe's flood packet i.
std::string FloodText(int index, size_t size) {
  // Must give the same bytes as the probe's own generator. The text is padded or cut to exactly
  // size bytes with a letter that depends on the index: index 27 gives "packet 27 " followed by
  // b's, since 27 % 26 is 1.
  std::string text = "packet " + std::to_string(index) + " ";
  text.resize(size, static_cast<char>('a' + index % 26));
  return text;
}

// Polls until readPacket gives something other than 1, which means "nothing yet". The time is
// checked after the read, so at least one read is made, and a timeout comes back as 1.
int32_t ReadWithin(CommBridge& bridge, CBPacket* packet, int timeoutMs = 10000) {
  const auto start = Clock::now();
  while (true) {
    const int32_t result = bridge.readPacket(*packet);
    if (result != 1 || ElapsedMs(start) > timeoutMs) return result;
    SleepMs(1);
  }
}

// Looks at the path itself and does not follow a link. The structure is zeroed first, so a failed
// lstat gives mode 0, which passes for neither a FIFO nor a folder; the uid is then 0 too, which
// looks like root.
struct stat LStat(const std::string& path) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  lstat(path.c_str(), &st);
  return st;
}

// A running probe; killed and reaped when the object goes.
class Probe {
 public:
  Probe() = default;
  ~Probe() { Kill(); }
  // Not copyable, because two objects with the same pid would both kill and reap it.
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Without a user the probe runs under the account of the test. The object tracks one process: a
  // second Start while the first still runs would overwrite its pid, and the first would no longer
  // be killed.
  bool Start(const std::string& path, const std::vector<std::string>& arguments,
             const platform::UserInfo* user = nullptr) {
    platform::SpawnRequest request;
    request.path = path;
    request.arguments = arguments;
    platform::SpawnResult result;
    const bool started = user != nullptr ? platform::SpawnAsUser(request, *user, false, &result)
                                         : platform::Spawn(request, false, &result);
    pid_ = started ? result.pid : -1;
    return started;
  }

  // The exit status, or -1 when it has not ended within the time.
  int Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    platform::SpawnResult result;
    if (platform::WaitForChildFor(pid_, timeoutMs, &result) != platform::WaitOutcome::Ended)
      return -1;
    // The pid is dropped as soon as the child is reaped, since the system may give the number to
    // another process and Kill would then hit a stranger. After a timeout it is kept, so a later
    // Wait or Kill still works.
    pid_ = -1;
    return result.exitStatus;
  }

  // Polls with a zero timeout. If the probe has ended, this call reaps it and discards its exit
  // status, so a later Wait gives -1; call Wait directly where the status matters.
  bool Running() {
    if (pid_ <= 0) return false;
    platform::SpawnResult result;
    if (platform::WaitForChildFor(pid_, 0, &result) != platform::WaitOutcome::Ended) return true;
    pid_ = -1;
    return false;
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Wait(5000);
  }

 private:
  pid_t pid_ = -1;
};

class CommBridgeIpcTest : public ::testing::Test {
 protected:
  // One copy of the probe serves the whole suite. The folder is held through a static pointer so
  // that it lives until TearDownTestSuite, beyond the fixture objects made for the single tests.
  static void SetUpTestSuite() {
    probeFolder_ = new velmora_test::TempDir("bridge-probe");
    probePath_ = probeFolder_->path() + "/bridge_probe";
    ASSERT_TRUE(velmora_test::CopyFile(BRIDGE_PROBE_PATH, probePath_, 0755));
  }
  static void TearDownTestSuite() {
    delete probeFolder_;
    probeFolder_ = nullptr;
  }

  // The process id separates parallel runs and the counter separates the tests of one run. With
  // pid 4321 the first test gets the name "vcbp-4321-1/chan" and its files are
  // "/tmp/vcbp-4321-1/chan_IN" and "chan_OUT".
  void SetUp() override {
    static int counter = 0;
    folder_ = "vcbp-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    name_ = folder_ + "/chan";
  }
  void TearDown() override {
    velmora_test::RemoveTree("/tmp/" + folder_);
    for (const std::string& path : extraPaths_) velmora_test::RemoveTree(path);
  }

  std::string Path(const std::string& suffix) const { return "/tmp/" + name_ + suffix; }
  // Until both files of the channel are made.
  bool FifosMade() const {
    return velmora_test::WaitUntil(
        [&] { return velmora_test::Exists(Path("_IN")) && velmora_test::Exists(Path("_OUT")); },
        10000, 5);
  }

  bool StartProbe(Probe& probe, const std::vector<std::string>& arguments,
                  const platform::UserInfo* user = nullptr) {
    return probe.Start(probePath_, arguments, user);
  }

  static velmora_test::TempDir* probeFolder_;
  static std::string probePath_;
  std::string folder_;
  std::string name_;
  std::vector<std::string> extraPaths_;
};

velmora_test::TempDir* CommBridgeIpcTest::probeFolder_ = nullptr;
std::string CommBridgeIpcTest::probePath_;

TEST_F(CommBridgeIpcTest, ProcessesConnectInEitherOrderAndExchangeBothWays) {
  for (bool probeFirst : {true, false}) {
    SCOPED_TRACE(probeFirst ? "probe first" : "test first");
    // Needed in both rounds, because closing the owning bridge at the end of a round removes the
    // folder.
    ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_));
    CommBridge bridge;
    Probe probe;
    std::atomic<int32_t> opened{-100};
    // The side that starts first waits for its peer once it has made both files.
    if (probeFirst) {
      ASSERT_TRUE(StartProbe(probe, {"echo", "3", name_, "10000"}));
      EXPECT_TRUE(FifosMade());
      opened = bridge.initCommBridge(1, name_, true, 10000, nullptr, nullptr);
    } else {
      std::thread opener(
          [&] { opened = bridge.initCommBridge(1, name_, true, 10000, nullptr, nullptr); });
      // These two checks are EXPECT and not ASSERT because the opener thread is running: a return
      // before join would destroy a joinable thread, which ends the process.
      EXPECT_TRUE(FifosMade());
      EXPECT_TRUE(StartProbe(probe, {"echo", "3", name_, "10000"}));
      opener.join();
    }
    ASSERT_EQ(0, opened.load());

    // The middle packet is the largest allowed: 409599 characters and the zero byte make 409600.
    // One character more is refused below with 2, and the channel stays usable, as the echoes that
    // follow show.
    const std::vector<CBPacket> sent = {Packet(1, "hello"), Packet(2, std::string(409599, 'x')),
                                        Packet(3, "")};
    for (const CBPacket& packet : sent) ASSERT_EQ(0, bridge.writePacket(packet));
    EXPECT_EQ(2, bridge.writePacket(Packet(4, std::string(409600, 'y'))));
    for (const CBPacket& expected : sent) {
      CBPacket packet;
      ASSERT_EQ(0, ReadWithin(bridge, &packet));
      // The probe answers with the id raised by 100, which tells an echo from the packet sent. The
      // length counts the zero byte: 6 for "hello" and 1 for the empty text.
      EXPECT_EQ(expected.packetId + 100, packet.packetId);
      EXPECT_TRUE(expected.data == packet.data);
      EXPECT_EQ(static_cast<int32_t>(expected.data.size() + 1), packet.dataLength);
    }

    // Packet id 5 tells the probe to finish. It is not echoed, so the next thing to read here is
    // the bridge's own error packet about the closed pipe; after that, reading gives -4.
    ASSERT_EQ(0, bridge.writePacket(Packet(5, "")));
    EXPECT_EQ(0, probe.Wait(10000));
    CBPacket packet;
    ASSERT_EQ(0, ReadWithin(bridge, &packet));
    EXPECT_EQ(kPeerGone, packet.data);
    EXPECT_EQ(-4, bridge.readPacket(packet));
    EXPECT_EQ(0, bridge.closeBridge());
    EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));
  }
}

TEST_F(CommBridgeIpcTest, ConsoleUsersProcessOwnsTheChannelAndRootJoins) {
  const auto user = TestUser(velmora_test::ConsoleUserName());
  if (!user) GTEST_SKIP() << "needs root and the console test account";
  // Run under the user's account so that the folder belongs to the user. The probe then takes the
  // owning context 1, and the root test process joins with 3.
  RunAsUser(*user, [&] { ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_)); });
  Probe probe;
  ASSERT_TRUE(StartProbe(probe, {"echo", "1", name_, "10000"}, &*user));
  CommBridge bridge;
  ASSERT_EQ(0, bridge.initCommBridge(3, name_, true, 10000, nullptr, nullptr));
  for (const char* suffix : {"_IN", "_OUT"}) {
    // Both sides start without waiting for one another, so either may be the one that makes the
    // FIFOs. Owner and mode must come out the same in both cases; the mask 07777 also covers the
    // set-id and sticky bits.
    const struct stat fifo = LStat(Path(suffix));
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode)) << suffix;
    EXPECT_EQ(user->uid, fifo.st_uid) << suffix;
    EXPECT_EQ(0600u, fifo.st_mode & 07777) << suffix;
  }
  ASSERT_EQ(0, bridge.writePacket(Packet(6, "state")));
  CBPacket packet;
  ASSERT_EQ(0, ReadWithin(bridge, &packet));
  EXPECT_EQ(106, packet.packetId);
  EXPECT_EQ("state", packet.data);

  // The user's process made the channel and removes it at its close.
  ASSERT_EQ(0, bridge.writePacket(Packet(5, "")));
  EXPECT_EQ(0, probe.Wait(10000));
  EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));
  EXPECT_EQ(0, bridge.closeBridge());
}

TEST_F(CommBridgeIpcTest, KilledPeerGivesTheErrorPacketThenMinusFour) {
  ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_));
  Probe probe;
  // In this mode the probe sends packet 7 with the text "hello" once connected. Reading it first
  // proves that the channel worked before the kill.
  ASSERT_TRUE(StartProbe(probe, {"hello", "3", name_, "10000"}));
  CommBridge bridge;
  ASSERT_EQ(0, bridge.initCommBridge(1, name_, true, 10000, nullptr, nullptr));
  CBPacket packet;
  ASSERT_EQ(0, ReadWithin(bridge, &packet));
  EXPECT_EQ(7, packet.packetId);
  EXPECT_EQ("hello", packet.data);

  // Kill also reaps, so the probe's pipe ends are already closed by the system when the clock
  // starts.
  probe.Kill();
  const auto start = Clock::now();
  ASSERT_EQ(0, ReadWithin(bridge, &packet));
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_EQ(quenta::CB_PktID_Error, packet.packetId);
  EXPECT_EQ(kPeerGone, packet.data);
  EXPECT_EQ(-4, bridge.readPacket(packet));
  EXPECT_EQ(-4, bridge.writePacket(Packet(1, "too late")));
  EXPECT_EQ(0, bridge.closeBridge());
  EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));
}

TEST_F(CommBridgeIpcTest, CloseBridgeReturnsPromptlyWithASilentProcess) {
  ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_));
  Probe probe;
  ASSERT_TRUE(StartProbe(probe, {"silent", "3", name_, "10000"}));
  CommBridge bridge;
  ASSERT_EQ(0, bridge.initCommBridge(1, name_, true, 10000, nullptr, nullptr));
  // The probe has its write end open and the reader waits on it.
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] { return bridge.readerWait() == CommBridge::ReaderWait::kData; }, 10000, 2));
  // The probe must still be alive here; otherwise the reader could end because the pipe closed,
  // and the test would not show that closeBridge can stop a waiting reader.
  EXPECT_TRUE(probe.Running());
  const auto start = Clock::now();
  EXPECT_EQ(0, bridge.closeBridge());
  EXPECT_LT(ElapsedMs(start), 2000);
}

TEST_F(CommBridgeIpcTest, FloodingPeerIsHeldBackAndLosesNothing) {
  // The count has to exceed the queue limit plus what the pipe can hold. Were it smaller, the
  // probe could finish its writes and the full-queue state waited for below would not come about.
  constexpr int kCount = 3000;
  constexpr size_t kSize = 1000;
  ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_));
  Probe probe;
  ASSERT_TRUE(StartProbe(
      probe, {"flood", "3", name_, "10000", std::to_string(kCount), std::to_string(kSize)}));
  CommBridge bridge;
  ASSERT_EQ(0, bridge.initCommBridge(1, name_, true, 10000, nullptr, nullptr));

  const size_t limit = CommBridge::kDefaultMaxQueuedPackets;
  // The reader stops at the full queue: nothing more is queued until a packet is taken.
  EXPECT_TRUE(velmora_test::WaitUntil(
      [&] { return bridge.readerWait() == CommBridge::ReaderWait::kQueueRoom; }, 10000, 2));
  EXPECT_EQ(limit, bridge.queuedPacketCount());
  EXPECT_TRUE(probe.Running());  // its writes wait on the full pipe

  // Reading makes room and sets the reader and the probe going again. The index goes into the
  // expected text, so a lost, repeated or reordered packet fails at its own number.
  for (int i = 0; i < kCount; ++i) {
    CBPacket packet;
    ASSERT_EQ(0, ReadWithin(bridge, &packet)) << i;
    ASSERT_EQ(10, packet.packetId) << i;
    ASSERT_TRUE(packet.data == FloodText(i, kSize)) << i;
  }
  ASSERT_EQ(0, bridge.writePacket(Packet(5, "")));
  EXPECT_EQ(0, probe.Wait(10000));  // every one of its writes returned 0
  EXPECT_EQ(0, bridge.closeBridge());
}

TEST_F(CommBridgeIpcTest, AnotherUserCanNeitherOpenNorPlantAChannel) {
  const auto intruder = TestUser("velmora-intruder");
  if (!intruder) GTEST_SKIP() << "needs root and the intruder test account";

  // Our private folder: closed to the intruder's process.
  {
    ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_));
    Probe probe;
    // The probe runs as the other account and reports the result of its opening as its exit
    // status: 100 - 4 is 96.
    ASSERT_TRUE(StartProbe(probe, {"open", "3", name_, "1000"}, &*intruder));
    EXPECT_EQ(kProbeRefused, probe.Wait(10000));
    CommBridge bridge;
    // Result 4 means that no peer turned up within the attempts, so our own side accepts the
    // folder that was closed to the intruder. Its failed opening also removes the folder, which
    // frees the name for the next block.
    EXPECT_EQ(4, bridge.initCommBridge(1, name_, false, 1000, nullptr, nullptr));
    EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));
  }

  // The console user's folder likewise.
  if (const auto user = TestUser(velmora_test::ConsoleUserName())) {
    RunAsUser(*user, [&] { ASSERT_EQ(0, CommBridge::prepareChannelFolder(name_)); });
    Probe probe;
    ASSERT_TRUE(StartProbe(probe, {"open", "3", name_, "1000"}, &*intruder));
    EXPECT_EQ(kProbeRefused, probe.Wait(10000));
    EXPECT_FALSE(velmora_test::Exists(Path("_IN")));
    // Neither side owned this channel in the end, so the folder is still there. It has to go
    // before the last block, where the intruder makes a folder of the same name.
    velmora_test::RemoveTree("/tmp/" + folder_);
  }

  // FIFOs of ours straight in /tmp: the intruder's end refuses them.
  {
    const std::string plain = folder_ + "-plain";
    // Listed before the FIFOs are made, so TearDown removes them even if a later assertion ends
    // the test. A plain name has no folder whose removal would take them along.
    extraPaths_.push_back("/tmp/" + plain + "_IN");
    extraPaths_.push_back("/tmp/" + plain + "_OUT");
    CommBridge bridge;
    // Opened just to create the FIFOs: it finds no peer and gives 4, but with a plain name the
    // files stay in /tmp for the intruder's probe to meet.
    EXPECT_EQ(4, bridge.initCommBridge(1, plain, false, 1000, nullptr, nullptr));
    Probe probe;
    ASSERT_TRUE(StartProbe(probe, {"open", "3", plain, "1000"}, &*intruder));
    EXPECT_EQ(kProbeRefused, probe.Wait(10000));
  }

  // A folder and FIFOs the intruder planted under the channel's name are refused on both sides
  // and left as they are.
  {
    Probe probe;
    ASSERT_TRUE(StartProbe(probe, {"plant", name_}, &*intruder));
    ASSERT_EQ(0, probe.Wait(10000));
    // Confirms that the planting worked. Without it, the refusals below could have some other
    // cause.
    ASSERT_EQ(intruder->uid, LStat("/tmp/" + folder_).st_uid);
    ASSERT_EQ(intruder->uid, LStat(Path("_IN")).st_uid);
    for (int32_t context : {1, 3}) {
      CommBridge bridge;
      EXPECT_EQ(-4, bridge.initCommBridge(context, name_, false, 1000, nullptr, nullptr))
          << context;
    }
    EXPECT_EQ(-4, CommBridge::prepareChannelFolder(name_));
    EXPECT_TRUE(velmora_test::Exists(Path("_IN")));
    EXPECT_TRUE(velmora_test::Exists(Path("_OUT")));
  }
}

}  // namespace
