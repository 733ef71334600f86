#include "XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
  const std::string server = "/usr/bin/Xvfb";
  if (access(server.c_str(), X_OK) != 0) {
    *error = "no " + server;
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "no pipe";
    return false;
  }
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {server.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                        "-nolisten", "tcp", "-noreset", nullptr};
  const pid_t parent = getpid();
  // The server holds none of the test's output (a runner waits for every holder of it) and ends
  // with the test's process however that ends, so none is left behind by a crashed test. Called
  // on the main thread: the death signal follows the thread that forked.
  g_server = fork();
  if (g_server == 0) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
        fcntl(fds[1], F_SETFD, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 ||
        getppid() != parent)
      _exit(127);
    execve(argv[0], const_cast<char* const*>(argv), environ);
    _exit(127);
  }
  close(fds[1]);
  if (g_server < 0) {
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
