/*
 * Measures a process's memory from /proc, ends and reaps a child through the functions of
 * Process.h, and finds the folder of the running program.
 */
#include "platform/ProcessWatch.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Process.h"

namespace platform {

bool ResidentBytes(pid_t pid, uint64_t* bytes) {
  if (pid <= 0) return false;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // The status file is a few KiB; one buffer holds it.
  char buffer[8192];
  size_t used = 0;
  while (used < sizeof buffer - 1) {
    ssize_t n = read(fd, buffer + used, sizeof buffer - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  buffer[used] = '\0';
  // The leading newline ties the match to the start of a line. "\nVmRSS:\t  1234 kB" gives 1234 *
  // 1024 = 1263616 bytes.
  static const char kKey[] = "\nVmRSS:";
  const char* line = std::strstr(buffer, kKey);
  if (line == nullptr) return false;
  const char* p = line + sizeof kKey - 1;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t kib = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (kib > (UINT64_MAX - 9) / 10) return false;
    kib = kib * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (std::strncmp(p, " kB", 3) != 0) return false;
  *bytes = kib * 1024;
  return true;
}

void KillAndReap(pid_t pid, int waitMs) {
  // To kill, zero or a negative pid means a group of processes, which must not be hit here.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  SpawnResult ended;
  // Only a timeout hands the child over; on Ended it has been waited for already and its pid may
  // be in use again.
  if (WaitForChildFor(pid, waitMs, &ended) == WaitOutcome::TimedOut) DetachChild(pid);
}

std::string ExecutableFolder() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string exe(buffer, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

}  // namespace platform
