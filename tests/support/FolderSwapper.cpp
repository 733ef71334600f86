#include "FolderSwapper.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velmora_test {

namespace {

long Exchange(const char* first, const char* second) {
  return syscall(SYS_renameat2, AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
}

}  // namespace

FolderSwapper::FolderSwapper(const platform::UserInfo& user, const std::string& first,
                             const std::string& second)
    : first_(first), second_(second) {
  int counts[2];
  if (pipe2(counts, O_CLOEXEC) != 0) return;
  // The child stops at a SIGTERM it only ever sees as pending, so it always reports its count
  // and the parent can put the names back.
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &previous);
  pid_ = fork();
  if (pid_ == 0) {
    // Only system calls from here on: the parent has threads.
    close(counts[0]);
    const gid_t groups[1] = {user.gid};
    if (setgroups(1, groups) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(127);
    long made = 0;
    while (true) {
      if (Exchange(first.c_str(), second.c_str()) == 0) ++made;
      sigset_t pending;
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM)) break;
    }
    (void)!write(counts[1], &made, sizeof made);
    _exit(0);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(counts[1]);
  countFd_ = counts[0];
  if (pid_ < 0) {
    close(countFd_);
    countFd_ = -1;
  }
}

FolderSwapper::~FolderSwapper() { Stop(); }

long FolderSwapper::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    long made = 0;
    ssize_t got;
    while ((got = read(countFd_, &made, sizeof made)) < 0 && errno == EINTR) {
    }
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (got == static_cast<ssize_t>(sizeof made)) {
      count_ = made;
      if (made % 2 != 0) Exchange(first_.c_str(), second_.c_str());
    }
  }
  if (countFd_ >= 0) {
    close(countFd_);
    countFd_ = -1;
  }
  return count_;
}

}  // namespace velmora_test
