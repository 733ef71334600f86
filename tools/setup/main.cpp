// Setup: the stand-in for the maker's installer-engine tool that installs one product of the
// suite from a driver XML. The installer runs it as root, once per product, as
//   Setup --settings-fd 3 --install=1 --driverXML=<absolute path>
//
// It needs its settings from the caller ("--settings-fd <n>" or "--settings <file>"): without
// them it would fall back to the real system folders, so it refuses to run (exit 78).
//
// Records (one JSON object a line) go to "setup.jsonl" beside the executable (or the user's own
// record folder when that is not writable):
//   {"event":"run","arguments":[…],"uid":…,"euid":…,"pid":…,"time":"…"}
//   {"event":"exit","code":…,"marker":"<path or empty>"} or {"event":"exit","code":…,"error":"…"}
//
// The driver XML:
//   <Driver>
//     <ExitCode>0</ExitCode>      the exit status (default 0)
//     <Marker>ProductName</Marker> with --install=1 and exit status 0: the product is installed
//                                  by writing "<root>/Library/Application Support/Zorvo/KQBox/
//                                  installed/<ProductName>" (a plain name: letters, digits, ".",
//                                  "_", "-")
//     <SleepMs>0</SleepMs>        waits this long first (at most 600000), to outlast a time-out
//   </Driver>
// Exit statuses of its own: 2 usage (an unknown option, no --driverXML), 3 unreadable driver XML,
// 4 marker not written, 78 no settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "StandInSupport.h"
#include "XMLParser.h"
#include "platform/Folders.h"
#include "platform/Settings.h"

namespace {

constexpr char kRecordName[] = "setup.jsonl";
constexpr char kMarkerFolder[] = "/Library/Application Support/Zorvo/KQBox/installed";
constexpr long kMaxSleepMs = 600000;

bool HasPrefix(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string OptionValue(const std::vector<std::string>& args, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (const std::string& arg : args)
    if (HasPrefix(arg, prefix)) return arg.substr(prefix.size());
  return std::string();
}

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Makes each missing folder of path (mode 0755) below the root; a link on the way is refused.
bool MakeFolders(const std::string& root, const std::string& path, std::string* error) {
  std::string current = root;
  size_t at = 0;
  while (at < path.size()) {
    const size_t next = path.find('/', at + 1);
    current += path.substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next == std::string::npos ? path.size() : next;
    struct stat info;
    if (lstat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        *error = current + " is not a folder";
        return false;
      }
      continue;
    }
    if (mkdir(current.c_str(), 0755) != 0) {
      *error = "cannot make " + current;
      return false;
    }
  }
  return true;
}

bool WriteMarker(const std::string& name, const std::string& driver, std::string* path,
                 std::string* error) {
  if (!IsPlainName(name)) {
    *error = "marker name is not a plain name";
    return false;
  }
  std::string root = platform::GetSettings().root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  if (!MakeFolders(root, kMarkerFolder, error)) return false;
  *path = root + kMarkerFolder + "/" + name;
  const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot write " + *path;
    return false;
  }
  const std::string text = driver + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) *error = "cannot write " + *path;
  return written;
}

constexpr const char* kUsageText =
    "usage: Setup --settings-fd N | --settings FILE [--install=1] --driverXML=PATH\n"
    "Stands in for the maker's Setup tool, which installs one product of the suite.\n"
    "Does what the driver XML says: waits <SleepMs>, ends with <ExitCode> and, with\n"
    "--install=1 and exit status 0, installs the product <Marker> by writing its\n"
    "marker in the root's Library/Application Support/Zorvo/KQBox/installed.\n"
    "Each run is recorded in setup.jsonl beside the tool.\n"
    "  --settings-fd N    the platform settings on descriptor N (first argument)\n"
    "  --settings FILE    the platform settings file (first argument)\n"
    "  --install=1        install the product the driver XML names\n"
    "  --driverXML=PATH   the driver XML (needed)\n"
    "  --help             print this help and exit\n"
    "Exit status: the driver's <ExitCode> (default 0); of its own: 2 usage error,\n"
    "3 unreadable driver XML, 4 marker not written, 78 no settings.\n";

int Usage(const std::string& reason) {
  std::fprintf(stderr, "Setup: %s\n%s", reason.c_str(), kUsageText);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  umask(022);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Options are checked before anything is read or recorded.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help") {
      std::fputs(kUsageText, stdout);
      return 0;
    } else if (arg == "--settings-fd" || arg == "--settings") {
      ++i;
    } else if (arg.size() > 1 && arg[0] == '-' && !HasPrefix(arg, "--install=") &&
               !HasPrefix(arg, "--driverXML=")) {
      return Usage("unknown option " + arg);
    }
  }
  if (args.empty() || (args[0] != "--settings-fd" && args[0] != "--settings")) {
    std::fprintf(stderr, "Setup: needs its settings (--settings-fd or --settings)\n");
    return 78;
  }
  std::string error;
  if (!platform::LoadToolSettingsArguments(&args, &error)) {
    std::fprintf(stderr, "Setup: %s\n", error.c_str());
    return 78;
  }

  const std::string folder = standin::FolderBesideBundle();
  const std::string record = standin::WritableRecordPath(folder + "/" + kRecordName);
  Json::Value run;
  run["event"] = "run";
  run["arguments"] = Json::Value(Json::arrayValue);
  for (const std::string& arg : args) run["arguments"].append(arg);
  run["uid"] = static_cast<Json::Int64>(getuid());
  run["euid"] = static_cast<Json::Int64>(geteuid());
  run["pid"] = static_cast<Json::Int64>(getpid());
  run["time"] = standin::UtcNow();
  standin::AppendRecord(record, run);

  Json::Value exit;
  exit["event"] = "exit";
  auto finish = [&](int code, const std::string& problem) {
    exit["code"] = code;
    if (!problem.empty()) exit["error"] = problem;
    standin::AppendRecord(record, exit);
    return code;
  };

  const std::string driver = OptionValue(args, "driverXML");
  if (driver.empty()) {
    Usage("no --driverXML");
    return finish(2, "no --driverXML");
  }
  XMLParser parser;
  if (!parser.initWithXMLPath(driver)) return finish(3, "cannot read " + driver);
  std::string value;
  int code = 0;
  if (parser.stringValueForXQuery("/Driver/ExitCode", value)) code = std::atoi(value.c_str());
  value.clear();
  if (parser.stringValueForXQuery("/Driver/SleepMs", value)) {
    const long sleepMs = std::atol(value.c_str());
    if (sleepMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs < kMaxSleepMs ? sleepMs
                                                                                  : kMaxSleepMs));
  }
  std::string marker;
  value.clear();
  if (code == 0 && OptionValue(args, "install") == "1" &&
      parser.stringValueForXQuery("/Driver/Marker", value)) {
    if (!WriteMarker(value, driver, &marker, &error)) return finish(4, error);
  }
  exit["marker"] = marker;
  return finish(code, "");
}
