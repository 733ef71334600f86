#include "XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace velmora_test {

namespace {

pid_t g_server = -1;

void StopServer() {
  if (g_server <= 0) return;
  kill(g_server, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(g_server, nullptr, WNOHANG) == g_server) {
      g_server = -1;
      return;
    }
    usleep(100 * 1000);
  }
  kill(g_server, SIGKILL);
  waitpid(g_server, nullptr, 0);
  g_server = -1;
}

}  // namespace

bool UseOwnDisplay(std::string* error) {
  static std::string display;
  if (!display.empty()) return true;
  int fds[2];
  if (pipe(fds) != 0) {
    *error = "no pipe";
    return false;
  }
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                        "-nolisten", "tcp", "-noreset", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&g_server, "Xvfb", &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    *error = "Xvfb could not be started";
    return false;
  }
  std::atexit(StopServer);
  std::string number;
  pollfd wait{fds[0], POLLIN, 0};
  // Xvfb writes the display number and a new line once it accepts clients.
  while (number.find('\n') == std::string::npos && poll(&wait, 1, 15000) > 0) {
    char buffer[16];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    StopServer();
    *error = "Xvfb did not report its display";
    return false;
  }
  display = ":" + number.substr(0, number.find('\n'));
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  return true;
}

}  // namespace velmora_test
