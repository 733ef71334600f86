// The owner-only credential store on real files under the temporary root: modes and owners,
// refusal of tampered folders and files, unreadable stores, a lock held by someone else, and
// writers that race or die.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "platform/FileCredentialStore.h"
#include "platform/Settings.h"
#include "platform/Users.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitUntil.h"

namespace {

using platform::CredentialChange;
using platform::CredentialDomain;
using platform::CredentialItem;
using platform::FileCredentialStore;
namespace status = platform::store_status;

// Builds a change that saves data under the service "User DT", the one the lookups and deletes
// here ask for, so items differ by account alone.
CredentialChange Put(const std::string& account, const std::string& data) {
  CredentialChange change;
  change.service = "User DT";
  change.account = account;
  change.data = data;
  return change;
}

// Runs the function in a child traced one system call at a time and kills it with SIGKILL as it
// is about to make its nth call (the first is 1): true then. False when it ended before, with
// *exitStatus set; the function's answer is its exit status.
bool KilledAtCall(int n, const std::function<bool()>& function, int* exitStatus) {
  *exitStatus = -1;
  // The function runs in a copy of this process, so its changes to memory are lost to the caller.
  // What comes back is the exit status and whatever it wrote to disk.
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child stops itself once it is traced, which gives the parent time to set its options
    // before the function starts. If tracing is refused it exits with 3; the parent then sees no
    // stop and returns false with *exitStatus still -1.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    raise(SIGSTOP);
    _exit(function() ? 0 : 1);
  }
  int result = 0;
  if (waitpid(pid, &result, 0) != pid || !WIFSTOPPED(result)) return false;
  // TRACESYSGOOD adds 0x80 to the signal reported for system call stops, which is how the loop
  // tells them from a real SIGTRAP. EXITKILL ends the child if the test process dies first.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int stops = 0, pass = 0;
  while (true) {
    // Each resume runs the child up to its next system call stop, signal or end. pass holds a
    // signal to hand on, or 0, and is cleared straight after so that one signal is not delivered
    // twice.
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(pass)));
    pass = 0;
    if (waitpid(pid, &result, 0) != pid) return false;
    if (WIFEXITED(result)) {
      *exitStatus = WEXITSTATUS(result);
      return false;
    }
    if (WIFSIGNALED(result)) return false;
    if (WSTOPSIG(result) != (SIGTRAP | 0x80)) {
      pass = WSTOPSIG(result);  // a signal of its own: delivered
      continue;
    }
    // Stops alternate between a call's entry and its exit.
    if (++stops == 2 * n - 1) {
      // Entries are the odd stops: for n = 3 this is stop 5, after two complete pairs of entry and
      // exit, with call 3 about to be made. The waitpid reaps the child, so its files no longer
      // change once the caller goes on.
      kill(pid, SIGKILL);
      waitpid(pid, &result, 0);
      return true;
    }
  }
}

// The device and inode of the file this process holds an exclusive flock on, through the kernel's
// record of the descriptor that took it (what is at the lock's name now may be another file).
// False when it holds none.
bool LockedFile(dev_t* device, ino_t* inode) {
  for (const std::string& fd : velmora_test::FolderEntries("/proc/self/fd")) {
    std::istringstream info(velmora_test::ReadFile("/proc/self/fdinfo/" + fd));
    for (std::string line; std::getline(info, line);) {
      // A lock shows up as a line such as "lock: 1: FLOCK ADVISORY WRITE", followed by fields that
      // are not needed here. WRITE marks an exclusive lock; fstat on the descriptor then names the
      // file really locked, whatever path it was opened by.
      std::istringstream fields(line);
      std::string tag, number, kind, mode, access;
      fields >> tag >> number >> kind >> mode >> access;
      struct stat file;
      if (tag == "lock:" && kind == "FLOCK" && access == "WRITE" &&
          fstat(std::stoi(fd), &file) == 0) {
        *device = file.st_dev;
        *inode = file.st_ino;
        return true;
      }
    }
  }
  return false;
}

// Runs each test on both stores with their folders removed, so the first save in a test makes the
// folder and its files anew. The test process is root, while user_ is the console user who owns
// the user store and intruder_ is an account that must be kept out.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = velmora_test::TestUser(velmora_test::ConsoleUserName());
    intruder_ = velmora_test::TestUser("velmora-intruder");
    // The skip leaves SetUp at once and the test body does not run, so without root or the
    // accounts no folder is removed.
    if (!user_ || !intruder_) GTEST_SKIP() << "needs root and the test accounts";
    for (auto domain : {CredentialDomain::User, CredentialDomain::Device})
      velmora_test::RemoveTree(store_.FolderOf(domain));
  }

  std::string PathOf(CredentialDomain domain, const std::string& name) {
    return store_.FolderOf(domain) + "/" + name;
  }

  FileCredentialStore store_;
  std::optional<platform::UserInfo> user_, intruder_;
};

TEST_F(CredentialStoreTest, FoldersAndFilesAreOwnerOnly) {
  for (auto domain : {CredentialDomain::User, CredentialDomain::Device}) {
    // Although root does the saving here, the user store has to end up with the console user, or
    // that user's own processes could not open it. The device store stays with uid 0.
    const uid_t owner = domain == CredentialDomain::User ? user_->uid : 0;
    ASSERT_EQ(store_.Apply(domain, {Put("alice", "secret")}), status::kOk);
    CredentialItem item;
    ASSERT_EQ(store_.Find(domain, "User DT", "alice", &item), status::kOk);
    EXPECT_EQ(item.data, "secret");
    struct stat info;
    // lstat does not follow links, so a link standing in for the folder or a file would fail the
    // type check. The mask 07777 keeps the set-id and sticky bits in the comparison, so an extra
    // one of those fails as well.
    ASSERT_EQ(lstat(store_.FolderOf(domain).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, owner);
    for (const char* name : {"items.store", "items.key", "items.lock"}) {
      ASSERT_EQ(lstat(PathOf(domain, name).c_str(), &info), 0) << name;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
      EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
      EXPECT_EQ(info.st_uid, owner) << name;
    }
    // The secret is not in the file in clear text.
    EXPECT_EQ(velmora_test::ReadFile(PathOf(domain, "items.store")).find("secret"),
              std::string::npos);
  }
}

TEST_F(CredentialStoreTest, TamperedStoreIsRefusedAndLeftAlone) {
  const auto user = CredentialDomain::User;
  struct Case {
    const char* label;
    std::function<void(const std::string& folder)> tamper;
  };
  const uid_t intruder = intruder_->uid;
  const Case cases[] = {
      {"store owned by another user",
       [intruder](const std::string& f) {
         // The -1 leaves the group unchanged, so the owner is the one thing that differs from what
         // the save made.
         ASSERT_EQ(chown((f + "/items.store").c_str(), intruder, -1), 0);
       }},
      {"folder owned by another user",
       [intruder](const std::string& f) { ASSERT_EQ(chown(f.c_str(), intruder, -1), 0); }},
      {"store readable by all",
       [](const std::string& f) { ASSERT_EQ(chmod((f + "/items.store").c_str(), 0644), 0); }},
      {"folder open to the group",
       [](const std::string& f) { ASSERT_EQ(chmod(f.c_str(), 0750), 0); }},
      {"store is a link",
       [](const std::string& f) {
         ASSERT_EQ(rename((f + "/items.store").c_str(), (f + "/real.store").c_str()), 0);
         // The relative target is looked up beside the link, so the name still leads to the same
         // bytes with the same owner and mode. What the store has to notice is the link itself.
         ASSERT_EQ(symlink("real.store", (f + "/items.store").c_str()), 0);
       }},
      {"key is a link",
       [](const std::string& f) {
         ASSERT_EQ(rename((f + "/items.key").c_str(), (f + "/real.key").c_str()), 0);
         ASSERT_EQ(symlink("real.key", (f + "/items.key").c_str()), 0);
       }},
      {"folder is a link",
       [](const std::string& f) {
         ASSERT_EQ(rename(f.c_str(), (f + ".real").c_str()), 0);
         ASSERT_EQ(symlink((f + ".real").c_str(), f.c_str()), 0);
       }},
      {"lock is a FIFO",
       [this](const std::string& f) {
         ASSERT_EQ(unlink((f + "/items.lock").c_str()), 0);
         ASSERT_EQ(mkfifo((f + "/items.lock").c_str(), 0600), 0);
         // root made the FIFO, so it is given to the expected owner. With owner and mode right,
         // its type is what remains to be refused.
         ASSERT_EQ(chown((f + "/items.lock").c_str(), user_->uid, -1), 0);
       }},
      {"lock owned by another user",
       [intruder](const std::string& f) {
         ASSERT_EQ(chown((f + "/items.lock").c_str(), intruder, -1), 0);
       }},
      {"lock open to the group",
       [](const std::string& f) { ASSERT_EQ(chmod((f + "/items.lock").c_str(), 0640), 0); }},
  };
  for (const Case& c : cases) {
    const std::string folder = store_.FolderOf(user);
    velmora_test::RemoveTree(folder);
    // The folder link case moves the real folder to this second name, so both names are cleared
    // before each case builds its store.
    velmora_test::RemoveTree(folder + ".real");
    ASSERT_EQ(store_.Apply(user, {Put("alice", "old")}), status::kOk) << c.label;
    const std::string before = velmora_test::ReadFile(folder + "/items.store");
    // A failed ASSERT inside tamper leaves just that function, not the test: the checks below
    // still run, and the failure is recorded all the same.
    c.tamper(folder);
    CredentialItem item;
    EXPECT_EQ(store_.Find(user, "User DT", "alice", &item), status::kDenied) << c.label;
    EXPECT_EQ(store_.Apply(user, {Put("alice", "new")}), status::kDenied) << c.label;
    EXPECT_EQ(store_.Delete(user, "User DT", "alice"), status::kDenied) << c.label;
    // The original bytes may now be at items.store, at real.store or in the moved folder,
    // depending on the case. The names are tried in turn and the first that yields anything is
    // compared, which shows that the refused save and delete wrote nothing.
    std::string after;
    for (const char* name : {"/items.store", "/real.store"})
      if (after.empty()) after = velmora_test::ReadFile(folder + name);
    if (after.empty()) after = velmora_test::ReadFile(folder + ".real/items.store");
    EXPECT_EQ(after, before) << c.label;
  }
  velmora_test::RemoveTree(store_.FolderOf(user) + ".real");
}

TEST_F(CredentialStoreTest, AnotherUserCannotOpenTheStore) {
  const auto user = CredentialDomain::User;
  ASSERT_EQ(store_.Apply(user, {Put("alice", "secret")}), status::kOk);
  int openError = 0, found = 0;
  velmora_test::RunAsUser(*intruder_, [&] {
    int fd = open(PathOf(user, "items.store").c_str(), O_RDONLY | O_CLOEXEC);
    // errno is kept at once, before close or the store's own calls can overwrite it.
    openError = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    CredentialItem item;
    found = store_.Find(user, "User DT", "alice", &item);
  });
  // The folder's mode 0700 already stops another user's path lookup, so open fails with EACCES.
  // The store has to report this as kDenied; kNotFound would make a store it cannot see look like
  // an empty one.
  EXPECT_EQ(openError, EACCES);
  EXPECT_EQ(found, status::kDenied);
}

TEST_F(CredentialStoreTest, UnreadableStoreIsMovedAsideByTheNextSave) {
  const auto user = CredentialDomain::User;
  struct Case {
    const char* label;
    std::function<void(std::string& bytes)> damage;
    bool replaceKey;
  };
  const Case cases[] = {
      {"truncated", [](std::string& b) { b.resize(b.size() / 2); }, false},
      {"one bit flipped", [](std::string& b) { b[b.size() / 2] ^= 0x01; }, false},
      {"empty", [](std::string& b) { b.clear(); }, false},
      {"written with another key", [](std::string&) {}, true},
  };
  for (const Case& c : cases) {
    velmora_test::RemoveTree(store_.FolderOf(user));
    ASSERT_EQ(store_.Apply(user, {Put("alice", "old")}), status::kOk);
    std::string bytes = velmora_test::ReadFile(PathOf(user, "items.store"));
    c.damage(bytes);
    ASSERT_TRUE(velmora_test::WriteFile(PathOf(user, "items.store"), bytes, 0600));
    // WriteFile ran as root, so the owner is set again. A store with a foreign owner is answered
    // with kDenied, and this test needs the store to get as far as its contents, which give
    // kConversion.
    ASSERT_EQ(chown(PathOf(user, "items.store").c_str(), user_->uid, -1), 0);
    if (c.replaceKey) {
      // 32 bytes is the size of a key, so this one passes as a key and fails when it is used on
      // the store. A key of another size would be replaced, which is a different path.
      ASSERT_TRUE(velmora_test::WriteFile(PathOf(user, "items.key"), std::string(32, 'k'), 0600));
      ASSERT_EQ(chown(PathOf(user, "items.key").c_str(), user_->uid, -1), 0);
    }
    std::vector<std::string> notices;
    store_.SetNoticeSink([&notices](const std::string& text) { notices.push_back(text); });

    CredentialItem item;
    // Reading and deleting report the damage but leave the file where it is and send no notice.
    // The save that follows moves it aside, sends one notice and starts a new store.
    EXPECT_EQ(store_.Find(user, "User DT", "alice", &item), status::kConversion) << c.label;
    EXPECT_EQ(store_.Delete(user, "User DT", "alice"), status::kConversion) << c.label;
    EXPECT_TRUE(notices.empty()) << c.label;
    ASSERT_EQ(store_.Apply(user, {Put("bob", "new")}), status::kOk) << c.label;
    EXPECT_EQ(notices.size(), 1u) << c.label;
    EXPECT_EQ(velmora_test::ReadFile(PathOf(user, "items.store.corrupt")), bytes) << c.label;
    struct stat info;
    ASSERT_EQ(lstat(PathOf(user, "items.store.corrupt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << c.label;
    // The new store holds bob alone: alice exists just in the .corrupt copy, so the answer changes
    // from kConversion to kNotFound.
    EXPECT_EQ(store_.Find(user, "User DT", "alice", &item), status::kNotFound) << c.label;
    ASSERT_EQ(store_.Find(user, "User DT", "bob", &item), status::kOk) << c.label;
    EXPECT_EQ(item.data, "new") << c.label;
    // The sink refers to this pass's notices, so it is taken off before that vector is destroyed.
    store_.SetNoticeSink(nullptr);
  }
}

TEST_F(CredentialStoreTest, TwoProcessesSavingKeepEachOthersItems) {
  const auto user = CredentialDomain::User;
  // All items of a store share one file, so a save must carry over what is already there. If two
  // saves read the same old contents, the later replacement would drop the other's item; with 2
  // writers and 30 items each, all 60 must be found at the end.
  constexpr int kItems = 30;
  std::vector<pid_t> writers;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileCredentialStore own;
      int failures = 0;
      for (int i = 0; i < kItems; ++i)
        failures += own.Apply(user, {Put("w" + std::to_string(writer) + "-" + std::to_string(i),
                                         "value")}) != status::kOk;
      // _exit ends the child without running the test framework's exit handlers or flushing output
      // buffers copied by the fork.
      _exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  // Meanwhile every read finds a whole store.
  int exited = 0;
  while (exited < 2) {
    CredentialItem item;
    int found = store_.Find(user, "User DT", "w0-0", &item);
    EXPECT_TRUE(found == status::kOk || found == status::kNotFound) << found;
    // WNOHANG lets the reads go on while the writers work. A reaped writer is set to -1 and
    // skipped by the pid > 0 test, so it is counted once and waitpid is not called with -1, which
    // would mean any child.
    for (pid_t& pid : writers) {
      int result = 0;
      if (pid > 0 && waitpid(pid, &result, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0);
        pid = -1;
        ++exited;
      }
    }
  }
  for (int writer = 0; writer < 2; ++writer)
    for (int i = 0; i < kItems; ++i) {
      CredentialItem item;
      EXPECT_EQ(store_.Find(user, "User DT",
                            "w" + std::to_string(writer) + "-" + std::to_string(i), &item),
                status::kOk);
    }
}

TEST_F(CredentialStoreTest, ProcessesMakingTheStoreAtOnceLockOneFileAndKeepEveryItem) {
  constexpr int kProcesses = 16, kRounds = 4;
  // Travels through a pipe as raw bytes from a copy of the same program. At 24 bytes on 64-bit
  // Linux it is far below PIPE_BUF, so each write arrives whole and reports from several processes
  // do not mix.
  struct Report {
    int process = -1, status = -1;
    dev_t device = 0;
    ino_t inode = 0;
  };
  for (auto domain : {CredentialDomain::User, CredentialDomain::Device}) {
    const std::string folder = store_.FolderOf(domain);
    // The first save makes the store's folder and the level above it.
    const std::string above = folder.substr(0, folder.rfind('/'));
    for (int round = 1; round <= kRounds; ++round) {
      // Every other round starts from the store's folder alone, as a save whose files were then
      // removed leaves it: with no level to make first, no process gets ahead of the others to
      // the lock's creation.
      const bool folderThere = round % 2 == 0;
      const std::string at = std::string(domain == CredentialDomain::User ? "user" : "device") +
                             " store, round " + std::to_string(round) +
                             (folderThere ? ", its folder there" : "");
      velmora_test::RemoveTree(above);
      if (folderThere) {
        ASSERT_EQ(store_.Apply(domain, {Put("seed", "value")}), status::kOk) << at;
        for (const char* name : {"items.store", "items.key", "items.lock"})
          ASSERT_EQ(unlink(PathOf(domain, name).c_str()), 0) << at << ": " << name;
      }
      // ready tells the test that a child has reached the start, release holds the children there
      // until it is closed, and reports brings their results back. A reader sees the end of a pipe
      // when the last copy of its write end is closed, so each process must close the ends it does
      // not use.
      int ready[2], release[2], reports[2];
      ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(reports, O_CLOEXEC), 0);
      std::vector<pid_t> processes;
      for (int process = 0; process < kProcesses; ++process) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          close(ready[0]);
          // A copy of this end left open in one child would keep the reads on release waiting in
          // all of them after the test had closed its own.
          close(release[1]);
          close(reports[0]);
          // Half are the console user's own processes where the store lets them in.
          if (domain == CredentialDomain::User && process % 2 == 1 &&
              (setresgid(user_->gid, user_->gid, user_->gid) != 0 ||
               setresuid(user_->uid, user_->uid, user_->uid) != 0))
            _exit(1);
          // For the user store 8 of the 16 children now run as the console user and 8 as root, so
          // files made by either must serve both. For the device store all 16 are root.
          FileCredentialStore own;
          Report report;
          report.process = process;
          // The hook is called during the save, before the store is replaced, while the lock is
          // held. If no lock is found, device and inode stay 0 and the comparison with items.lock
          // fails.
          own.SetBeforeReplaceHook([&report] { LockedFile(&report.device, &report.inode); });
          char byte = 0;
          if (write(ready[1], &byte, 1) != 1) _exit(1);
          close(ready[1]);  // the test sees the end once every process is ready or gone
          // Ends for all at once, when the test closes the other end.
          while (read(release[0], &byte, 1) > 0) {
          }
          report.status = own.Apply(domain, {Put("p" + std::to_string(process), "value")});
          _exit(write(reports[1], &report, sizeof report) == sizeof report ? 0 : 1);
        }
        processes.push_back(pid);
      }
      // The test's own write ends have to go too. Otherwise a child that died before reporting
      // ready would leave the first loop waiting, and the loop over the reports would not see an
      // end.
      close(ready[1]);
      close(release[0]);
      close(reports[1]);
      // Every one waits at the start before any goes.
      char byte;
      // Ends after 16 bytes or at the end of the pipe, so a child that is gone early shortens the
      // count instead of hanging the test.
      for (int waiting = 0; waiting < kProcesses && read(ready[0], &byte, 1) == 1; ++waiting) {
      }
      close(ready[0]);
      close(release[1]);
      // The children can be reaped before their reports are read because 16 reports of 24 bytes,
      // 384 in all, fit in the pipe's buffer and no child blocks on its write.
      for (pid_t pid : processes) {
        int result = 0;
        ASSERT_EQ(waitpid(pid, &result, 0), pid) << at;
        EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0) << at;
      }
      // Read once all children have ended: the file now at the lock's name must be the one each of
      // them held. Two processes holding different files would both go ahead, and one could
      // overwrite the other's item.
      struct stat lock;
      ASSERT_EQ(lstat(PathOf(domain, "items.lock").c_str(), &lock), 0) << at;
      Report report;
      int reported = 0;
      for (; read(reports[0], &report, sizeof report) == sizeof report; ++reported) {
        const std::string who = at + ", process " + std::to_string(report.process);
        EXPECT_EQ(report.status, status::kOk) << who;
        if (report.status == status::kOk) {
          EXPECT_TRUE(report.device == lock.st_dev && report.inode == lock.st_ino)
              << who << " locked another file";
        }
      }
      close(reports[0]);
      EXPECT_EQ(reported, kProcesses) << at;
      for (int process = 0; process < kProcesses; ++process) {
        CredentialItem item;
        EXPECT_EQ(store_.Find(domain, "User DT", "p" + std::to_string(process), &item),
                  status::kOk)
            << at << ", process " << process;
      }
      // The exact lists also catch leftovers, such as a temporary folder beside the store or a
      // temporary file in it.
      EXPECT_EQ(velmora_test::FolderEntries(above),
                std::vector<std::string>{folder.substr(folder.rfind('/') + 1)})
          << at;
      EXPECT_EQ(velmora_test::FolderEntries(folder),
                (std::vector<std::string>{"items.key", "items.lock", "items.store"}))
          << at;
      // The EXPECT checks do not end the test, so this stops after the first bad round and leaves
      // its folders in place to look at.
      if (HasFailure()) return;
    }
    velmora_test::RemoveTree(above);
  }
}

TEST_F(CredentialStoreTest, WriterKilledBeforeTheRenameLeavesTheOldContents) {
  const auto user = CredentialDomain::User;
  ASSERT_EQ(store_.Apply(user, {Put("alice", "old")}), status::kOk);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FileCredentialStore dying;
    // SIGKILL cannot be caught, so the child dies at the hook with no destructor or clean-up run.
    // Should the hook not be called, the child reaches _exit(0) and the WIFSIGNALED check below
    // fails.
    dying.SetBeforeReplaceHook([] { raise(SIGKILL); });
    dying.Apply(user, {Put("alice", "new")});
    _exit(0);
  }
  int result = 0;
  ASSERT_EQ(waitpid(pid, &result, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(result));
  CredentialItem item;
  ASSERT_EQ(store_.Find(user, "User DT", "alice", &item), status::kOk);
  EXPECT_EQ(item.data, "old");
  // The next writer clears what the dead one left behind.
  ASSERT_EQ(store_.Apply(user, {Put("bob", "b")}), status::kOk);
  for (const std::string& name : velmora_test::FolderEntries(store_.FolderOf(user)))
    EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
}

TEST_F(CredentialStoreTest, KeyThatCannotBeAKeyIsReplacedAndWhatItSealedIsGone) {
  const auto user = CredentialDomain::User;
  const uid_t owner = user_->uid, intruder = intruder_->uid;
  auto file = [](const std::string& path, size_t size, uid_t uid) {
    ASSERT_TRUE(velmora_test::WriteFile(path, std::string(size, 'k'), 0600));
    ASSERT_EQ(chown(path.c_str(), uid, -1), 0);
  };
  struct Case {
    const char* label;
    std::function<void(const std::string& key)> plant;
  };
  // A key is 32 bytes in a regular file owned by the store's owner. Sizes 0, 16 and 33 break the
  // first rule, the FIFO the second and the remaining cases the third. Each is replaced by the
  // next save, whereas a link at the key's name is refused with kDenied, as the tampering cases
  // show.
  const Case cases[] = {
      {"empty, root's", [&](const std::string& k) { file(k, 0, 0); }},
      {"empty, the user's", [&](const std::string& k) { file(k, 0, owner); }},
      {"half a key", [&](const std::string& k) { file(k, 16, owner); }},
      {"too long", [&](const std::string& k) { file(k, 33, owner); }},
      {"a key's size, root's", [&](const std::string& k) { file(k, 32, 0); }},
      {"a key's size, another user's", [&](const std::string& k) { file(k, 32, intruder); }},
      {"a FIFO",
       [&](const std::string& k) {
         ASSERT_EQ(mkfifo(k.c_str(), 0600), 0);
         ASSERT_EQ(chown(k.c_str(), owner, -1), 0);
       }},
  };
  for (const Case& c : cases) {
    // Without a store nothing was sealed, so alice is simply not found. With one, the key that
    // sealed it is gone and the read gives kConversion until the save starts a new store.
    for (const bool sealedStore : {false, true}) {
      const std::string label = std::string(c.label) + (sealedStore ? ", beside a store" : "");
      velmora_test::RemoveTree(store_.FolderOf(user));
      ASSERT_EQ(store_.Apply(user, {Put("alice", "old")}), status::kOk) << label;
      ASSERT_EQ(unlink(PathOf(user, "items.key").c_str()), 0) << label;
      if (!sealedStore) {
        ASSERT_EQ(unlink(PathOf(user, "items.store").c_str()), 0) << label;
      }
      c.plant(PathOf(user, "items.key"));

      CredentialItem item;
      EXPECT_EQ(store_.Find(user, "User DT", "alice", &item),
                sealedStore ? status::kConversion : status::kNotFound)
          << label;
      ASSERT_EQ(store_.Apply(user, {Put("bob", "new")}), status::kOk) << label;
      // A new object knows just what is on disk, so finding bob through it shows that the
      // replacement key was really saved and not merely remembered by store_.
      FileCredentialStore next;
      ASSERT_EQ(next.Find(user, "User DT", "bob", &item), status::kOk) << label;
      EXPECT_EQ(item.data, "new") << label;
      EXPECT_EQ(next.Find(user, "User DT", "alice", &item), status::kNotFound) << label;
      struct stat info;
      ASSERT_EQ(lstat(PathOf(user, "items.key").c_str(), &info), 0) << label;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << label;
      EXPECT_EQ(info.st_uid, owner) << label;
      EXPECT_EQ(info.st_mode & 07777, 0600u) << label;
      EXPECT_EQ(info.st_size, 32) << label;
    }
  }
}

TEST_F(CredentialStoreTest, KilledAtEveryStepOfMakingTheStoreTheNextSaveAndReadSucceed) {
  for (auto domain : {CredentialDomain::User, CredentialDomain::Device}) {
    const uid_t owner = domain == CredentialDomain::User ? user_->uid : 0;
    const std::string folder = store_.FolderOf(domain);
    // The folder above the store's own is made by the first save too.
    const std::string above = folder.substr(0, folder.rfind('/'));
    bool ended = false;
    // Each pass kills the first save one system call later than the pass before. When the save
    // ends before its nth call it has run untouched; that pass makes the same checks and is the
    // last.
    for (int call = 1; !ended; ++call) {
      ASSERT_LT(call, 5000) << "the first save never ended";
      velmora_test::RemoveTree(above);
      int exitStatus = -1;
      const bool killed = KilledAtCall(call, [domain] {
        FileCredentialStore dying;
        return dying.Apply(domain, {Put("alice", "first")}) == status::kOk;
      }, &exitStatus);
      if (!killed) {
        // Zero means that Apply answered kOk in the child. It also rules out a trace that did not
        // get going, since that leaves -1.
        ASSERT_EQ(exitStatus, 0) << "the first save, untouched, failed";
        ended = true;
      }
      const std::string at = "killed at call " + std::to_string(call);
      // Nothing is tidied between the kill and this save, so it has to cope with whatever the dead
      // one left, from no folder at all to a finished store.
      ASSERT_EQ(store_.Apply(domain, {Put("bob", "second")}), status::kOk) << at;
      CredentialItem item;
      ASSERT_EQ(store_.Find(domain, "User DT", "bob", &item), status::kOk) << at;
      EXPECT_EQ(item.data, "second") << at;
      // Whether alice is there depends on whether the kill came before or after her store was put
      // in place, so both answers are right. Any other status would mean a half-made store was
      // left in the way.
      const int first = store_.Find(domain, "User DT", "alice", &item);
      if (first == status::kOk) {
        EXPECT_EQ(item.data, "first") << at;
      } else {
        EXPECT_EQ(first, status::kNotFound) << at;
      }
      struct stat info;
      ASSERT_EQ(lstat(PathOf(domain, "items.key").c_str(), &info), 0) << at;
      EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_uid == owner &&
                  (info.st_mode & 07777) == 0600 && info.st_size == 32)
          << at;
      for (const std::string& name : velmora_test::FolderEntries(folder))
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << at << ": " << name;
    }
    velmora_test::RemoveTree(above);
  }
}

TEST_F(CredentialStoreTest, LockHeldByTheOwnerIsRefusedWithinTheBound) {
  const auto user = CredentialDomain::User;
  ASSERT_EQ(store_.Apply(user, {Put("alice", "secret")}), status::kOk);
  // The console user's own process holds the lock of their own store.
  auto holder = std::make_unique<velmora_test::HeldFileLock>(*user_, PathOf(user, "items.lock"));
  ASSERT_TRUE(holder->held());
  std::atomic<bool> done{false};
  int found = 0, applied = 0;
  std::thread caller([&] {
    CredentialItem item;
    found = store_.Find(user, "User DT", "alice", &item);
    applied = store_.Apply(user, {Put("bob", "b")});
    done = true;
  });
  // The 30 seconds cover both calls together, so the store has to give up on the lock well within
  // that. Releasing the holder before join lets a caller that is still waiting finish, so the test
  // fails instead of hanging.
  const bool returned = velmora_test::WaitUntil([&] { return done.load(); }, 30000);
  holder.reset();
  caller.join();
  EXPECT_TRUE(returned) << "still waiting for the lock";
  // Both results are plain ints written by the other thread; they are read after join, which makes
  // those writes visible here.
  EXPECT_EQ(found, status::kDenied);
  EXPECT_EQ(applied, status::kDenied);
  // Let go, the store answers again, as it was.
  CredentialItem item;
  ASSERT_EQ(store_.Find(user, "User DT", "alice", &item), status::kOk);
  EXPECT_EQ(item.data, "secret");
  EXPECT_EQ(store_.Find(user, "User DT", "bob", &item), status::kNotFound);
}

}  // namespace
