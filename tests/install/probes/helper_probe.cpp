// A signed stand-in for the installer in the helper tool's tests.
//
//   helper_probe <folder> <count>
//     Asks the helper <count> times, in turn: waits for <folder>/request-<n>.xml, sends it and
//     writes "<result>\n<reply>" to <folder>/reply-<n>.txt.
//   helper_probe --pipename=... --locale=... [--test=...]
//     Started by the helper as the elevated child: appends its user id, arguments, environment
//     and working folder to "<its executable>.child", then the root, OS version and codesign tool
//     of the settings it was given on descriptor 3 ("settings=none" without them).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "SocketHelperToolCommunicator.h"
#include "platform/Settings.h"

extern char** environ;

namespace {

std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

int RecordChild(int argc, char** argv) {
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 1;
  std::string text = "uid=" + std::to_string(geteuid()) + "\n";
  for (int i = 1; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  for (char** entry = environ; *entry != nullptr; ++entry) text += std::string("env=") + *entry + "\n";
  char cwd[4096] = {};
  text += std::string("cwd=") + (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
  platform::Settings given;
  std::string error;
  if (platform::LoadSettingsDescriptor(3, &given, &error)) {
    const auto codesign = given.tools.find("codesign");
    text += "settings=" + given.root + " " + given.osVersion + " " +
            (codesign == given.tools.end() ? std::string("-") : codesign->second) + "\n";
  } else {
    text += "settings=none\n";
  }
  const int fd = open((std::string(exe) + ".child").c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return 1;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Started by the helper: as the elevated child or as the installed installer.
  if (argc >= 2 && std::string(argv[1]).rfind("--", 0) == 0) return RecordChild(argc, argv);
  if (argc != 3) return 64;
  const std::string folder = argv[1];
  const int count = std::atoi(argv[2]);
  SocketHelperToolCommunicator::Options options;
  options.replyTimeoutMs = 20000;
  SocketHelperToolCommunicator client(options);
  for (int n = 1; n <= count; ++n) {
    const std::string request = folder + "/request-" + std::to_string(n) + ".xml";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(request.c_str(), R_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string reply;
    const int32_t result = client.sendMessageToHelperTool(Read(request), reply,
                                                          HelperToolCommunicator::kHelperLabel);
    const std::string out = folder + "/reply-" + std::to_string(n) + ".txt";
    std::ofstream((out + ".tmp").c_str()) << result << "\n" << reply;
    if (std::rename((out + ".tmp").c_str(), out.c_str()) != 0) return 3;
  }
  return 0;
}
