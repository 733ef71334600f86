// velmora-services: the local stand-in for the maker's web services.
//
//   velmora-services [--port N] [--script FILE] [--record FILE] [--cert FILE --key FILE]
//                    [--exit-on-stdin-eof]
//
// Binds 127.0.0.1 (any free port unless --port is given), prints "PORT <n>" as the first and
// only line on standard output, and serves until SIGTERM or SIGINT (or, with
// --exit-on-stdin-eof, until its standard input ends: the starting process went away).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Recorder.h"
#include "RouteTable.h"
#include "Script.h"
#include "ServiceServer.h"

namespace {

struct Options {
  int port = 0;
  std::string script;
  std::string record;
  std::string certificate;
  std::string key;
  bool exitOnStdinEnd = false;
};

int Usage(const char* message) {
  std::fprintf(stderr, "velmora-services: %s\n", message);
  std::fprintf(stderr,
               "usage: velmora-services [--port N] [--script FILE] [--record FILE] "
               "[--cert FILE --key FILE] [--exit-on-stdin-eof]\n");
  return 64;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--exit-on-stdin-eof") {
      options->exitOnStdinEnd = true;
      continue;
    }
    if (i + 1 >= argc) {
      *error = name + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    if (name == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || port < 0 || port > 65535) {
        *error = "bad port " + value;
        return false;
      }
      options->port = static_cast<int>(port);
    } else if (name == "--script") {
      options->script = value;
    } else if (name == "--record") {
      options->record = value;
    } else if (name == "--cert") {
      options->certificate = value;
    } else if (name == "--key") {
      options->key = value;
    } else {
      *error = "unknown option " + name;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) return Usage(error.c_str());

  // Stop signals go to one thread that waits for them; every thread made later inherits the
  // mask. A client that goes away must not end the service.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  services::Script script;
  if (!options.script.empty() && !services::LoadScriptFile(options.script, &script, &error)) {
    std::fprintf(stderr, "velmora-services: %s\n", error.c_str());
    return 65;
  }
  services::RouteTable routes;
  routes.SetScript(script);

  services::Recorder recorder;
  if (!options.record.empty() && !recorder.Open(options.record)) {
    std::fprintf(stderr, "velmora-services: cannot open %s: %s\n", options.record.c_str(),
                 std::strerror(errno));
    return 73;
  }

  services::ServiceServer server(routes, recorder);
  if (!server.Create(options.certificate, options.key, &error)) {
    std::fprintf(stderr, "velmora-services: %s\n", error.c_str());
    return 70;
  }
  const int port = server.Bind(options.port);
  if (port <= 0) {
    std::fprintf(stderr, "velmora-services: cannot bind 127.0.0.1:%d\n", options.port);
    return 71;
  }
  std::printf("PORT %d\n", port);
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    if (!done.load()) server.Stop();
  });
  // The watcher also wakes when the service stops for another reason.
  int wake[2] = {-1, -1};
  std::thread inputWatcher;
  if (options.exitOnStdinEnd && pipe2(wake, O_CLOEXEC) == 0) {
    inputWatcher = std::thread([&] {
      char buffer[256];
      for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents != 0) break;
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          server.Stop();
          break;
        }
      }
    });
  }

  const bool served = server.Listen();
  server.Stop();
  done.store(true);
  pthread_kill(signalWaiter.native_handle(), SIGTERM);  // ends the wait if no signal came
  signalWaiter.join();
  if (inputWatcher.joinable()) {
    const char stop = 'x';
    if (write(wake[1], &stop, 1) < 0) std::perror("velmora-services: wake");
    inputWatcher.join();
  }
  if (wake[0] >= 0) close(wake[0]);
  if (wake[1] >= 0) close(wake[1]);
  return served ? 0 : 1;
}
