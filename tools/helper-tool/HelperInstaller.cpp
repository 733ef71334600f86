#include "HelperInstaller.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "HelperFiles.h"
#include "foundation/CryptUtils.h"
#include "platform/PublisherAnchor.h"
#include "platform/RegularFile.h"
#include "platform/Settings.h"

namespace helper {

namespace {

constexpr char kLabel[] = "com.zorvo.zvl.installer.v2";
constexpr char kCertificateName[] = "publisher.pem";
constexpr char kSettingsName[] = "platform.json";
// A certificate file is a few KiB; more is not one.
constexpr size_t kMaxCertificateSize = 1 << 20;

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kLabel, message.c_str());
  return 1;
}

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string RootPrefix() {
  std::string root = platform::GetSettings().root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

bool ProcessEnded(pid_t pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return true;
  char buffer[512] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const char* close = std::strrchr(buffer, ')');
  return n == 0 || close == nullptr || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X';
}

// Ends the daemon the pid file names, when it is one run from the installed folder.
void StopRunningDaemon(const std::string& installedTool) {
  const int fd = OpenRegularFile(RunFolder() + "/pid");
  if (fd < 0) return;
  char buffer[32] = {};
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  const pid_t pid = n > 0 ? static_cast<pid_t>(std::atol(buffer)) : 0;
  if (pid <= 1) return;
  // The kernel names a replaced executable "<path> (deleted)".
  const std::string running = ProcessExecutable(pid);
  if (running != installedTool && running != installedTool + " (deleted)") return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && !ProcessEnded(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!ProcessEnded(pid)) kill(pid, SIGKILL);
}

int Refuse(const std::string& message) {
  std::fprintf(stderr, "%s: refused: %s\n", kLabel, message.c_str());
  return kInstallRefused;
}

// The folder a new helper is checked in: made by root in the system's temporary folder, 0700,
// removed with the object. Nothing is written below the settings' root before the check.
class StagingFolder {
 public:
  StagingFolder() {
    std::string pattern = std::string("/tmp/") + kLabel + ".install-XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
  }
  ~StagingFolder() {
    if (!path_.empty()) RemoveTree(path_);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether the staged tool verifies with the certificate at anchorPath pinned.
bool VerifiesAgainst(const platform::Settings& settings, const std::string& anchorPath,
                     const std::string& tool) {
  platform::Settings pinned = settings;
  pinned.publisherCertificate = anchorPath;
  platform::InstallSettings(pinned);
  std::string chain;
  return CryptUtils::HasTrustedPublisherSignature(tool, chain);
}

// Copies the staged file into the installed folder (a temporary file renamed into place).
bool InstallFile(const std::string& staging, const std::string& name, const std::string& folder,
                 mode_t mode, std::string* error) {
  const int fd = OpenRegularFile(staging + "/" + name);
  if (fd < 0) {
    *error = staging + "/" + name + ": " + std::strerror(errno);
    return false;
  }
  const bool copied = CopyDescriptorInto(fd, folder, name, mode, error);
  close(fd);
  return copied;
}

}  // namespace

std::string InstalledFolder() {
  return RootPrefix() + "/Library/PrivilegedHelperTools/" + kLabel;
}

std::string RunFolder() { return RootPrefix() + "/private/var/run/" + kLabel; }

int RunInstall(const InstallOptions& options) {
  if (geteuid() != 0) return Fail("--install must run as root");
  const std::string self = ProcessExecutable(getpid());
  if (self.empty()) return Fail("cannot read its own executable");
  platform::Settings settings;
  std::string error;
  if (options.settingsGiven) {
    settings = platform::GetSettings();
  } else {
    // No root parent handed its settings (pkexec, sudo): the bundle's, in Contents of
    // <bundle>/Contents/Library/LaunchServices/<label>, read as root, which trusts only a file
    // nobody else can change; a missing file gives the defaults.
    const std::string contents = Parent(Parent(Parent(self)));
    if (!platform::LoadSettingsFile(contents + "/Resources/" + kSettingsName, &settings, &error)) {
      Fail("the bundle's settings cannot be used: " + error);
      return 78;
    }
    platform::InstallSettings(settings);
  }

  // The trust anchor: the certificate the settings name, in a file only root can change, else
  // the maker's built into the program. Never a file of the bundle that brought this helper.
  std::string anchor = platform::kPublisherAnchorPem;
  if (!settings.publisherCertificate.empty()) {
    platform::RegularFileOptions bounded;
    bounded.maxSize = kMaxCertificateSize;
    if (!IsRootOnlyPath(settings.publisherCertificate, &error) ||
        !platform::ReadRegularFile(settings.publisherCertificate, bounded, &anchor, &error))
      return Refuse("the pinned certificate the settings name: " + error);
  }
  const std::string codesign = platform::ToolPath("codesign", "/usr/bin/codesign");
  if (!IsRootOnlyPath(codesign, &error)) return Refuse("the signature tool: " + error);

  // The very bytes to install, copied where only root can reach them, and checked there.
  StagingFolder staging;
  if (staging.path().empty()) return Fail(std::string("no staging folder: ") + std::strerror(errno));
  const std::string stagedTool = staging.path() + "/" + kLabel;
  const int selfFd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const int signatureFd = OpenRegularFile(self + ".p7s");
  bool staged = selfFd >= 0 && signatureFd >= 0;
  if (!staged) error = "its executable or its signature cannot be read";
  staged = staged && CopyDescriptorInto(selfFd, staging.path(), kLabel, 0755, &error) &&
           CopyDescriptorInto(signatureFd, staging.path(), std::string(kLabel) + ".p7s", 0644,
                              &error) &&
           WriteTextInto(anchor, staging.path(), kCertificateName, 0644, &error);
  for (int fd : {selfFd, signatureFd})
    if (fd >= 0) close(fd);
  if (!staged) return Fail("copy: " + error);
  if (!VerifiesAgainst(settings, staging.path() + "/" + kCertificateName, stagedTool))
    return Refuse("the new helper does not verify against the pinned certificate");

  // A helper already installed is replaced only by one its own pinned certificate accepts.
  const std::string folder = InstalledFolder();
  const std::string installedCertificate = folder + "/" + kCertificateName;
  struct stat info;
  if (lstat(installedCertificate.c_str(), &info) == 0) {
    if (!IsRootOnlyPath(installedCertificate, &error))
      return Refuse("the installed helper's pinned certificate: " + error);
    if (!VerifiesAgainst(settings, installedCertificate, stagedTool))
      return Refuse(
          "the new helper does not verify against the certificate the installed helper was "
          "pinned with");
  }

  if (!EnsureRootFolder(folder, &error) || chmod(folder.c_str(), 0755) != 0)
    return Fail("installed folder: " + error);
  settings.publisherCertificate = installedCertificate;
  const std::string tool = folder + "/" + kLabel;
  if (!WriteTextInto(platform::SerializeSettings(settings), folder, kSettingsName, 0644, &error) ||
      !InstallFile(staging.path(), kCertificateName, folder, 0644, &error) ||
      !InstallFile(staging.path(), std::string(kLabel) + ".p7s", folder, 0644, &error) ||
      !InstallFile(staging.path(), kLabel, folder, 0755, &error))
    return Fail("copy: " + error);
  platform::InstallSettings(settings);

  StopRunningDaemon(tool);

  std::vector<std::string> arguments = {tool, "--daemon"};
  if (options.grantPid > 0) {
    const uint64_t started = ProcessStartTime(options.grantPid);
    if (started != 0)
      arguments.push_back("--grant=" + std::to_string(options.grantPid) + ":" +
                          std::to_string(started));
  }
  arguments.insert(arguments.end(), options.daemonOptions.begin(), options.daemonOptions.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  std::string pathVariable = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {&pathVariable[0], nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t daemon = -1;
  const int spawned = posix_spawn(&daemon, tool.c_str(), &actions, &attributes, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return Fail("the daemon did not start: " + std::string(std::strerror(spawned)));

  // Back once it serves: the pid file names it.
  const std::string expected = std::to_string(daemon) + "\n";
  for (int i = 0; i < 200; ++i) {
    if (waitpid(daemon, nullptr, WNOHANG) == daemon) return Fail("the daemon ended at once");
    const int fd = OpenRegularFile(RunFolder() + "/pid");
    if (fd >= 0) {
      char buffer[32] = {};
      const ssize_t n = read(fd, buffer, sizeof buffer - 1);
      close(fd);
      if (n > 0 && expected == buffer) return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail("the daemon did not report in time");
}

}  // namespace helper
