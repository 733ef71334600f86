/*
 * Reads process facts from /proc and sends signals to processes. ReadProcessTable walks the
 * numeric folder names and takes an entry from each process's comm and status files, while the
 * application functions follow the exe link and cut the bundle name out of the path. These reads
 * are separate, so a pid may change hands between two of them. To tie them together, take a
 * ProcessReference first, read, then ask StillPresent before using the result.
 */
#include "platform/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform {

namespace {

// Accepts only a nonzero decimal pid, so names such as "self" are turned away. The limit is tested
// after each digit, which stops a long digit string early.
bool ParsePid(const char* text, pid_t* out) {
  if (*text == '\0') return false;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 0x7fffffffL) return false;
  }
  if (value == 0) return false;
  *out = static_cast<pid_t>(value);
  return true;
}

bool ReadShortName(pid_t pid, std::string* out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  if (!in) return false;
  std::getline(in, *out);
  return !in.bad();
}

bool ReadEffectiveUid(pid_t pid, uid_t* out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    if (line.compare(0, 4, "Uid:") != 0) continue;
    // Steps past the real uid: in "Uid:\t1000\t0\t0\t0" the first strtoul stops after 1000 and the
    // second gives 0. When end equals p no number was found.
    const char* p = line.c_str() + 4;
    char* end = nullptr;
    std::strtoul(p, &end, 10);
    if (end == p) return false;
    p = end;
    unsigned long effective = std::strtoul(p, &end, 10);
    if (end == p) return false;
    *out = static_cast<uid_t>(effective);
    return true;
  }
  return false;
}

#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}
#else
// Reports the same errno as a kernel without the call, so the constructor falls back to the plain
// pid in both cases.
int OpenPidfd(pid_t) {
  errno = ENOSYS;
  return -1;
}
int PidfdSignal(int, int) {
  errno = ENOSYS;
  return -1;
}
#endif

}  // namespace

bool ReadProcessTable(std::vector<ProcessEntry>* out) {
  out->clear();
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return false;
  while (struct dirent* entry = readdir(dir)) {
    ProcessEntry process;
    if (!ParsePid(entry->d_name, &process.pid)) continue;
    if (!ReadShortName(process.pid, &process.shortName)) continue;
    if (!ReadEffectiveUid(process.pid, &process.effectiveUid)) continue;
    out->push_back(process);
  }
  closedir(dir);
  return true;
}

bool ProcessExecutablePath(pid_t pid, std::string* out) {
  out->clear();
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  while (true) {
    ssize_t n = readlink(link.c_str(), &buffer[0], buffer.size());
    if (n < 0) return false;
    // readlink does not report a cut, so only a result shorter than the buffer is known to be
    // whole.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      break;
    }
    if (buffer.size() >= 65536) return false;
    buffer.resize(buffer.size() * 2);
  }
  if (buffer.empty() || buffer[0] != '/') return false;
  *out = buffer;
  return true;
}

bool ApplicationInfoForPath(const std::string& executablePath, ApplicationInfo* out) {
  static const std::string kInner = ".app/Contents/MacOS/";
  const size_t slash = executablePath.rfind('/');
  if (slash == std::string::npos || slash + 1 == executablePath.size()) return false;
  // The executable sits directly in the MacOS folder.
  if (slash + 1 < kInner.size()) return false;
  // For "/opt/Mail.app/Contents/MacOS/Mail" the last slash is at 28 and kInner has 20 characters,
  // so innerStart is 9. The slash before it is at 4, which leaves the 4 characters from 5, "Mail".
  const size_t innerStart = slash + 1 - kInner.size();
  if (executablePath.compare(innerStart, kInner.size(), kInner) != 0) return false;
  const size_t bundleSlash = executablePath.rfind('/', innerStart == 0 ? 0 : innerStart - 1);
  if (bundleSlash == std::string::npos) return false;
  std::string bundleName = executablePath.substr(bundleSlash + 1, innerStart - bundleSlash - 1);
  if (bundleName.empty()) return false;
  out->executablePath = executablePath;
  out->bundleName = bundleName;
  return true;
}

bool ProcessApplicationInfo(pid_t pid, ApplicationInfo* out) {
  std::string path;
  if (!ProcessExecutablePath(pid, &path)) return false;
  return ApplicationInfoForPath(path, out);
}

ProcessReference::ProcessReference(pid_t pid) : pid_(pid) {
  // kill would take zero or a negative pid as a process group; the reference stays invalid and the
  // later methods return before any call.
  if (pid <= 0) return;
  pidfd_ = OpenPidfd(pid);
  if (pidfd_ >= 0) {
    valid_ = true;
  } else if (errno == ENOSYS) {
    // Kernels before 5.3: the pid alone, checked for existence.
    valid_ = kill(pid, 0) == 0 || errno == EPERM;
  }
}

ProcessReference::~ProcessReference() {
  if (pidfd_ >= 0) close(pidfd_);
}

bool ProcessReference::StillPresent() const {
  if (!valid_) return false;
  // Signal 0 delivers nothing and only tests; EPERM still proves that the process exists.
  if (pidfd_ >= 0) return PidfdSignal(pidfd_, 0) == 0 || errno == EPERM;
  return kill(pid_, 0) == 0 || errno == EPERM;
}

int ProcessReference::SendSignal(int signal) const {
  if (!valid_) return ESRCH;
  int rc = pidfd_ >= 0 ? PidfdSignal(pidfd_, signal) : kill(pid_, signal);
  return rc == 0 ? 0 : errno;
}

}  // namespace platform
