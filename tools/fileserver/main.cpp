// velmora-fileserver: a file server stand-in for download tests, with scripted faults.
//
//   velmora-fileserver --root DIR [--record FILE] [--script FILE] [--rate BYTES_PER_SECOND]
//                      [--keep-alive SECONDS] [--cert FILE --key FILE] [--exit-on-stdin-eof]
//
// Binds 127.0.0.1 on a free port, prints "PORT <n>" as the only line on standard output and
// serves the files below DIR (GET, HEAD) until SIGTERM or SIGINT (or, with --exit-on-stdin-eof,
// until its standard input ends). Replies carry Content-Length, a strong ETag made of the size
// and modification time, and "Accept-Ranges: bytes"; one range "bytes=a-b", "bytes=a-" or
// "bytes=-n" is answered with 206 and Content-Range, one that starts past the end with 416;
// several ranges get the whole file. Paths with a ".." segment are refused (400); a path that
// leads out of DIR, also through a link, is not found (404). Every connection has its own
// worker and may make any number of requests. --rate caps each connection's body bytes per
// second, measured from the start of each reply, so idle time earns no credit. An idle
// connection is closed after --keep-alive seconds (default 1).
//
// --record appends one JSON line per request: {"method", "path", "range" (the Range header or
// ""), "status", "bytes" (body bytes sent), "connection" (the connection's number from 1),
// "seq"}.
//
// The fault script (--script, or the body of POST /__control/script, which replaces the rules
// and restarts the request counts; 400 with the reason when it is refused):
//
// {"rules": [
//   {"path": "/a.bin", "from": 2, "to": 3, "mode": "drop", "after": 1000},
//   {"path": "*", "mode": "status", "status": 503, "retryAfter": 120}
// ]}
//
// A rule takes the "from"-th to the "to"-th request (counted from 1, GET and HEAD alike) of its
// path ("*": every path); "from" defaults to 1, no "to" means no end. The first rule that takes
// a request applies. One mode a rule, with its own keys only:
//   drop        "after": K   send K body bytes, then close the connection
//   stall       "after": K   send K body bytes, then send nothing until the client goes away
//   ignoreRange              answer 200 with the whole file, no Accept-Ranges
//   wrongRange  "field": "start" | "total"   the 206's Content-Range is one too high there
//                            (the body stays right); no effect without a range
//   flip        "offset": X [, "answers": M]   invert the byte at file offset X when it is
//                            sent; with "answers", only in the first M GET answers that carry it
//   status      "status": N [, "retryAfter": seconds or text]   answer N with a short text
//   etag        "etag": "none" | "weak" | "another"   no ETag, W/ before it, or another tag
//   gzip        ["encoding": "GZip"]   gzip the body and send that Content-Encoding value as
//                            given (default "gzip")
//   rate        "rate": B    this reply's own cap in bytes per second
//   short       "after": K   a 200 without Content-Length and without ranges: K body bytes,
//                            then the reply ends cleanly by closing the connection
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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "FaultScript.h"
#include "FileServer.h"
#include "Recorder.h"
#include "ServeLoop.h"

namespace {

struct Options {
  std::string root;
  std::string script;
  std::string record;
  std::string certificate;
  std::string key;
  uint64_t rate = 0;
  int keepAlive = 1;
  bool exitOnStdinEnd = false;
  bool help = false;
};

constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "usage: velmora-fileserver --root DIR [OPTION]...\n"
    "Serves the files below DIR (GET, HEAD, byte ranges) on 127.0.0.1 at a free\n"
    "port, printed as \"PORT N\", with the faults of a script, until SIGTERM or SIGINT.\n"
    "  --root DIR              the folder served (needed)\n"
    "  --record FILE           append one JSON line per request to FILE\n"
    "  --script FILE           the fault script (JSON \"rules\"); POST\n"
    "                          /__control/script replaces it while it runs\n"
    "  --rate N                cap each connection at N body bytes a second\n"
    "  --keep-alive SECONDS    close an idle connection after 1 to 3600 seconds\n"
    "                          (default 1)\n"
    "  --cert FILE --key FILE  serve https with this certificate and key (PEM)\n"
    "  --exit-on-stdin-eof     also end when standard input ends\n"
    "  --help                  print this help and exit\n"
    "Exit status: 0 stopped, 2 usage error, another when it could not serve (the\n"
    "reason on standard error).\n";

int Usage(const std::string& message) {
  std::fprintf(stderr, "velmora-fileserver: %s\n%s", message.c_str(), kUsageText);
  return kUsage;
}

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
    static const char* const kValued[] = {"--root", "--script", "--record", "--cert",
                                          "--key",  "--rate",   "--keep-alive"};
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      *error = "unknown option " + name;
      return false;
    }
    if (i + 1 >= argc) {
      *error = name + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    if (name == "--root") {
      options->root = value;
    } else if (name == "--script") {
      options->script = value;
    } else if (name == "--record") {
      options->record = value;
    } else if (name == "--cert") {
      options->certificate = value;
    } else if (name == "--key") {
      options->key = value;
    } else if (name == "--rate") {
      char* end = nullptr;
      errno = 0;
      unsigned long long rate = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || rate == 0) {
        *error = "bad rate " + value;
        return false;
      }
      options->rate = rate;
    } else {  // --keep-alive
      char* end = nullptr;
      const long seconds = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || seconds < 1 || seconds > 3600) {
        *error = "bad keep-alive " + value;
        return false;
      }
      options->keepAlive = static_cast<int>(seconds);
    }
  }
  if (options->root.empty()) {
    *error = "--root is required";
    return false;
  }
  return true;
}

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  *text = content.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) return Usage(error);
  if (options.help) {
    std::fputs(kUsageText, stdout);
    return 0;
  }

  services::BlockStopSignals();

  fileserver::FaultScript script;
  if (!options.script.empty()) {
    std::string text;
    if (!ReadFile(options.script, &text)) {
      std::fprintf(stderr, "velmora-fileserver: cannot read %s\n", options.script.c_str());
      return 66;
    }
    if (!script.Replace(text, &error)) {
      std::fprintf(stderr, "velmora-fileserver: %s: %s\n", options.script.c_str(),
                   error.c_str());
      return 65;
    }
  }

  services::Recorder recorder;
  if (!options.record.empty() && !recorder.Open(options.record)) {
    std::fprintf(stderr, "velmora-fileserver: cannot open %s: %s\n", options.record.c_str(),
                 std::strerror(errno));
    return 73;
  }

  fileserver::FileServer server(script, recorder, options.rate, options.keepAlive);
  if (!server.Create(options.root, options.certificate, options.key, &error)) {
    std::fprintf(stderr, "velmora-fileserver: %s\n", error.c_str());
    return 70;
  }
  const int port = server.Bind();
  if (port <= 0) {
    std::fprintf(stderr, "velmora-fileserver: cannot bind 127.0.0.1\n");
    return 71;
  }
  std::printf("PORT %d\n", port);
  std::fflush(stdout);

  return services::ServeUntilStopped([&] { return server.Listen(); }, [&] { server.Stop(); },
                                     options.exitOnStdinEnd, "velmora-fileserver");
}
