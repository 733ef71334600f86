/*
 * Starts child processes and collects them. Spawn and SpawnPiped use posix_spawn; SpawnAsUser
 * forks by hand, because it changes ids between fork and exec and reports which step failed. All
 * three build the argument and environment vectors before the child exists, and close the parent's
 * copies of the child's pipe ends afterwards so that end of file can arrive. A child started
 * without waiting is left to the caller, who collects it with WaitForChild, WaitForChildFor or
 * DetachChild.
 */
#include "platform/Process.h"

#include "platform/Settings.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// The NULL-terminated vectors exec wants; they point into the strings they were built from.
std::vector<char*> ArgumentVector(const SpawnRequest& request) {
  // The pointers hold only while the request lives unchanged. The casts are there because exec
  // takes char* although it does not modify the strings.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.path.c_str()));
  for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<char*> EnvironmentVector(const std::vector<std::string>& environment) {
  // An empty list yields just the terminator, which gives the child an empty environment and not
  // the parent's.
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// Ends at end of file, which comes once every process holding the write end has closed it,
// including descendants that inherited it. A read error ends it too, keeping what was read so far.
void ReadAll(int fd, std::string* out) {
  char buffer[8192];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out->append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

// What a SpawnAsUser child reports through its close-on-exec pipe when it stops before exec.
struct ChildFailure {
  int step;
  // An errno value; the id and group checks, which compare values, report EPERM.
  int error;
};

// Listed in the order the child takes the steps. Numbering starts at 1, so a zeroed ChildFailure
// matches no step.
enum ChildStep {
  kStepGroups = 1,
  kStepGid,
  kStepUid,
  kStepCheckUid,
  kStepCheckGid,
  kStepCheckGroups,
  kStepRegainRoot,
  kStepStreams,
  kStepWorkingFolder,
  kStepDescriptors,
  kStepExec,
};

const char* StepName(int step) {
  switch (step) {
    case kStepGroups: return "setgroups";
    case kStepGid: return "setresgid";
    case kStepUid: return "setresuid";
    case kStepCheckUid: return "check user ids";
    case kStepCheckGid: return "check group ids";
    case kStepCheckGroups: return "check groups";
    case kStepRegainRoot: return "check root cannot be regained";
    case kStepStreams: return "standard streams";
    case kStepWorkingFolder: return "working folder";
    case kStepDescriptors: return "close descriptors";
    case kStepExec: return "exec";
    default: return "unknown";
  }
}

#ifndef CLOSE_RANGE_CLOEXEC
// Makes close_range mark descriptors close-on-exec instead of closing them, so the report pipe
// stays usable until exec.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Only async-signal-safe calls from here on: the parent may have other threads whose locks
// were copied in whatever state they were.
[[noreturn]] void ChildFail(int reportFd, int step, int error) {
  ChildFailure failure{step, error};
  ssize_t written = write(reportFd, &failure, sizeof failure);
  (void)written;
  // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
  // and flush a second time.
  _exit(kUserSwitchFailedStatus);
}

bool NameIs(const std::string& entry, const char* name) {
  const size_t length = std::char_traits<char>::length(name);
  // The "=" must follow at once: "LANG" matches "LANG=de" but not "LANGUAGE=de".
  return entry.size() > length && entry.compare(0, length, name) == 0 && entry[length] == '=';
}

bool PassedToOtherUser(const std::string& entry) {
  static const char* const kNames[] = {"LANG", "LANGUAGE", "TZ", "TERM", "DISPLAY",
                                       "WAYLAND_DISPLAY"};
  for (const char* name : kNames) {
    if (NameIs(entry, name)) return true;
  }
  // Takes LC_ALL, LC_TIME and the like by their prefix.
  return entry.compare(0, 3, "LC_") == 0 && entry.find('=') != std::string::npos;
}

std::vector<std::string> EnvironmentForUser(const SpawnRequest& request, const UserInfo& user,
                                            const std::string& home) {
  std::vector<std::string> env;
  if (request.environment) {
    for (const auto& entry : *request.environment) {
      // These four are appended below with the user's values. An entry kept here would come first,
      // and getenv commonly returns the first of two.
      if (NameIs(entry, "HOME") || NameIs(entry, "USER") || NameIs(entry, "LOGNAME") ||
          NameIs(entry, "PATH"))
        continue;
      env.push_back(entry);
    }
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (PassedToOtherUser(*entry)) env.push_back(*entry);
    }
    // The user's own session folder and bus, so a desktop program reaches the user's session.
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    struct stat info;
    // Set only when the folder exists and belongs to the user, and the bus only when its socket
    // does too; a user without a session gets neither.
    if (stat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == user.uid) {
      env.push_back("XDG_RUNTIME_DIR=" + runtime);
      const std::string bus = runtime + "/bus";
      if (stat(bus.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == user.uid)
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
    }
  }
  env.push_back("HOME=" + home);
  env.push_back("USER=" + user.name);
  env.push_back("LOGNAME=" + user.name);
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  return env;
}

bool GroupsOf(const UserInfo& user, std::vector<gid_t>* out) {
  // A first guess. When the buffer is too small, getgrouplist fails and puts the needed count in
  // wanted: with 40 groups the first round fails at 32 and the second succeeds at 40. Further
  // rounds cover a membership that grows between calls.
  int count = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
    out->assign(static_cast<size_t>(count), 0);
    int wanted = count;
    if (getgrouplist(user.name.c_str(), user.gid, out->data(), &wanted) >= 0) {
      out->resize(static_cast<size_t>(wanted));
      // Without duplicates, the size can be compared with the count that getgroups gives in the
      // child.
      std::sort(out->begin(), out->end());
      out->erase(std::unique(out->begin(), out->end()), out->end());
      return true;
    }
    // A failure that asks for no more room is not about the size, so another round would not help.
    if (wanted <= count) return false;
    count = wanted;
  }
  return false;
}

#if defined(SYS_pidfd_open)
int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
#else
// Without the system call, WaitForChildFor falls back to short sleeps.
int OpenPidfd(pid_t) {
  errno = ENOSYS;
  return -1;
}
#endif

}  // namespace

// Blocks until the child ends, retrying when a signal interrupts the wait. False means there was
// no such child to collect, and the result is left alone.
bool WaitForChild(pid_t pid, SpawnResult* result) {
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return false;
  if (WIFEXITED(status)) {
    result->exited = true;
    result->exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->exited = false;
    // The shell's convention: SIGKILL, 9, gives 137. The exited flag tells this apart from a
    // program that returned 137 itself.
    result->exitStatus = 128 + WTERMSIG(status);
  }
  return true;
}

// True once the program has started and, with wait, has been collected as well. With captureOutput
// the call lasts until the output is closed, even when wait is false. The pid is set before
// waiting, so it is known even if the wait fails.
bool Spawn(const SpawnRequest& request, bool wait, SpawnResult* result) {
  *result = SpawnResult();
  if (request.path.empty()) {
    result->spawnError = EINVAL;
    return false;
  }
  std::vector<char*> argv = ArgumentVector(request);

  std::vector<char*> envp;
  if (request.environment) envp = EnvironmentVector(*request.environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (request.captureOutput) {
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the copies
    // dup2 makes in the child do not carry the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      result->spawnError = errno;
      posix_spawn_file_actions_destroy(&actions);
      return false;
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (request.mergeStderr) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  } else if (request.outputToNull) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!request.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str());
  // dup2 onto the same number would keep close-on-exec: go through a fresh copy.
  std::vector<int> copies;
  for (const auto& passed : request.passDescriptors) {
    int from = passed.fd;
    if (from == passed.as) {
      // The copy takes the lowest free number from 10 up and is itself close-on-exec, so after
      // exec only the dup2 target remains.
      from = fcntl(passed.fd, F_DUPFD_CLOEXEC, 10);
      if (from < 0) continue;
      copies.push_back(from);
    }
    posix_spawn_file_actions_adddup2(&actions, from, passed.as);
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, request.path.c_str(), &actions, nullptr, argv.data(),
                       request.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  for (int copy : copies) close(copy);
  // While the parent held this write end, ReadAll would never see end of file.
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    result->spawnError = rc;
    return false;
  }
  result->pid = pid;
  if (pipeFds[0] >= 0) {
    // Read before waiting: a child with much output would block on a full pipe otherwise.
    ReadAll(pipeFds[0], &result->output);
    close(pipeFds[0]);
  }
  if (!wait) return true;
  return WaitForChild(pid, result);
}

bool AddToolSettings(SpawnRequest* request) {
  const int fd = ToolSettingsDescriptor();
  if (fd < 0) return false;
  // Placed first, ahead of the program's own arguments. Each call adds the pair again, so a
  // request should pass through here once.
  request->arguments.insert(request->arguments.begin(),
                            {"--settings-fd", std::to_string(kToolSettingsDescriptor)});
  request->passDescriptors.push_back({fd, kToolSettingsDescriptor});
  return true;
}

// The child drops to the user, verifies that it did, sets up streams, folder and descriptors, and
// then calls exec. The parent learns the outcome from the report pipe before it returns, so a
// failed step is known even without wait.
bool SpawnAsUser(const SpawnRequest& request, const UserInfo& user, bool wait,
                 SpawnResult* result) {
  *result = SpawnResult();
  if (request.path.empty()) {
    result->spawnError = EINVAL;
    return false;
  }
  // Everything the child needs is made here: after fork it may not allocate or take locks.
  std::vector<gid_t> groups;
  if (!GroupsOf(user, &groups)) {
    result->userSwitchFailed = true;
    result->failedStep = "group list";
    result->spawnError = EINVAL;
    return false;
  }
  // One slot more than wanted: a single extra group shows as a different count, and more make
  // getgroups fail. It also keeps the size from being 0, which would ask for the count alone.
  std::vector<gid_t> groupsSeen(groups.size() + 1);
  const std::string home = HomeFolderOf(user);
  const std::vector<std::string> env = EnvironmentForUser(request, user, home);
  std::vector<char*> envp = EnvironmentVector(env);
  std::vector<char*> argv = ArgumentVector(request);
  const long openMax = sysconf(_SC_OPEN_MAX);
  // Bounds the loop that stands in for close_range. sysconf may give -1 for no limit, and a huge
  // limit would make the loop slow; both cases use 65,536.
  const int highestFd = openMax > 0 && openMax < 1 << 20 ? static_cast<int>(openMax) : 1 << 16;
  const uid_t uid = user.uid;
  const gid_t gid = user.gid;

  int reportPipe[2] = {-1, -1};
  if (pipe2(reportPipe, O_CLOEXEC) != 0) {
    result->spawnError = errno;
    return false;
  }
  int outputPipe[2] = {-1, -1};
  if (request.captureOutput && pipe2(outputPipe, O_CLOEXEC) != 0) {
    result->spawnError = errno;
    close(reportPipe[0]);
    close(reportPipe[1]);
    return false;
  }

  // No signal handler of the parent may run in the child before exec.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = fork();
  if (pid == 0) {
    const int report = reportPipe[1];
    // Raw system calls, because the C library's wrappers try to change the ids of all threads,
    // which does not suit a child forked from a threaded process. Groups and group id go before
    // the user id: once root is given up, they may no longer be changed.
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) ChildFail(report, kStepGroups, errno);
    if (syscall(SYS_setresgid, gid, gid, gid) != 0) ChildFail(report, kStepGid, errno);
    if (syscall(SYS_setresuid, uid, uid, uid) != 0) ChildFail(report, kStepUid, errno);
    uid_t ruid, euid, suid;
    // All three ids must match; a saved id of 0 would leave a way back to root.
    if (getresuid(&ruid, &euid, &suid) != 0 || ruid != uid || euid != uid || suid != uid)
      ChildFail(report, kStepCheckUid, EPERM);
    gid_t rgid, egid, sgid;
    if (getresgid(&rgid, &egid, &sgid) != 0 || rgid != gid || egid != gid || sgid != gid)
      ChildFail(report, kStepCheckGid, EPERM);
    int seen = getgroups(static_cast<int>(groupsSeen.size()), groupsSeen.data());
    if (seen < 0 || static_cast<size_t>(seen) != groups.size())
      ChildFail(report, kStepCheckGroups, EPERM);
    // With equal counts and no duplicates, finding each group among the wanted ones proves that
    // the sets are the same.
    for (int i = 0; i < seen; ++i) {
      bool known = false;
      for (gid_t wanted : groups) known = known || wanted == groupsSeen[static_cast<size_t>(i)];
      if (!known) ChildFail(report, kStepCheckGroups, EPERM);
    }
    // Here success is the failure: the kernel must refuse user id 0 to a process that has given up
    // root.
    if (uid != 0 && syscall(SYS_setuid, 0) == 0) ChildFail(report, kStepRegainRoot, EPERM);

    if (request.captureOutput) {
      if (dup2(outputPipe[1], STDOUT_FILENO) < 0) ChildFail(report, kStepStreams, errno);
      if (request.mergeStderr && dup2(outputPipe[1], STDERR_FILENO) < 0)
        ChildFail(report, kStepStreams, errno);
    } else if (request.outputToNull) {
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null < 0) ChildFail(report, kStepStreams, errno);
      if (dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0)
        ChildFail(report, kStepStreams, errno);
    }
    // Checked as the user: a folder the user cannot enter stops the launch.
    if (!request.workingDirectory.empty()) {
      if (chdir(request.workingDirectory.c_str()) != 0) ChildFail(report, kStepWorkingFolder, errno);
    } else if (chdir(home.c_str()) != 0) {
      // A home that does not exist is replaced by "/"; one that exists but cannot be entered stops
      // the launch.
      if (errno != ENOENT || chdir("/") != 0) ChildFail(report, kStepWorkingFolder, errno);
    }
    // Descriptors a root process holds must not reach a program of the user, except those the
    // request hands over.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Taken when close_range fails, for instance where the kernel lacks it. EBADF just means
      // that the number is not open.
      for (int fd = 3; fd < highestFd; ++fd) {
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 && errno != EBADF)
          ChildFail(report, kStepDescriptors, errno);
      }
    }
    // Must follow the marking above, which would otherwise flag these descriptors as well.
    for (const SpawnRequest::PassedDescriptor& passed : request.passDescriptors) {
      // dup2 onto the same number changes nothing and would leave the flag set, so it is cleared
      // directly.
      const bool ok = passed.fd == passed.as ? fcntl(passed.as, F_SETFD, 0) == 0
                                             : dup2(passed.fd, passed.as) >= 0;
      if (!ok) ChildFail(report, kStepDescriptors, errno);
    }
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    // Done while signals are still blocked, so one that is pending meets its default action when
    // the mask is cleared. SIGKILL and SIGSTOP refuse the change, which makes no difference as
    // they cannot be handled anyway.
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(request.path.c_str(), argv.data(), envp.data());
    ChildFail(report, kStepExec, errno);
  }
  // Saved at once, before the calls below can overwrite errno.
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The parent's own write end would keep the read below from ever reaching end of file.
  close(reportPipe[1]);
  if (outputPipe[1] >= 0) close(outputPipe[1]);
  if (pid < 0) {
    close(reportPipe[0]);
    if (outputPipe[0] >= 0) close(outputPipe[0]);
    result->spawnError = forkError;
    return false;
  }

  // End of file without a report: exec succeeded and closed the pipe.
  ChildFailure failure{0, 0};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = read(reportPipe[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(reportPipe[0]);
  if (got != 0) {
    if (outputPipe[0] >= 0) close(outputPipe[0]);
    SpawnResult ended;
    // The child is on its way out; it is collected here because the caller gets no pid for it.
    WaitForChild(pid, &ended);
    // An incomplete report names no usable step or error, so it becomes EIO at step "report".
    result->spawnError = got == sizeof failure && failure.error != 0 ? failure.error : EIO;
    result->failedStep = got == sizeof failure ? StepName(failure.step) : "report";
    // Any step before exec counts as a failed switch, the working folder included. A failed exec
    // does not, since by then the process already ran as the user.
    result->userSwitchFailed = got != sizeof failure || failure.step != kStepExec;
    return false;
  }
  result->pid = pid;
  if (outputPipe[0] >= 0) {
    // Reading this after the report pipe cannot stall the child: it writes nothing here before
    // exec, and exec ends the report.
    ReadAll(outputPipe[0], &result->output);
    close(outputPipe[0]);
  }
  if (!wait) return true;
  return WaitForChild(pid, result);
}

// Alternates a non-blocking waitpid with a bounded pause. waitpid comes first, so a timeout of 0
// or less still makes one check. After TimedOut the child is not collected and remains the
// caller's.
WaitOutcome WaitForChildFor(pid_t pid, int timeoutMs, SpawnResult* result) {
  // The steady clock keeps the deadline right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int pidfd = OpenPidfd(pid);
  while (true) {
    int status = 0;
    pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) {
      if (pidfd >= 0) close(pidfd);
      return WaitOutcome::Failed;
    }
    if (waited == pid) {
      if (pidfd >= 0) close(pidfd);
      if (WIFEXITED(status)) {
        result->exited = true;
        result->exitStatus = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        result->exited = false;
        result->exitStatus = 128 + WTERMSIG(status);
      }
      return WaitOutcome::Ended;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so less than one counts as none.
    if (left.count() <= 0) {
      if (pidfd >= 0) close(pidfd);
      return WaitOutcome::TimedOut;
    }
    if (pidfd >= 0) {
      // Readable once the child has ended.
      struct pollfd entry = {pidfd, POLLIN, 0};
      // The result is not needed: whether the child ended, the time ran out or a signal arrived,
      // the loop checks again.
      poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      // With 25 ms left this sleeps about 10, 10 and 5 ms.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

// Takes over a child nobody will wait for. Each call also sweeps the earlier ones, so an ended
// child may stay a zombie until the next call. A pid of 0 or less only sweeps.
void DetachChild(pid_t pid) {
  static std::mutex* lock = new std::mutex();  // used until the process ends
  static std::vector<pid_t>* children = new std::vector<pid_t>();
  std::lock_guard<std::mutex> guard(*lock);
  if (pid > 0) children->push_back(pid);
  children->erase(std::remove_if(children->begin(), children->end(),
                                 [](pid_t child) {
                                   int status = 0;
                                   pid_t waited = waitpid(child, &status, WNOHANG);
                                   // ECHILD means that it was already collected elsewhere, so it
                                   // is dropped; 0 means that it still runs and stays listed.
                                   return waited == child || (waited < 0 && errno == ECHILD);
                                 }),
                  children->end());
}

// On success the caller owns both descriptors and the pid: it closes the former and collects the
// child. On failure nothing stays open and error holds the errno value. The request's
// captureOutput, mergeStderr and passDescriptors play no part here.
bool SpawnPiped(const SpawnRequest& request, PipedChild* child, int* error) {
  *child = PipedChild();
  *error = 0;
  if (request.path.empty()) {
    *error = EINVAL;
    return false;
  }
  std::vector<char*> argv = ArgumentVector(request);
  std::vector<char*> envp;
  if (request.environment) envp = EnvironmentVector(*request.environment);

  // A socket for the input: send() with MSG_NOSIGNAL cannot raise SIGPIPE in a threaded caller.
  int inputFds[2] = {-1, -1};
  int outputFds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputFds) != 0) {
    *error = errno;
    return false;
  }
  if (pipe2(outputFds, O_CLOEXEC) != 0) {
    *error = errno;
    close(inputFds[0]);
    close(inputFds[1]);
    return false;
  }
  // The child only reads its input and only writes its output.
  shutdown(inputFds[0], SHUT_WR);
  shutdown(inputFds[1], SHUT_RD);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputFds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputFds[1], STDOUT_FILENO);
  // Otherwise standard error stays the caller's own; it is not mixed into the output pipe.
  if (request.outputToNull)
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!request.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str());
  // Descriptors the caller's other threads opened without close-on-exec stay with the caller.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Signal mask and handlers of the caller are not the child's business.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and the default set take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, request.path.c_str(), &actions, &attributes, argv.data(),
                       request.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(inputFds[0]);
  close(outputFds[1]);
  if (rc != 0) {
    close(inputFds[1]);
    close(outputFds[0]);
    *error = rc;
    return false;
  }
  // The flag belongs to one end's open file, and the two ends have separate ones, so the child's
  // input and output stay blocking.
  fcntl(inputFds[1], F_SETFL, fcntl(inputFds[1], F_GETFL) | O_NONBLOCK);
  fcntl(outputFds[0], F_SETFL, fcntl(outputFds[0], F_GETFL) | O_NONBLOCK);
  child->pid = pid;
  child->input = inputFds[1];
  child->output = outputFds[0];
  return true;
}

// Gives the number of bytes taken, which may be less than size, so the caller sends the rest
// later. 0 means that the socket is full for now, and -1 that sending failed, as when the child
// has closed its input.
long SendToChild(int fd, const void* data, size_t size) {
  while (true) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace platform
