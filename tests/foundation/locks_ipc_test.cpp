// Machine-wide locks across real processes. Key ids keep their low byte in 0xF0..0xFE, away
// from the installer's own keys; semaphore key files live in a temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Semaphore.h"
#include "SystemLevelMutex.h"
#include "TestHelpers.h"
#include "WaitUntil.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that probes run
// with the test's own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Keys of QuentaUtils::SystemLevelMutex (always on "/tmp").
constexpr int32_t kMutexContendKey = 0xF0;
constexpr int32_t kMutexKilledKey = 0xF1;
constexpr int32_t kMutexWaitKey = 0xF2;
constexpr int32_t kMutexUninitialisedKey = 0xF3;
constexpr int32_t kMutexRaceKey = 0xF4;
// Keys of Semaphore sets keyed on files in the temporary folder.
constexpr int32_t kSemaphoreKey = 0xF8;
// A Semaphore keyed on "/tmp" itself (where 0 without a name).
constexpr int32_t kSemaphoreOnTmpKey = 0xFE;

// A key used on "/tmp" has to be listed here, because SetUp and TearDown clean up just these.
// System V sets outlive the processes that made them, so a forgotten one would carry its state
// into the next run.
const int32_t kMutexKeys[] = {kMutexContendKey, kMutexKilledKey, kMutexWaitKey,
                              kMutexUninitialisedKey, kMutexRaceKey, kSemaphoreOnTmpKey};

constexpr int kProbeReplyMs = 15000;

using velmora_test::ElapsedMs;

int SetIdFor(const std::string& path, int32_t keyId) {
  key_t key = ftok(path.c_str(), keyId);
  if (key == -1) return -1;
  // Without IPC_CREAT and with a count of 0 this only looks up an existing set, so checking never
  // creates one. ftok needs an existing file; a missing one ends above as -1, the same answer as
  // for no set.
  return semget(key, 0, 0);
}

bool SetExists(const std::string& path, int32_t keyId) { return SetIdFor(path, keyId) != -1; }

int SetValue(const std::string& path, int32_t keyId, int semNum) {
  int id = SetIdFor(path, keyId);
  // A semaphore's value is never negative, so -1 cannot be mistaken for one.
  return id == -1 ? -1 : semctl(id, semNum, GETVAL);
}

// How many wait to take the semaphore; -1 without the set.
int Waiters(const std::string& path, int32_t keyId, int semNum) {
  int id = SetIdFor(path, keyId);
  return id == -1 ? -1 : semctl(id, semNum, GETNCNT);
}

void RemoveSet(const std::string& path, int32_t keyId) {
  int id = SetIdFor(path, keyId);
  // Removal takes effect at once, even while other processes have the set open or wait on it. The
  // index is ignored for this command.
  if (id != -1) semctl(id, 0, IPC_RMID);
}

using velmora_test::Exists;

// A lock_probe process: its stdin and stdout are pipes of ours.
class LockProbe {
 public:
  // Reports no error itself. If a pipe or the spawn fails, pid_ stays -1 and the first ReadLine
  // returns an empty string, so the callers' check for "locked" fails.
  explicit LockProbe(const std::vector<std::string>& arguments) {
    int in[2];
    int out[2];
    // Close-on-exec keeps our ends out of probes started later. If a second probe inherited the
    // first one's input pipe, closing ours in Finish would not give the first probe its end of
    // input.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<std::string> all = {LOCK_PROBE_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must not change or go away before the
    // spawn.
    for (auto& argument : all) argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on descriptors 0 and 1 do not carry the close-on-exec flag, so they alone
    // survive into the probe.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Our copies of the probe's ends must go. With out[1] still open here, read would never report
    // the end of output after the probe has died.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }

  ~LockProbe() {
    // Ends the probe of a test that stopped half-way. After a successful Finish pid_ is -1 and
    // this does nothing.
    Kill();
    if (input_ != -1) close(input_);
    if (output_ != -1) close(output_);
  }

  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;

  bool Running() const { return pid_ > 0; }

  // The next line the probe prints; empty after time-out or end of output.
  std::string ReadLine(int timeoutMs = kProbeReplyMs) {
    auto start = Clock::now();
    for (;;) {
      // The buffer is searched before reading because one read can bring several lines or part of
      // one; what follows the newline stays for the next call.
      std::string::size_type end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // The remaining time is worked out anew in each round, so partial reads and interrupted
      // polls cannot stretch the limit.
      int64_t left = timeoutMs - ElapsedMs(start);
      if (left <= 0) return std::string();
      struct pollfd fd = {output_, POLLIN, 0};
      int ready = poll(&fd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::string();
      char chunk[256];
      ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::string();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  bool Send(const std::string& line) {
    std::string text = line + "\n";
    // A write to a probe that has died returns -1 because SetUp ignores SIGPIPE; Ask then answers
    // with an empty string.
    return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Sends a command and returns the reply.
  std::string Ask(const std::string& command) {
    return Send(command) ? ReadLine() : std::string();
  }

  void Kill() {
    if (pid_ <= 0) return;
    // SIGKILL gives the probe no chance to run destructors, so a lock it held can be released only
    // by the kernel.
    kill(pid_, SIGKILL);
    int status;
    // Waiting for the process to be gone matters: the tests look at the semaphores right after
    // Kill, and the kernel gives them back while the process exits.
    while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Closes stdin so the probe destroys its objects and exits; true when it exited with 0.
  bool Finish() {
    if (pid_ <= 0) return false;
    close(input_);
    input_ = -1;
    int status = 0;
    pid_t done = 0;
    auto start = Clock::now();
    // Polls instead of blocking, so a probe that hangs makes the test fail after 15 seconds. In
    // that case pid_ is kept and the destructor kills the process.
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && ElapsedMs(start) < kProbeReplyMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done != pid_) return false;
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

// Probes given the same start go at the same instant (CLOCK_MONOTONIC, nanoseconds).
int64_t StartInstant(int64_t fromNowMs) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are widened before the multiplication, which would overflow where time_t has 32
  // bits. The clock is the same for all processes of the machine, so an absolute value can be
  // passed on a command line.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + fromNowMs * 1000000;
}

std::vector<std::string> MutexProbe(int32_t keyId, int64_t startAt = 0) {
  std::vector<std::string> arguments;
  // The start option goes before the kind of lock; 0 means the probe tries at once.
  if (startAt != 0) arguments.insert(arguments.end(), {"--at", std::to_string(startAt)});
  arguments.insert(arguments.end(), {"mutex", std::to_string(keyId)});
  return arguments;
}

std::vector<std::string> SemaphoreProbe(int32_t keyId, int32_t initialValue,
                                        const std::string& path, int32_t lockIndex = 0,
                                        int64_t startAt = 0) {
  std::vector<std::string> arguments;
  if (startAt != 0) arguments.insert(arguments.end(), {"--at", std::to_string(startAt)});
  // The literal "2" selects the mode in which the path is used as given, as the cases in
  // SemaphoreKeyPaths show.
  arguments.insert(arguments.end(), {"semaphore", std::to_string(keyId),
                                     std::to_string(initialValue), "2", path,
                                     std::to_string(lockIndex)});
  return arguments;
}

constexpr int kRacers = 4;
constexpr int kRaceRounds = 12;

// Starts kRacers probes that all try the lock at one instant; true when exactly one got it and
// the others found it busy.
::testing::AssertionResult OneWinner(std::vector<std::unique_ptr<LockProbe>>* probes,
                                     const std::function<std::vector<std::string>(int64_t)>& make) {
  // The 150 ms let the processes start up before the common instant, so that they really collide.
  int64_t startAt = StartInstant(150);
  for (int i = 0; i < kRacers; ++i) {
    // The probes go into the caller's vector because the winner has to stay alive, still holding
    // the lock, while the caller checks the semaphore values.
    probes->push_back(std::make_unique<LockProbe>(make(startAt)));
  }
  int locked = 0;
  int busy = 0;
  std::string replies;
  for (auto& probe : *probes) {
    std::string reply = probe->ReadLine();
    replies += reply + " ";
    if (reply == "locked") ++locked;
    if (reply == "busy") ++busy;
  }
  // Both counts are checked so that a probe which crashed, timed out or printed something else
  // also fails the round.
  if (locked == 1 && busy == kRacers - 1) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "replies: " << replies;
}

class LocksIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a dead probe would otherwise end the whole test process. The setting is
    // process-wide and is not put back.
    signal(SIGPIPE, SIG_IGN);
    // Has to come before the removal below, which could otherwise delete sets that another run is
    // using.
    SerialiseWithOtherRuns();
    for (int32_t key : kMutexKeys) RemoveSet("/tmp", key);
  }

  void TearDown() override {
    for (int32_t key : kMutexKeys) RemoveSet("/tmp", key);
    // The key files must still exist here, since ftok finds the key through the file. keyFolder_
    // is a member and therefore outlives TearDown.
    for (const auto& used : semaphoreKeys_) RemoveSet(used.first, used.second);
    // Closed last: this releases the lock, and another run may then use the same "/tmp" keys.
    if (runLock_ != -1) close(runLock_);
  }

  // A key file path in the temporary folder; its set is removed at the end.
  std::string KeyPath(const std::string& name, int32_t keyId = kSemaphoreKey) {
    std::string path = dir_ + "/" + name;
    // Registers the path without creating the file. If no file or set ever appears, the removal at
    // the end simply finds nothing.
    semaphoreKeys_.emplace_back(path, keyId);
    return path;
  }

  velmora_test::TempDir keyFolder_{"locks"};
  const std::string dir_ = keyFolder_.path();

 private:
  // The "/tmp" keys are the same for every build folder's copy of these tests.
  void SerialiseWithOtherRuns() {
    // An flock belongs to the open file, not to the process, so close-on-exec also keeps a
    // leftover probe from holding the lock after the tests end.
    runLock_ = open("/tmp/velmora-locks-ipc-tests.lock",
                    O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (runLock_ == -1) return;
    auto start = Clock::now();
    // After five minutes the tests go ahead without the lock, as they do when the file cannot be
    // opened.
    while (flock(runLock_, LOCK_EX | LOCK_NB) == -1 && ElapsedMs(start) < 300000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  int runLock_ = -1;
  std::vector<std::pair<std::string, int32_t>> semaphoreKeys_;
};

// ---- QuentaUtils::SystemLevelMutex ----

TEST_F(LocksIpcTest, MutexContendedByTwoProcesses) {
  LockProbe first(MutexProbe(kMutexContendKey));
  ASSERT_EQ(first.ReadLine(), "locked");
  LockProbe second(MutexProbe(kMutexContendKey));
  EXPECT_EQ(second.ReadLine(), "busy");

  QuentaUtils::SystemLevelMutex local(kMutexContendKey);
  EXPECT_FALSE(local.TryLock());
  // IsLocked tells whether the lock is taken by anyone; this object itself holds nothing after the
  // refused TryLock.
  EXPECT_TRUE(local.IsLocked());
  EXPECT_TRUE(quenta::IsSystemLevelMutexLocked(kMutexContendKey));

  EXPECT_EQ(first.Ask("unlock"), "unlocked");
  // The second probe already has an object from its refused attempt, so this shows that a "busy"
  // answer does not spoil a later try.
  EXPECT_EQ(second.Ask("trylock"), "locked");
  EXPECT_EQ(first.Ask("trylock"), "busy");
  EXPECT_TRUE(second.Finish());  // its destructor unlocks
  EXPECT_FALSE(local.IsLocked());
  EXPECT_TRUE(local.TryLock());
}

TEST_F(LocksIpcTest, MutexOfAKilledHolderIsReleased) {
  QuentaUtils::SystemLevelMutex local(kMutexKilledKey);
  EXPECT_FALSE(local.IsLocked());  // nobody has used the key

  LockProbe holder(MutexProbe(kMutexKilledKey));
  ASSERT_EQ(holder.ReadLine(), "locked");
  EXPECT_TRUE(local.IsLocked());
  holder.Kill();

  EXPECT_FALSE(local.IsLocked());
  EXPECT_TRUE(local.TryLock());
  EXPECT_TRUE(local.TryLock());  // already held
  // No owner: another object of the same process is refused like another process.
  QuentaUtils::SystemLevelMutex other(kMutexKilledKey);
  EXPECT_FALSE(other.TryLock());
  EXPECT_TRUE(local.Unlock());
  EXPECT_TRUE(local.Unlock());  // not held any more
  // In this set 1 means free and 0 means held. If the second Unlock had raised the value again it
  // would be 2, and two holders could get in at once.
  EXPECT_EQ(SetValue("/tmp", kMutexKilledKey, 0), 1);  // the set stays, free
}

TEST_F(LocksIpcTest, MutexWaitUntilFreeIsBounded) {
  QuentaUtils::SystemLevelMutex local(kMutexWaitKey);
  auto start = Clock::now();
  EXPECT_TRUE(local.WaitUntilFree(10000));  // no set at all
  EXPECT_LT(ElapsedMs(start), 2000);
  // Waiting on a key nobody has used returns at once and must not create the set.
  EXPECT_FALSE(SetExists("/tmp", kMutexWaitKey));

  LockProbe holder(MutexProbe(kMutexWaitKey));
  ASSERT_EQ(holder.ReadLine(), "locked");
  start = Clock::now();
  EXPECT_FALSE(local.WaitUntilFree(300));
  int64_t elapsed = ElapsedMs(start);
  // The lower bound leaves 50 ms for rounding between clocks; the upper one is wide so that a busy
  // machine does not fail the test.
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 10000);

  // Freed while we wait.
  std::thread killer([&] {
    // Kills the holder only once the kernel counts a waiter, so the main thread is truly blocked
    // by then. An earlier kill would test the case of an already free lock again.
    EXPECT_TRUE(velmora_test::WaitUntil(
        [&] { return Waiters("/tmp", kMutexWaitKey, 0) >= 1; }, 10000, 5));
    holder.Kill();
  });
  EXPECT_TRUE(local.WaitUntilFree(20000));
  killer.join();
  // Waiting does not take the lock: the object holds nothing and the value is back at 1.
  EXPECT_FALSE(local.IsHeld());
  EXPECT_FALSE(local.IsLocked());
  EXPECT_EQ(SetValue("/tmp", kMutexWaitKey, 0), 1);

  // Not while we hold it ourselves.
  ASSERT_TRUE(local.TryLock());
  EXPECT_FALSE(local.WaitUntilFree(100));
}

TEST_F(LocksIpcTest, MutexSetLeftUninitialisedIsTakenOverAfterTheBound) {
  key_t key = ftok("/tmp", kMutexUninitialisedKey);
  ASSERT_NE(semget(key, 1, IPC_CREAT | IPC_EXCL | 0666), -1);  // a creator that died at once

  QuentaUtils::SystemLevelMutex local(kMutexUninitialisedKey);
  // A set that was created but never initialised does not count as locked, although on Linux its
  // value is 0, the same as for a held lock.
  EXPECT_FALSE(local.IsLocked());
  auto start = Clock::now();
  EXPECT_TRUE(local.TryLock());
  // Shows that TryLock gave the missing creator its full time before taking over; the 100 ms are
  // slack for timing.
  EXPECT_GE(ElapsedMs(start), quenta::sysv::kInitWaitMs - 100);
  EXPECT_TRUE(local.IsLocked());
  EXPECT_TRUE(local.Unlock());
  EXPECT_EQ(SetValue("/tmp", kMutexUninitialisedKey, 0), 1);
}

TEST_F(LocksIpcTest, MutexCreatedByRacingProcessesHasOneHolder) {
  for (int round = 0; round < kRaceRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round starts without a set, so the probes race to create and initialise it and not
    // merely to lower it.
    RemoveSet("/tmp", kMutexRaceKey);
    std::vector<std::unique_ptr<LockProbe>> probes;
    EXPECT_TRUE(OneWinner(&probes, [](int64_t at) { return MutexProbe(kMutexRaceKey, at); }));
    EXPECT_EQ(SetValue("/tmp", kMutexRaceKey, 0), 0);
    for (auto& probe : probes) probe->Kill();
    // Exactly 1 again: the winner's step is undone, and the losers must have nothing to give back,
    // or the value would exceed 1.
    EXPECT_EQ(SetValue("/tmp", kMutexRaceKey, 0), 1);
  }
}

// ---- Semaphore ----

TEST_F(LocksIpcTest, SemaphoreHeldElsewhereIsReleasedByUnlockOrEnd) {
  enum class Release { kUnlock, kFinish, kKill };
  for (Release release : {Release::kUnlock, Release::kFinish, Release::kKill}) {
    SCOPED_TRACE(static_cast<int>(release));
    // Each way of release gets its own key file and thus its own set, so no state carries over
    // between rounds.
    std::string path = KeyPath("held-" + std::to_string(static_cast<int>(release)));
    LockProbe holder(SemaphoreProbe(kSemaphoreKey, 1, path));
    ASSERT_EQ(holder.ReadLine(), "locked");

    quenta::Semaphore local(kSemaphoreKey, 1, 2, path.c_str(), 0);
    ASSERT_NE(local.GetSetId(), -1);
    EXPECT_TRUE(local.IsInUse());
    EXPECT_FALSE(local.TryLock());
    EXPECT_FALSE(local.IsHeld());

    switch (release) {
      case Release::kUnlock:
        EXPECT_EQ(holder.Ask("unlock"), "unlocked");
        break;
      case Release::kFinish:
        EXPECT_TRUE(holder.Finish());
        break;
      case Release::kKill:
        holder.Kill();
        break;
    }
    EXPECT_FALSE(local.IsInUse());
    EXPECT_TRUE(local.TryLock());
    EXPECT_TRUE(local.IsInUse());
    // In the other two cases the probe has ended and could not answer.
    if (release == Release::kUnlock) {
      EXPECT_EQ(holder.Ask("trylock"), "busy");
    }
  }
}

TEST_F(LocksIpcTest, SemaphoreInitialValue255LoweredElsewhereIsInUse) {
  std::string path = KeyPath("counting");
  LockProbe holder(SemaphoreProbe(kSemaphoreKey, 255, path, 1));
  ASSERT_EQ(holder.ReadLine(), "locked");
  // With an initial value of 255 the lock can be taken many times; one holder lowers it to 254.
  // The lock index is 1 here, so index 0 counts the open objects.
  EXPECT_EQ(SetValue(path, kSemaphoreKey, 1), 254);

  EXPECT_TRUE(quenta::IsSemaphoreLockHeld(kSemaphoreKey, 255, 2, path.c_str(), 1));
  {
    quenta::Semaphore local(kSemaphoreKey, 255, 2, path.c_str(), 1);
    // In use means below the initial value, not at 0: 254 of 255 is enough.
    EXPECT_TRUE(local.IsInUse());
    // It would be 3 if the check through IsSemaphoreLockHeld above had left its own registration
    // behind.
    EXPECT_EQ(SetValue(path, kSemaphoreKey, 0), 2);  // two objects have it open
    holder.Kill();
    // The kernel undoes both steps of the killed probe: the count of open objects drops from 2 to
    // 1 and the lock value returns to 255.
    EXPECT_EQ(SetValue(path, kSemaphoreKey, 0), 1);
    EXPECT_FALSE(local.IsInUse());
  }
  // The last object gone, the set is gone.
  EXPECT_FALSE(SetExists(path, kSemaphoreKey));
}

TEST_F(LocksIpcTest, IsSemaphoreLockHeldOnAnUnusedKeyLeavesNoSet) {
  std::string path = KeyPath("unused");
  EXPECT_FALSE(quenta::IsSemaphoreLockHeld(kSemaphoreKey, 1, 2, path.c_str(), 0));
  // The check creates the key file and leaves it, while the set goes away with the last object
  // that had it open.
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(SetExists(path, kSemaphoreKey));
}

TEST_F(LocksIpcTest, SemaphoreThatCannotOpenCountsAsHeld) {
  // A path in a missing folder cannot get a key file; a where without key folder has no path.
  EXPECT_TRUE(quenta::IsSemaphoreLockHeld(kSemaphoreKey, 1, 7, nullptr, 0));
  std::string missing = dir_ + "/no-such-folder/key";
  // When the state cannot be found out the answer is "held", so a caller errs on the side of not
  // going ahead.
  EXPECT_TRUE(quenta::IsSemaphoreLockHeld(kSemaphoreKey, 1, 2, missing.c_str(), 0));
  quenta::Semaphore semaphore(kSemaphoreKey, 1, 2, missing.c_str(), 0);
  EXPECT_EQ(semaphore.GetSetId(), -1);
  EXPECT_FALSE(semaphore.TryLock());
  EXPECT_TRUE(semaphore.IsInUse());  // unopened, initial value above 0
  EXPECT_TRUE(semaphore.Unlock());
}

TEST_F(LocksIpcTest, SemaphoreKeyPaths) {
  struct Case {
    int32_t where;
    const char* name;
    std::string expected;
  };
  const std::string absolute = dir_ + "/paths-key";
  const Case cases[] = {
      {0, nullptr, "/tmp"},
      {0, "", "/tmp"},
      {0, "velmora-locks-no-such-key", "/tmp/velmora-locks-no-such-key"},
      {2, absolute.c_str(), absolute},
      {7, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    quenta::Semaphore semaphore(kSemaphoreOnTmpKey, 1, c.where, c.name, 0);
    EXPECT_EQ(semaphore.GetKeyPath(), c.expected);
    // Only two of the paths open: "/tmp", which exists, and the file in the test's private folder,
    // which may be created. A missing name directly in "/tmp" keeps its path but gets no set.
    EXPECT_EQ(semaphore.GetSetId() != -1, c.expected == "/tmp" || c.expected == absolute);
  }
  RemoveSet(absolute, kSemaphoreOnTmpKey);
  EXPECT_EQ(quenta::SemaphoreKeyFolder(0), "/tmp");

  // where 1: the console user's home folder (in the tests' own root), when it is known.
  const std::string home = quenta::SemaphoreKeyFolder(1);
  const std::string inHome = home.empty() ? std::string() : home + "/velmora-locks-key";
  // Remembered so that the clean-up deletes the key file only if this test made it.
  const bool existed = !inHome.empty() && Exists(inHome);
  {
    quenta::Semaphore semaphore(kSemaphoreOnTmpKey, 1, 1, "velmora-locks-key", 0);
    EXPECT_EQ(semaphore.GetKeyPath(), inHome);
  }
  if (!inHome.empty()) {
    // The set goes first: once the file is deleted, ftok can no longer find its key.
    RemoveSet(inHome, kSemaphoreOnTmpKey);
    if (!existed) unlink(inHome.c_str());
  }
}

TEST_F(LocksIpcTest, KeyFileIsCreatedOnlyOutsideWorldWritableFoldersAndKept) {
  struct Case {
    const char* folder;
    mode_t mode;
    bool created;
  };
  const Case cases[] = {{"open", 0777, false}, {"sticky", 01777, false}, {"private", 0755, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string folder = dir_ + "/" + c.folder;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so the exact bits, including those for world writing,
    // are set separately.
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    std::string path = KeyPath(std::string(c.folder) + "/key");
    {
      quenta::Semaphore semaphore(kSemaphoreKey, 1, 2, path.c_str(), 0);
      EXPECT_EQ(semaphore.GetSetId() != -1, c.created);
      EXPECT_EQ(semaphore.TryLock(), c.created);
    }
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st) == 0, c.created);
    if (c.created) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // Neither group nor others may write to the key file.
      EXPECT_EQ(st.st_mode & 0022, 0u);
      EXPECT_EQ(st.st_size, 0);
      // Kept, so the key stays the same for the next user.
      key_t before = ftok(path.c_str(), kSemaphoreKey);
      quenta::Semaphore again(kSemaphoreKey, 1, 2, path.c_str(), 0);
      // ftok builds the key from the file's device and inode numbers plus the id's low byte. A
      // deleted and recreated file could get another inode, and two users would then lock
      // different sets.
      EXPECT_EQ(ftok(path.c_str(), kSemaphoreKey), before);
      EXPECT_TRUE(again.TryLock());
    }
  }

  // Not in "/tmp" itself either.
  std::string name = "velmora-locks-" + std::to_string(getpid());
  quenta::Semaphore onTmp(kSemaphoreOnTmpKey, 1, 0, name.c_str(), 0);
  EXPECT_EQ(onTmp.GetSetId(), -1);
  EXPECT_FALSE(Exists("/tmp/" + name));
}

TEST_F(LocksIpcTest, KeyFileThatIsALinkIsNotFollowed) {
  std::string target = dir_ + "/target";
  std::string link = KeyPath("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);  // dangling
  quenta::Semaphore semaphore(kSemaphoreKey, 1, 2, link.c_str(), 0);
  EXPECT_EQ(semaphore.GetSetId(), -1);
  // The target does not exist, so opening through the link with creation allowed would have made
  // it; its absence shows that the link was not followed.
  EXPECT_FALSE(Exists(target));
}

TEST_F(LocksIpcTest, SemaphoreInOneProcessWithEitherLockIndex) {
  for (int32_t lockIndex : {0, 1}) {
    SCOPED_TRACE(lockIndex);
    std::string path = KeyPath("index-" + std::to_string(lockIndex));
    // The set has two semaphores, the lock and the count of open objects, and the lock index
    // decides which is which: 0 gives counter 1, and 1 gives counter 0.
    const int counterIndex = 1 - lockIndex;
    {
      quenta::Semaphore first(kSemaphoreKey, 1, 2, path.c_str(), lockIndex);
      ASSERT_NE(first.GetSetId(), -1);
      // The creator has initialised the set, which later openers can see.
      struct semid_ds info = {};
      ASSERT_EQ(semctl(first.GetSetId(), 0, IPC_STAT, &info), 0);
      // The kernel sets this time at the first semop and leaves it 0 after mere creation, so it
      // tells an initialised set from an abandoned one.
      EXPECT_NE(info.sem_otime, 0);
      {
        quenta::Semaphore second(kSemaphoreKey, 1, 2, path.c_str(), lockIndex);
        EXPECT_EQ(second.GetSetId(), first.GetSetId());
        EXPECT_EQ(SetValue(path, kSemaphoreKey, counterIndex), 2);
        EXPECT_TRUE(first.TryLock());
        EXPECT_TRUE(first.TryLock());  // already held: not lowered again
        EXPECT_EQ(SetValue(path, kSemaphoreKey, lockIndex), 0);
        EXPECT_FALSE(second.TryLock());
        EXPECT_TRUE(second.IsInUse());
        EXPECT_TRUE(first.Unlock());
        EXPECT_TRUE(second.TryLock());
      }
      // second's destructor released and unregistered; the set stays for first.
      EXPECT_EQ(SetValue(path, kSemaphoreKey, lockIndex), 1);
      EXPECT_EQ(SetValue(path, kSemaphoreKey, counterIndex), 1);
    }
    EXPECT_FALSE(SetExists(path, kSemaphoreKey));
  }
}

TEST_F(LocksIpcTest, SemaphoreSetLeftUninitialisedIsTakenOverAfterTheBound) {
  std::string path = KeyPath("uninitialised");
  // ftok needs an existing file, so it is made by hand before the set is created without any
  // initial values.
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_NE(fd, -1);
  close(fd);
  key_t key = ftok(path.c_str(), kSemaphoreKey);
  ASSERT_NE(semget(key, 2, IPC_CREAT | IPC_EXCL | 0666), -1);

  auto start = Clock::now();
  quenta::Semaphore semaphore(kSemaphoreKey, 3, 2, path.c_str(), 0);
  EXPECT_GE(ElapsedMs(start), quenta::sysv::kInitWaitMs - 100);
  ASSERT_NE(semaphore.GetSetId(), -1);
  // The object that takes over does the creator's work: the lock starts at 3 as requested and the
  // counter at 1 for itself.
  EXPECT_EQ(SetValue(path, kSemaphoreKey, 0), 3);
  EXPECT_EQ(SetValue(path, kSemaphoreKey, 1), 1);
  EXPECT_FALSE(semaphore.IsInUse());
  EXPECT_TRUE(semaphore.TryLock());
  // Lowered from 3 to 2, the semaphore counts as in use although two more could still lock it.
  EXPECT_TRUE(semaphore.IsInUse());
}

TEST_F(LocksIpcTest, SemaphoreCreatedByRacingProcessesHasOneHolder) {
  for (int round = 0; round < kRaceRounds; ++round) {
    SCOPED_TRACE(round);
    // Neither the key file nor the set exists yet: the processes race to make each.
    std::string path = KeyPath("race-" + std::to_string(round));
    std::vector<std::unique_ptr<LockProbe>> probes;
    EXPECT_TRUE(OneWinner(&probes, [&](int64_t at) {
      return SemaphoreProbe(kSemaphoreKey, 1, path, 0, at);
    }));
    EXPECT_EQ(SetValue(path, kSemaphoreKey, 0), 0);
    // The losers count too: a refused TryLock leaves their objects open and registered.
    EXPECT_EQ(SetValue(path, kSemaphoreKey, 1), kRacers);
    // Ends the probes in the orderly way, so their destructors run and the last one to leave
    // removes the set, as the next check expects.
    for (auto& probe : probes) EXPECT_TRUE(probe->Finish());
    EXPECT_FALSE(SetExists(path, kSemaphoreKey));
    EXPECT_TRUE(Exists(path));
  }
}

}  // namespace
