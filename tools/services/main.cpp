// velmora-services: the local stand-in for the maker's web services.
//
//   velmora-services [--port N] [--script FILE] [--record FILE] [--cert FILE --key FILE]
//                    [--exit-on-stdin-eof] [--signin-intercept ORIGIN] [--header-lines]
//
// Binds 127.0.0.1 (any free port unless --port is given), prints "PORT <n>" as the first and
// only line on standard output, and serves until SIGTERM or SIGINT (or, with
// --exit-on-stdin-eof, until its standard input ends: the starting process went away). With
// --header-lines every record also holds the request's header lines as sent, in order.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <thread>

#include "IdentityEndpoints.h"
#include "LogUploadEndpoint.h"
#include "NetworkEndpoints.h"
#include "ContentEndpoints.h"
#include "DelegationEndpoints.h"
#include "AnalyticsEndpoints.h"
#include "Recorder.h"
#include "ServeLoop.h"
#include "RouteTable.h"
#include "Script.h"
#include "ServiceServer.h"
#include "WorkflowEndpoints.h"

namespace {

// The defaults are the behaviour with no arguments. An empty script, record or certificate means
// the option was not given, and main tests for exactly that; port 0 asks for any free port.
struct Options {
  int port = 0;
  std::string script;
  std::string record;
  std::string certificate;
  std::string key;
  bool exitOnStdinEnd = false;
  bool headerLines = false;
  std::string signinIntercept = services::kDefaultSigninIntercept;
  bool help = false;
};

constexpr int kUsage = 2;

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: velmora-services [OPTION]...\n"
               "Stands in for the maker's web services (sign-in, analytics, content, log\n"
               "upload, workflows) on 127.0.0.1: prints \"PORT N\" and serves until SIGTERM\n"
               "or SIGINT.\n"
               "  --port N                 listen on port N (default: a free port)\n"
               "  --script FILE            scripted answers and faults (JSON)\n"
               "  --record FILE            append one JSON line per request to FILE\n"
               "  --cert FILE --key FILE   serve https with this certificate and key (PEM)\n"
               "  --exit-on-stdin-eof      also end when standard input ends\n"
               "  --header-lines           also record each request's header lines, in order\n"
               "  --signin-intercept ORIGIN\n"
               "                           where the sign-in page's end redirects to\n"
               "      (default %s)\n"
               "  --help                   print this help and exit\n"
               "Exit status: 0 stopped, 2 usage error, another when it could not serve (the\n"
               "reason on standard error).\n",
               services::kDefaultSigninIntercept);
}

// Writes to standard error, keeping standard output free for the PORT line, and returns the exit
// status so that main can return the call directly.
int Usage(const std::string& message) {
  std::fprintf(stderr, "velmora-services: %s\n", message.c_str());
  PrintUsage(stderr);
  return kUsage;
}

// Reads the arguments from left to right, so a repeated option keeps its last value. On false,
// error holds the reason and options may be partly filled. --help ends the parse at once: an
// unknown option after it goes unnoticed, while one before it is an error.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help") {
      options->help = true;
      return true;
    }
    if (name == "--exit-on-stdin-eof") {
      options->exitOnStdinEnd = true;
      continue;
    }
    if (name == "--header-lines") {
      options->headerLines = true;
      continue;
    }
    static const char* const kValued[] = {"--port", "--script", "--record",
                                          "--cert", "--key",    "--signin-intercept"};
    // Checking the name before looking for a value makes a mistyped last argument report as
    // unknown, not as lacking a value. A new valued option needs an entry here and its own branch
    // below; without the branch its value would land in signinIntercept, the final else.
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      *error = "unknown option " + name;
      return false;
    }
    if (i + 1 >= argc) {
      *error = name + " needs a value";
      return false;
    }
    // Steps past the value so the loop does not read it as an option. It is taken as it stands,
    // even with leading dashes: "--script --port" names a script file called "--port".
    const std::string value = argv[++i];
    if (name == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      // The first test refuses text without a number, such as "" or "abc", the second trailing
      // characters, as in "80x". The range is checked while the value is still a long, so 70000 is
      // refused, not cut down by the cast; strtol clamps an overflowing number to the limits of
      // long, which also fails here.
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
    } else {  // --signin-intercept
      options->signinIntercept = value;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) return Usage(error);
  if (options.help) {
    PrintUsage(stdout);
    return 0;
  }

  // Threads inherit the signal mask of the thread that starts them, so this has to come before any
  // thread is started.
  services::BlockStopSignals();

  services::Script script;
  // Loaded before the port is bound, so a bad script ends the run with 65 and no PORT line.
  // Without --script, the default Script goes into the table.
  if (!options.script.empty() && !services::LoadScriptFile(options.script, &script, &error)) {
    std::fprintf(stderr, "velmora-services: %s\n", error.c_str());
    return 65;
  }
  services::RouteTable routes;
  routes.SetScript(std::move(script));
  services::AddIdentityEndpoints(routes);
  services::AddAuthorizeEndpoint(routes, options.signinIntercept);
  services::AddAnalyticsEndpoints(routes);
  services::AddNetworkEndpoints(routes);
  services::AddLogUploadEndpoint(routes);
  services::AddContentEndpoints(routes);
  // The TLS flag comes from the certificate option, the same one that decides between http and
  // https in Create, so the URLs in the answers carry the scheme really served.
  services::AddWorkflowEndpoints(routes, !options.certificate.empty(), options.signinIntercept);
  services::AddDelegationEndpoints(routes, !options.certificate.empty(), options.signinIntercept);

  services::Recorder recorder;
  // Without --record the recorder stays unopened but is still handed to the server. On failure
  // errno is used for the message, so no other call may come between Open and this report.
  if (!options.record.empty() && !recorder.Open(options.record)) {
    std::fprintf(stderr, "velmora-services: cannot open %s: %s\n", options.record.c_str(),
                 std::strerror(errno));
    return 73;
  }

  // The server keeps references to routes and recorder, so both are declared before it and are
  // destroyed after it.
  services::ServiceServer server(routes, recorder);
  if (!server.Create(options.certificate, options.key, options.headerLines, &error)) {
    std::fprintf(stderr, "velmora-services: %s\n", error.c_str());
    return 70;
  }
  const int port = server.Bind(options.port);
  // With --port 0 the bound port differs from the requested one; the message names the requested
  // one because port holds no usable number here.
  if (port <= 0) {
    std::fprintf(stderr, "velmora-services: cannot bind 127.0.0.1:%d\n", options.port);
    return 71;
  }
  std::printf("PORT %d\n", port);
  // Standard output is fully buffered when it is a pipe, and the next call blocks until the server
  // stops. Without the flush, a starting process waiting for the port would not see the line.
  std::fflush(stdout);

  // The lambdas capture server by reference, which holds because it outlives this call. The result
  // becomes the exit status.
  return services::ServeUntilStopped([&] { return server.Listen(); }, [&] { server.Stop(); },
                                     options.exitOnStdinEnd, "velmora-services");
}
