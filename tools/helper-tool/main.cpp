// The privileged helper tool: installed as root by the bless step, then serving the installer's
// requests to start its elevated child.
//
//   com.zorvo.zvl.installer.v2 [--settings-fd <n>] --install [--grant-pid=<pid>] [daemon options]
//   com.zorvo.zvl.installer.v2 --daemon [--grant=<pid>:<start time>] [daemon options]
//   daemon options: --idle-seconds=<n> (60) --grant-seconds=<n> (60) --record=<file>
//
// --install copies the tool out of the bundle and starts it, under the settings its root parent
// hands on the descriptor, else the bundle's own (root's alone, or the defaults); --daemon runs
// the installed copy, reading its settings and certificate only from its own root-owned folder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HelperDaemon.h"
#include "HelperFiles.h"
#include "HelperInstaller.h"
#include "platform/Settings.h"
#include "platform/StopSignal.h"

namespace {

constexpr char kLabel[] = "com.zorvo.zvl.installer.v2";

int Usage(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kLabel, message.c_str());
  std::fprintf(stderr,
               "usage: %s [--settings-fd <n>] --install [--grant-pid=<pid>] [daemon options]\n"
               "       %s --daemon [--grant=<pid>:<start>] [daemon options]\n"
               "daemon options: --idle-seconds=<n> --grant-seconds=<n> --record=<file>\n",
               kLabel, kLabel);
  return 64;
}

bool StartsWith(const std::string& text, const char* prefix, std::string* rest) {
  const size_t size = std::strlen(prefix);
  if (text.compare(0, size, prefix) != 0) return false;
  *rest = text.substr(size);
  return true;
}

bool ReadNumber(const std::string& text, long long low, long long high, long long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && *value >= low && *value <= high;
}

// The settings and certificate of the installed copy, trusted only when root's alone.
bool LoadInstalledSettings(std::string* error) {
  const std::string self = helper::ProcessExecutable(getpid());
  const std::string folder = self.substr(0, self.rfind('/'));
  const std::string settingsFile = folder + "/platform.json";
  const std::string certificate = folder + "/publisher.pem";
  platform::Settings settings;
  if (!helper::IsRootOnlyPath(settingsFile, error) ||
      !helper::IsRootOnlyPath(certificate, error) ||
      !platform::LoadSettingsFile(settingsFile, &settings, error))
    return false;
  settings.publisherCertificate = certificate;
  platform::InstallSettings(settings);
  return helper::IsRootOnlyPath(platform::ToolPath("codesign", "/usr/bin/codesign"), error);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  helper::InstallOptions install;
  // A root parent hands its own settings in front of the mode.
  if (!args.empty() && args[0] == "--settings-fd") {
    std::string error;
    if (!platform::LoadToolSettingsArguments(&args, &error)) return Usage(error);
    install.settingsGiven = true;
  }
  if (args.empty()) return Usage("a mode is needed");
  const std::string mode = args[0];
  if (install.settingsGiven && mode != "--install") return Usage("settings are given to --install");
  helper::DaemonOptions daemon;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    std::string value;
    long long number = 0;
    if (mode == "--install" && StartsWith(option, "--grant-pid=", &value)) {
      if (!ReadNumber(value, 2, 1 << 22, &number)) return Usage("bad " + option);
      install.grantPid = static_cast<pid_t>(number);
      continue;
    }
    if (mode == "--daemon" && StartsWith(option, "--grant=", &value)) {
      const size_t colon = value.find(':');
      long long start = 0;
      if (colon == std::string::npos ||
          !ReadNumber(value.substr(0, colon), 2, 1 << 22, &number) ||
          !ReadNumber(value.substr(colon + 1), 1, 1LL << 62, &start))
        return Usage("bad " + option);
      daemon.grantPid = static_cast<pid_t>(number);
      daemon.grantStartTime = static_cast<uint64_t>(start);
      continue;
    }
    if (StartsWith(option, "--idle-seconds=", &value)) {
      if (!ReadNumber(value, 1, 86400, &number)) return Usage("bad " + option);
      daemon.idleSeconds = static_cast<int>(number);
    } else if (StartsWith(option, "--grant-seconds=", &value)) {
      if (!ReadNumber(value, 0, 3600, &number)) return Usage("bad " + option);
      daemon.grantSeconds = static_cast<int>(number);
    } else if (StartsWith(option, "--record=", &value)) {
      if (value.empty() || value[0] != '/') return Usage("bad " + option);
      daemon.recordPath = value;
    } else {
      return Usage("unknown option " + option);
    }
    install.daemonOptions.push_back(option);
  }

  if (mode == "--install") return helper::RunInstall(install);
  if (mode != "--daemon") return Usage("unknown mode " + mode);
  if (geteuid() != 0) return Usage("--daemon must run as root");

  std::string error;
  if (!LoadInstalledSettings(&error)) {
    std::fprintf(stderr, "%s: %s\n", kLabel, error.c_str());
    return 78;
  }
  const int stopFd = platform::InstallStopSignalPipe();
  if (stopFd < 0) return 71;
  signal(SIGPIPE, SIG_IGN);

  daemon.socketPath = helper::RunFolder() + "/socket";
  helper::HelperDaemon server(daemon);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "%s: %s\n", kLabel, error.c_str());
    return 71;
  }
  server.Serve(stopFd);
  return 0;
}
