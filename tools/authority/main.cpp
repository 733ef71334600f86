// velmora-authority: the tests' stand-in authorization agent.
//
//   velmora-authority --socket PATH [--script FILE] [--record FILE] [--exit-on-stdin-eof]
//
// Runs as root. Listens on the Unix socket PATH (its folder root's and closed to others),
// prints "READY" once listening, and serves until SIGTERM or SIGINT (or, with
// --exit-on-stdin-eof, until its standard input ends: the starting process went away).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "AuthorityScript.h"
#include "AuthorityServer.h"
#include "platform/StopSignal.h"

namespace {

int Usage(const std::string& message) {
  std::fprintf(stderr, "velmora-authority: %s\n", message.c_str());
  std::fprintf(stderr,
               "usage: velmora-authority --socket PATH [--script FILE] [--record FILE] "
               "[--exit-on-stdin-eof]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  std::string scriptPath;
  std::string recordPath;
  bool exitOnStdinEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--exit-on-stdin-eof") {
      exitOnStdinEnd = true;
      continue;
    }
    if (i + 1 >= argc) return Usage(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--socket") socketPath = value;
    else if (name == "--script") scriptPath = value;
    else if (name == "--record") recordPath = value;
    else return Usage("unknown option " + name);
  }
  if (socketPath.empty()) return Usage("--socket is needed");
  if (geteuid() != 0) {
    std::fprintf(stderr, "velmora-authority: must run as root\n");
    return 77;
  }

  authority::AuthorityScript script;
  std::string error;
  if (!scriptPath.empty() && !script.Load(scriptPath, &error)) {
    std::fprintf(stderr, "velmora-authority: %s\n", error.c_str());
    return 65;
  }
  authority::AuthorityServer server(script);
  if (!recordPath.empty() && !server.OpenRecord(recordPath, &error)) {
    std::fprintf(stderr, "velmora-authority: %s\n", error.c_str());
    return 73;
  }

  const int stopFd = platform::InstallStopSignalPipe();
  if (stopFd < 0) return 71;

  if (!server.Listen(socketPath, &error)) {
    std::fprintf(stderr, "velmora-authority: %s\n", error.c_str());
    return 71;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  server.Serve(stopFd, exitOnStdinEnd);
  return 0;
}
