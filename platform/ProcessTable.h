#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Longest command name the kernel keeps for a process; a name of exactly this length may have
// been cut.
constexpr size_t kShortProcessNameLimit = 15;

struct ProcessEntry {
  pid_t pid = 0;
  std::string shortName;    // the kernel's command name (comm)
  uid_t effectiveUid = 0;   // from the Uid line of /proc/PID/status
};

// Every process visible in /proc. Processes that end while the table is read are left out.
// False only when /proc cannot be read.
bool ReadProcessTable(std::vector<ProcessEntry>* out);

// The executable of a process (the /proc/PID/exe link). False when the process has ended, is a
// kernel thread or a zombie, or its link cannot be read.
bool ProcessExecutablePath(pid_t pid, std::string* out);

// What the desktop knows about an application process: one whose executable lies directly in a
// "<name>.app/Contents/MacOS/" folder.
struct ApplicationInfo {
  std::string executablePath;  // the executable's path
  std::string bundleName;      // the bundle folder's name without ".app"
};

// The application information of an executable path; false when the path is not inside a bundle.
bool ApplicationInfoForPath(const std::string& executablePath, ApplicationInfo* out);

// The application information of a running process; false when it is no application.
bool ProcessApplicationInfo(pid_t pid, ApplicationInfo* out);

// A reference to one process that cannot be confused with a later process that gets the same
// pid (a pidfd where the kernel has them, else the plain pid).
class ProcessReference {
 public:
  explicit ProcessReference(pid_t pid);
  ~ProcessReference();
  ProcessReference(const ProcessReference&) = delete;
  ProcessReference& operator=(const ProcessReference&) = delete;

  // False when the process was already gone when the reference was taken.
  bool Valid() const { return valid_; }
  // True while the referenced process has not been reaped: what was read from /proc/PID since
  // the reference was taken belongs to it.
  bool StillPresent() const;
  // 0, or the errno of the failed send.
  int SendSignal(int signal) const;

 private:
  pid_t pid_;
  int pidfd_ = -1;
  bool valid_ = false;
};

}  // namespace platform
