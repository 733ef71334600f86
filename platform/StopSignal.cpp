/*
 * A signal handler writes to a pipe that the caller's poll loop reads.
 */
#include "StopSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace platform {
namespace {

int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 0;
  const ssize_t written = write(g_stopPipe[1], &byte, 1);
  (void)written;
}

}  // namespace

int InstallStopSignalPipe() {
  if (g_stopPipe[0] >= 0) return g_stopPipe[0];
  // The pipe exists before either handler is installed, so OnStopSignal finds a valid descriptor;
  // non-blocking writes keep a full pipe from stalling it.
  if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return g_stopPipe[0];
}

}  // namespace platform
