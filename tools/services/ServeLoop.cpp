/*
 * Sets up a server and runs it until a signal, the end of standard input or its own return ends
 * it. ServeUntilStopped blocks in listen() while helper threads wait for the first two events and
 * call stop(), which makes listen() return; the helpers are then woken and joined.
 * BlockStopSignals must have run earlier, as sigwait needs its signals blocked in every thread.
 */
#include "ServeLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace services {

namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

std::unique_ptr<httplib::Server> MakeServer(const std::string& certificate, const std::string& key,
                                            std::string* error) {
  // True when exactly one of the two is empty.
  if (certificate.empty() != key.empty()) {
    *error = "--cert and --key go together";
    return nullptr;
  }
  std::unique_ptr<httplib::Server> server;
  if (certificate.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    server = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
  }
  if (!server->is_valid()) {
    *error = "cannot set up the server (certificate or key unusable?)";
    return nullptr;
  }
  return server;
}

void BlockStopSignals() {
  // Writing to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// stop() can be called from several threads and more than once, so it has to tolerate both.
int ServeUntilStopped(const std::function<bool()>& listen, const std::function<void()>& stop,
                      bool exitOnStdinEnd, const char* name) {
  const sigset_t signals = StopSignals();
  std::atomic<bool> done{false};
  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    if (!done.load()) stop();
  });
  // The watcher also wakes when the server stops for another reason.
  int wake[2] = {-1, -1};
  std::thread inputWatcher;
  if (exitOnStdinEnd && pipe2(wake, O_CLOEXEC) == 0) {
    inputWatcher = std::thread([&] {
      char buffer[256];
      for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The wake pipe is checked before the read, which could otherwise block and keep the
        // thread from being joined.
        if (ready < 0 || fds[1].revents != 0) break;
        // Input is read only to notice its end; the bytes are thrown away.
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          stop();
          break;
        }
      }
    });
  }

  const bool served = listen();
  stop();
  // Set before the signal below, so the waiter does not take that wake-up for a real stop request.
  done.store(true);
  pthread_kill(signalWaiter.native_handle(), SIGTERM);  // ends the wait if no signal came
  signalWaiter.join();
  if (inputWatcher.joinable()) {
    const char byte = 'x';
    if (write(wake[1], &byte, 1) < 0) std::perror((std::string(name) + ": wake").c_str());
    inputWatcher.join();
  }
  // Closed only after the join, since the watcher polls this pipe.
  if (wake[0] >= 0) close(wake[0]);
  if (wake[1] >= 0) close(wake[1]);
  return served ? 0 : 1;
}

}  // namespace services
