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

constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "usage: velmora-authority --socket PATH [OPTION]...\n"
    "Stands in for the authorization agent: answers requests for administrator\n"
    "rights and runs the allowed programs as root, on the Unix socket PATH. Runs as\n"
    "root; prints \"READY\" once listening and serves until SIGTERM or SIGINT.\n"
    "  --socket PATH         the socket to listen on (needed)\n"
    "  --script FILE         the answers, the programs allowed and the peers\n"
    "                        served (JSON; default: grant, root only)\n"
    "  --record FILE         append one JSON line per request to FILE\n"
    "  --exit-on-stdin-eof   also end when standard input ends\n"
    "  --help                print this help and exit\n"
    "Exit status: 0 stopped, 2 usage error, 77 not root, another when it could not\n"
    "serve (the reason on standard error).\n";

// Returns the exit status so that main can report a mistake and leave in one statement.
int Usage(const std::string& message) {
  std::fprintf(stderr, "velmora-authority: %s\n%s", message.c_str(), kUsageText);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  std::string scriptPath;
  std::string recordPath;
  bool exitOnStdinEnd = false;
  // Options take effect from left to right: --help ends the program before later arguments are
  // looked at and before the root check, so it works for ordinary users. An option given twice
  // keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help") {
      std::fputs(kUsageText, stdout);
      return 0;
    }
    if (name == "--exit-on-stdin-eof") {
      exitOnStdinEnd = true;
      continue;
    }
    // Options with a value share one path: the name selects the string to fill, and null means the
    // name is unknown.
    std::string* target = name == "--socket"   ? &socketPath
                          : name == "--script" ? &scriptPath
                          : name == "--record" ? &recordPath
                                               : nullptr;
    if (target == nullptr) return Usage("unknown option " + name);
    if (i + 1 >= argc) return Usage(name + " needs a value");
    *target = argv[++i];
  }
  if (socketPath.empty()) return Usage("--socket is needed");
  if (geteuid() != 0) {
    std::fprintf(stderr, "velmora-authority: must run as root\n");
    return 77;
  }

  // The server keeps a reference to the script, so the script must be declared first; it is then
  // destroyed after the server. With no --script, the defaults in the class apply.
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

  // Set up before the socket exists and before READY is printed, so a stop signal sent from then
  // on reaches Serve through stopFd. Serve then returns and the server's destructor removes the
  // socket file.
  const int stopFd = platform::InstallStopSignalPipe();
  if (stopFd < 0) return 71;

  if (!server.Listen(socketPath, &error)) {
    std::fprintf(stderr, "velmora-authority: %s\n", error.c_str());
    return 71;
  }
  // Printed only after Listen has succeeded, so whoever reads it can connect at once.
  std::printf("READY\n");
  // Standard output is buffered in blocks when it is a pipe; without the flush the line would stay
  // in memory while Serve runs, and a process waiting for it would hang.
  std::fflush(stdout);
  server.Serve(stopFd, exitOnStdinEnd);
  return 0;
}
