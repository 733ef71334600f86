// Walks the installer's window the way scripts/run.sh --window does without a display: saves
// each screen and dialog the page reports as PNG, and once the welcome screen is there (or the
// page stopped changing) closes the window as a window manager does and answers "Yes" on the
// page, so the run always ends.
//   window_tour SOCKET INSTALLER-PID SCREENSHOT-FOLDER WM-CLOSE-TOOL
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/value.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "PageDriver.h"

extern char** environ;

namespace {

using velmora_test::PageDriver;

// Runs the program to its end, its standard output kept in *output when asked for; its exit
// status, -1 when it could not run.
int Run(const std::string& program, std::vector<std::string> arguments,
        std::string* output = nullptr) {
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int pipeEnds[2] = {-1, -1};
  if (output != nullptr && pipe(pipeEnds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
  }
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    close(pipeEnds[1]);
    char buffer[4096];
    ssize_t n = 0;
    while (spawned == 0 && (n = read(pipeEnds[0], buffer, sizeof buffer)) != 0) {
      if (n > 0) output->append(buffer, static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    close(pipeEnds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string StateOf(PageDriver& driver) {
  const auto value = driver.run(
      "main", "(document.body.dataset.screen || '') + (document.body.dataset.dialog ? '-' +"
              " document.body.dataset.dialog : '')");
  return value && value->isString() ? value->asString() : "";
}

// The installer's first visible window, "" when there is none.
std::string WindowOf(const std::string& pid) {
  std::string window;
  if (Run("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", pid}, &window) != 0) return "";
  window = window.substr(0, window.find('\n'));
  while (!window.empty() && window.back() == ' ') window.pop_back();
  return window;
}

bool Alive(const std::string& pid) { return kill(std::stoi(pid), 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SOCKET INSTALLER-PID SCREENSHOT-FOLDER WM-CLOSE-TOOL\n", argv[0]);
    return 2;
  }
  const std::string socket = argv[1], pid = argv[2], folder = argv[3], wmClose = argv[4];
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) {
    std::fprintf(stderr, "window_tour: not a process id: %s\n", pid.c_str());
    return 2;
  }
  PageDriver driver(10000);
  if (!driver.connect(socket, 60000)) {
    std::fprintf(stderr, "window_tour: no page to drive: %s\n", driver.lastError().c_str());
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
        .count();
  };
  std::string last;
  int shots = 0;
  int closeRequests = 0;
  auto changedAt = elapsed();
  while (Alive(pid) && elapsed() < 120) {
    const std::string state = StateOf(driver);
    if (!state.empty() && state != last) {
      last = state;
      changedAt = elapsed();
      // Let the page draw what it reported.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      char name[32];
      std::snprintf(name, sizeof name, "window-%02d-", ++shots);
      const std::string path = folder + "/" + name + state + ".png";
      Run("/usr/bin/import", {"-window", "root", path});
      std::printf("Screen: %s -> %s\n", state.c_str(), path.c_str());
      std::fflush(stdout);
    }
    const bool settled = !state.empty() && state != "spinner" && elapsed() - changedAt >= 3;
    if (state.find("-quitConfirmation") != std::string::npos) {
      if (driver.click("main", "#quit-yes")) std::printf("Quit: \"Yes\" on the page\n");
    } else if ((state == "welcome" || settled || elapsed() >= 60) && closeRequests < 3 &&
               elapsed() - changedAt >= 1) {
      const std::string window = WindowOf(pid);
      if (!window.empty() && Run(wmClose, {window}) == 0) {
        ++closeRequests;
        std::printf("Quit: the window's close button\n");
        changedAt = elapsed();
      }
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Alive(pid) ? 1 : 0;
}
