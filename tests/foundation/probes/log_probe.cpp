// A second (or third) process for the log file tests.
//
//   log_probe write <root> <console user> <folder> <file name> <tag> <count> <start ms> <step ms>
//              [<at ns>]
//     Opens a LogTargetDefault on <folder>/<file name> and writes <count> lines
//     "probe <tag> <number> <padding>", the n-th stamped <start ms> + n * <step ms> (a large step
//     makes every line check the file size). With <at ns> it first spins until CLOCK_MONOTONIC
//     reaches it, so that several probes start together. Exit status 0 when every line was
//     handed to the target.
//
//   log_probe hold <root> <console user> <log path>
//     Takes the cross-process lock of the log file (semaphore 1 of its set), prints "held" and
//     keeps it until stdin closes.

#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LogTargetDefault.h"
#include "LoggerRegistry.h"
#include "platform/Settings.h"

namespace {

int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void InstallSettings(const char* root, const char* consoleUser) {
  // Never the production defaults: they would point at the real system folders.
  platform::Settings settings;
  settings.root = root;
  settings.consoleUser = consoleUser;
  platform::InstallSettings(settings);
}

bool LogAt(quenta::LogTargetDefault& target, int64_t timeMs, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool LogAt(quenta::LogTargetDefault& target, int64_t timeMs, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool result = target.Log(30, "", "Probe", "YRTB", "LogProbe", "", "", format, args, timeMs, true);
  va_end(args);
  return result;
}

int Write(char** argv) {
  InstallSettings(argv[2], argv[3]);
  const char* folder = argv[4];
  const char* fileName = argv[5];
  const char* tag = argv[6];
  const long count = std::strtol(argv[7], nullptr, 10);
  const int64_t startMs = std::strtoll(argv[8], nullptr, 10);
  const int64_t stepMs = std::strtoll(argv[9], nullptr, 10);

  quenta::LogTargetDefault target("LogProbe");
  if (!target.SetLogFile(fileName, folder)) return 3;
  if (!quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target)) return 4;
  if (argv[10] != nullptr) {
    const int64_t at = std::strtoll(argv[10], nullptr, 10);
    while (MonotonicNs() < at) {
    }
  }
  const std::string padding(100, 'x');
  bool ok = true;
  for (long i = 0; i < count; ++i) {
    ok = LogAt(target, startMs + i * stepMs, "probe %s %06ld %s", tag, i, padding.c_str()) && ok;
  }
  ok = quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target) && ok;
  return ok ? 0 : 5;
}

int Hold(char** argv) {
  InstallSettings(argv[2], argv[3]);
  const key_t key = ftok(argv[4], 11);
  const int id = key == -1 ? -1 : semget(key, 2, 0);
  struct sembuf take = {1, -1, SEM_UNDO};
  if (id == -1 || semop(id, &take, 1) != 0) {
    std::printf("failed %s\n", std::strerror(errno));
    return 3;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;  // SEM_UNDO gives the lock back
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 10 && std::strcmp(argv[1], "write") == 0 && argc <= 11) return Write(argv);
  if (argc == 5 && std::strcmp(argv[1], "hold") == 0) return Hold(argv);
  std::fprintf(stderr,
               "usage: log_probe write <root> <console user> <folder> <file name> <tag> <count> "
               "<start ms> <step ms> [<at ns>]\n"
               "       log_probe hold <root> <console user> <log path>\n");
  return 2;
}
