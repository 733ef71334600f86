#include "HelperInstaller.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "HelperFiles.h"
#include "foundation/CryptUtils.h"
#include "platform/Settings.h"

namespace helper {

namespace {

constexpr char kLabel[] = "com.zorvo.zvl.installer.v2";
constexpr char kCertificateName[] = "publisher.pem";
constexpr char kSettingsName[] = "platform.json";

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

}  // namespace

std::string InstalledFolder() {
  return RootPrefix() + "/Library/PrivilegedHelperTools/" + kLabel;
}

std::string RunFolder() { return RootPrefix() + "/private/var/run/" + kLabel; }

int RunInstall(const InstallOptions& options) {
  if (geteuid() != 0) return Fail("--install must run as root");
  const std::string self = ProcessExecutable(getpid());
  if (self.empty()) return Fail("cannot read its own executable");
  // <bundle>/Contents/Library/LaunchServices/<label>: the bundle's settings are in Contents.
  const std::string contents = Parent(Parent(Parent(self)));
  const std::string bundleSettings = contents + "/Resources/" + kSettingsName;
  platform::Settings settings;
  std::string error;
  // Read as root: settings that others than root could have written end the install here.
  if (!platform::LoadSettingsFile(bundleSettings, &settings, &error)) {
    Fail("the bundle's settings cannot be used: " + error);
    return 78;
  }
  const std::string certificate = settings.publisherCertificate.empty()
                                      ? contents + "/Resources/" + kCertificateName
                                      : settings.publisherCertificate;
  platform::InstallSettings(settings);

  const std::string folder = InstalledFolder();
  if (!EnsureRootFolder(folder, &error) || chmod(folder.c_str(), 0755) != 0)
    return Fail("installed folder: " + error);
  const std::string tool = folder + "/" + kLabel;
  const int selfFd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const int signatureFd = OpenRegularFile(self + ".p7s");
  const int certificateFd = OpenRegularFile(certificate);
  bool copied = selfFd >= 0 && signatureFd >= 0 && certificateFd >= 0;
  if (!copied) error = "its executable, its signature or the pinned certificate cannot be read";
  copied = copied && CopyDescriptorInto(certificateFd, folder, kCertificateName, 0644, &error);
  settings.publisherCertificate = folder + "/" + kCertificateName;
  copied = copied &&
           WriteTextInto(platform::SerializeSettings(settings), folder, kSettingsName, 0644,
                         &error) &&
           CopyDescriptorInto(signatureFd, folder, std::string(kLabel) + ".p7s", 0644, &error) &&
           CopyDescriptorInto(selfFd, folder, kLabel, 0755, &error);
  for (int fd : {selfFd, signatureFd, certificateFd})
    if (fd >= 0) close(fd);
  if (!copied) return Fail("copy: " + error);

  // The copy is checked where it now lies, against the certificate copied beside it.
  platform::InstallSettings(settings);
  std::string chain;
  const std::string codesign = platform::ToolPath("codesign", "/usr/bin/codesign");
  if (!IsRootOnlyPath(codesign, &error) ||
      !CryptUtils::HasTrustedPublisherSignature(tool, chain)) {
    unlink(tool.c_str());
    return Fail("the installed copy does not verify" + (error.empty() ? "" : ": " + error));
  }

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
