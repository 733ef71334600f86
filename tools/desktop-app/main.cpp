// Velmora: the stand-in for the suite's desktop app. Each launch appends one JSON line to a
// record file and the program exits 0, so tests and the demo can see who launched it and how:
//
//   {"arguments":["--a","b"],"uid":501,"euid":501,"gid":20,"egid":20,"pid":1234,
//    "time":"2026-12-14T10:00:00Z"}
//
// The record file is $VELMORA_APP_RECORD when that is an absolute path; otherwise
// "launches.jsonl" in the folder that holds the app bundle (".../ZVL/launches.jsonl" for
// ".../ZVL/Velmora.app/Contents/MacOS/Velmora"), or beside the executable when it does not sit
// in a bundle. The file is opened with O_APPEND|O_CREAT|O_NOFOLLOW (and O_NONBLOCK, so a FIFO
// there cannot hold the launch), mode 0644 under umask 022,
// and the line goes out in one write so concurrent launches never interleave. A record that
// cannot be written is reported on standard error; the launch still succeeds, as the real app's
// would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char kRecordVariable[] = "VELMORA_APP_RECORD";
const char kRecordName[] = "launches.jsonl";

std::string JsonString(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          // Bytes above 0x7f pass as they are; arguments are normally UTF-8.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string OwnExecutable() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
}

std::string RecordPath() {
  const char* configured = std::getenv(kRecordVariable);
  if (configured != nullptr && configured[0] == '/') return configured;
  const std::string executable = OwnExecutable();
  if (executable.empty()) return std::string();
  const std::string macos = Dirname(executable);
  const std::string contents = Dirname(macos);
  const std::string bundle = Dirname(contents);
  const bool inBundle = Basename(macos) == "MacOS" && Basename(contents) == "Contents" &&
                        bundle.size() > 4 && bundle.compare(bundle.size() - 4, 4, ".app") == 0;
  return (inBundle ? Dirname(bundle) : macos) + "/" + kRecordName;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[32] = "";
  if (gmtime_r(&now, &parts) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  umask(022);
  std::string line = "{\"arguments\":[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ",";
    line += JsonString(argv[i]);
  }
  line += "],\"uid\":" + std::to_string(getuid()) + ",\"euid\":" + std::to_string(geteuid()) +
          ",\"gid\":" + std::to_string(getgid()) + ",\"egid\":" + std::to_string(getegid()) +
          ",\"pid\":" + std::to_string(getpid()) + ",\"time\":" + JsonString(UtcNow().c_str()) +
          "}\n";

  const std::string path = RecordPath();
  if (path.empty()) {
    std::fprintf(stderr, "Velmora: no place for the launch record\n");
    return 0;
  }
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "Velmora: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 0;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "Velmora: %s is not a regular file\n", path.c_str());
  } else if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "Velmora: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  }
  close(fd);
  return 0;
}
