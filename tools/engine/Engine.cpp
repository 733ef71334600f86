// The stand-in install engine: installs the desktop suite from the ZIP payloads of an ESD
// folder into the folders of the install root named by that folder's platform settings.
//
// ESD folder layout:
//   Install.app/Contents/Resources/platform.json   "root" of the install
//   packages/ApplicationInfo.xml                     the application and its packages
//   packages/<payload>.zip
//   packages/engine-control.json                     optional: makes the engine fail on purpose
//
// A package of ApplicationInfo.xml that carries a payload:
//   <package><name>VelmoraCore</name><version>5.10.0.1</version><assetSize>1234</assetSize>
//            <fileName>VelmoraCore.zip</fileName><folderKind>37</folderKind>
//            <installPath>ZVL</installPath></package>
// folderKind 37 is the suite's Utilities folder, 35 the desktop common folder. Packages without
// a payload are only counted.
//
// Without an ESD folder (no "sourcePath" and no packages/ beside the installer bundle) the
// engine installs the application element of the start record: each package with a payload
// names its manifest address instead of a file name,
//   <package><name>VelmoraCore</name>...<manifestUrl>/Velmora/VelmoraCore/manifest.xml
//            </manifestUrl><folderKind>37</folderKind><installPath>ZVL</installPath></package>
// an address beginning "/" taken below the element's <cdn><secure> base. The payloads come
// through the package download manager; the root and the download settings are those of the
// installer the engine runs in (see HostSettings).
//
// engine-control.json: {"mode": M, "code": N, "times": T, "user": U, "password": P,
//                       "timeoutMs": W, "releaseFile": R}
//   "result"       returns N after the download phase (6 and 215 included)
//   "recoverable"  raises N (default 201) as a recoverable error after the install started
//   "proxy"        raises 212 and goes on once a retry brings the credentials U and P
//   "hang"         reports that it is still busy until the answer is a cancel, at most W ms
//   "wait"         as "hang", but goes on with the install once a file exists at the path R

#include <dlfcn.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BrenkApi.h"
#include "EngineFiles.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "PDM.h"
#include "PathUtils.h"
#include "ServiceUrl.h"
#include "XMLParser.h"
#include "platform/Settings.h"
#include "platform/JsonReader.h"

#define BRENK_EXPORT extern "C" __attribute__((visibility("default")))

namespace brenk {
namespace {

// Engine results besides the ones the installer relies on.
constexpr int32_t kResultInvalidArgument = 1;
constexpr int32_t kResultNoEsd = 2;
constexpr int32_t kResultNoSettings = 3;
constexpr int32_t kResultBadDescription = 4;
constexpr int32_t kResultPayloadFailure = 5;
constexpr int32_t kResultBusy = 7;
constexpr int32_t kResultGaveUp = 8;
// A download refused or failed; the installer's own numbers for the two cases.
constexpr int32_t kResultRefusedAddress = 213;
constexpr int32_t kResultDownloadFailure = 201;

constexpr int32_t kDefaultRecoverableError = 201;
constexpr int kPollMs = 20;
constexpr int64_t kDefaultWaitLimitMs = 10 * 60 * 1000;
constexpr size_t kMaxTextBytes = 4u << 20;

const char kRecordFileName[] = "BrenkInstalledPackages.xml";
const char kEngineFileName[] = "ZorvoBRENK.dylib";
const char kSuitePackageName[] = "ZVLC";

struct Package {
  std::string name;
  std::string version;
  std::string payload;     // full path; empty: nothing to install
  std::string manifestUrl; // downloaded road: the payload's absolute manifest address
  bool unpacked = false;   // payload is the folder the download unpacked, not an archive
  uint32_t folderKind = 0;
  std::string targetPath;  // relative, checked
};

struct Control {
  std::string mode;
  int32_t code = 0;
  int times = 1;
  std::string user;
  std::string password;
  int64_t timeoutMs = kDefaultWaitLimitMs;
  std::string releaseFile;
};

struct Run {
  std::string esd;         // empty on the downloaded road
  std::string root;
  std::string utilities;      // folder kind 37
  std::string desktopCommon;  // folder kind 35
  std::string appVersion;
  std::string platform;
  std::vector<Package> packages;
  Control control;
  uint32_t filesInstalled = 0;
  std::string failure;
  std::string warning;  // something ignored that did not stop the run
  std::string staging;  // downloaded road: the private folder the payloads were unpacked in
  std::string toolSettings;  // the install's settings, for the programs the payloads install
};

std::mutex g_statusLock;
std::string g_status;
bool g_hasStatus = false;
std::mutex g_runLock;

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Seconds since the epoch as the record's 32-bit field holds them.
int32_t NowSeconds() {
  const time_t now = ::time(nullptr);
  return now <= 0 ? 0 : static_cast<int32_t>(std::min<time_t>(now, INT32_MAX));
}

// Reports to the callback and carries out its answers. Every record carries the download's
// summary: its own percent, its rate (bytes over the time since the download started), when the
// workflow was asked for, and the detail of a failed download.
class Reporter {
 public:
  Reporter(BrenkProgressCallback callback, int64_t waitLimitMs)
      : callback_(callback), waitLimitMs_(waitLimitMs), askedAt_(NowSeconds()) {}

  float percent() const { return percent_; }

  // The download's own progress: its percent and the bytes that came so far.
  void Downloaded(float percent, uint64_t bytes) {
    downloadPercent_ = std::max(0.0f, std::min(100.0f, percent));
    downloadedBytes_ = bytes;
  }
  // What a failed download's sub-code stands for, sent with the failure.
  void FailureDetail(const std::string& detail) { failureDetail_ = detail; }

  // An event without error: 0 to go on, else the result that ends the workflow.
  int32_t Event(int32_t kind, float percent) {
    if (kind == BRENK_EVENT_DOWNLOAD_STARTED) downloadStart_ = std::chrono::steady_clock::now();
    percent_ = percent;
    int32_t answer = Send(kind, 0, false, 0);
    if (answer == BRENK_ANSWER_CANCEL) return BRENK_RESULT_CANCELLED;
    if (answer == BRENK_ANSWER_WAIT) return WaitForDecision(0, nullptr);
    return 0;
  }

  // A sign of life during a long step: true when the answer is a cancel.
  bool Heartbeat(float percent) {
    percent_ = percent;
    return Send(BRENK_EVENT_HEARTBEAT, 0, false, 0) == BRENK_ANSWER_CANCEL;
  }

  // A failure that ends the workflow anyway; the answer does not matter.
  void Failed(int32_t kind, int32_t code) { Send(kind, code, false, 0); }

  // An error that the user may retry. Result: 0 go on (continue), BRENK_ANSWER_RETRY (with the
  // record's proxy fields in *record), or the result that ends the workflow.
  int32_t RecoverableError(int32_t code, BrenkProgressRecord* record) {
    int32_t answer = Send(BRENK_EVENT_PROGRESS, code, true, 0, record);
    if (answer == BRENK_ANSWER_WAIT) {
      int32_t decided = WaitForDecision(code, record);
      if (decided != 0) return decided;
      answer = lastAnswer_;
    }
    switch (answer) {
      case BRENK_ANSWER_RETRY: return BRENK_ANSWER_RETRY;
      case BRENK_ANSWER_CONTINUE: return 0;
      case BRENK_ANSWER_CANCEL: return BRENK_RESULT_CANCELLED;
      default: return code;  // nobody handled it
    }
  }

  // Heartbeats until an answer cancels, at most the limit: 215 on cancel, else `expired`. With a
  // release file, 0 as soon as something exists at that path.
  int32_t HangUntilCancelled(int64_t limitMs, int32_t expired,
                             const std::string& releaseFile = std::string()) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat st;
      if (!releaseFile.empty() && ::lstat(releaseFile.c_str(), &st) == 0) return 0;
      if (Send(BRENK_EVENT_HEARTBEAT, 0, false, 0) == BRENK_ANSWER_CANCEL)
        return BRENK_RESULT_CANCELLED;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return expired;
  }

 private:
  int32_t Send(int32_t kind, int32_t error, bool recoverable, int32_t subError,
               BrenkProgressRecord* keep = nullptr) {
    if (callback_ == nullptr) return BRENK_ANSWER_GO_ON;
    BrenkProgressRecord record;
    std::memset(&record, 0, sizeof(record));
    record.progressPercent = percent_;
    record.eventKind = kind;
    record.errorCode = error;
    record.recoverable = recoverable ? 1 : 0;
    record.subErrorCode = subError;
    record.downloadPercent = downloadPercent_;
    record.downloadRate = DownloadRate();
    record.buttonClickTime = askedAt_;
    if (kind == BRENK_EVENT_DOWNLOAD_FAILED && !failureDetail_.empty())
      record.subCodeDetail = failureDetail_.c_str();
    lastAnswer_ = callback_(&record);
    if (keep != nullptr) *keep = record;
    return lastAnswer_;
  }

  // The callback answered "wait": heartbeats until it decides. They repeat a pending error, so
  // that a retry of error 212 comes with the proxy credentials. 0 when the decision is to go
  // on (continue or retry; lastAnswer_ tells which), 215 on cancel, kResultGaveUp when the
  // wait outlasts the limit.
  int32_t WaitForDecision(int32_t error, BrenkProgressRecord* record) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs_);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      int32_t answer = Send(BRENK_EVENT_HEARTBEAT, error, error != 0, 0, record);
      if (answer == BRENK_ANSWER_CANCEL) return BRENK_RESULT_CANCELLED;
      if (answer == BRENK_ANSWER_CONTINUE || answer == BRENK_ANSWER_RETRY) return 0;
    }
    return kResultGaveUp;
  }

  float DownloadRate() const {
    if (!downloadStart_ || downloadedBytes_ == 0) return 0.0f;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *downloadStart_).count();
    // A loopback download may take less than the clock shows: a microsecond at least.
    return static_cast<float>(static_cast<double>(downloadedBytes_) / std::max(seconds, 1e-6));
  }

  BrenkProgressCallback callback_;
  int64_t waitLimitMs_;
  float percent_ = 0;
  int32_t lastAnswer_ = 0;
  const int32_t askedAt_;
  std::optional<std::chrono::steady_clock::time_point> downloadStart_;
  float downloadPercent_ = 0;
  uint64_t downloadedBytes_ = 0;
  std::string failureDetail_;
};

bool SourcePathFromData(const char* dataXml, std::string* sourcePath) {
  if (dataXml == nullptr || *dataXml == '\0') return true;
  XMLParser parser;
  if (!parser.initWithXMLString(dataXml)) return false;
  std::string value;
  if (parser.stringValueForXQuery("/data/sourcePath", value)) *sourcePath = value;
  return true;
}

// The folder that holds the installer bundle this process runs from.
bool EsdFromProcess(std::string* esd) {
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr) return false;
  std::string executable(resolved);
  std::free(resolved);
  std::string bundle = FileUtils::ProgramPathForExecutable(executable);
  if (bundle == executable) return false;  // not inside a bundle
  if (!FileUtils::ParentDirectory(bundle)) return false;
  *esd = bundle;
  return true;
}

bool LoadControl(const std::string& packages, Control* control, std::string* failure) {
  std::string path = packages + "/engine-control.json";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return true;
  std::string text;
  Json::Value value;
  // The accessors below throw on a wrong type: the file is then reported, never an abort of the
  // installer this engine runs in.
  try {
    if (!ReadSmallFile(path, 65536, &text) || !platform::ParseJsonObject(text, &value)) {
      *failure = "unreadable control file " + path;
      return false;
    }
    Control read;
    read.mode = value.get("mode", "").asString();
    read.code = value.get("code", 0).asInt();
    read.times = value.get("times", 1).asInt();
    read.user = value.get("user", "").asString();
    read.password = value.get("password", "").asString();
    read.timeoutMs = value.get("timeoutMs", Json::Int64(kDefaultWaitLimitMs)).asInt64();
    read.releaseFile = value.get("releaseFile", "").asString();
    if (read.timeoutMs <= 0 || read.timeoutMs > kDefaultWaitLimitMs)
      read.timeoutMs = kDefaultWaitLimitMs;
    *control = read;
  } catch (const std::exception& thrown) {
    *failure = "unreadable control file " + path + ": " + thrown.what();
    return false;
  }
  return true;
}

bool Carries(const Package& package) {
  return !package.payload.empty() || !package.manifestUrl.empty();
}

// packagesFolder empty: the downloaded road, where payloads are named by manifest address.
bool ParseDescription(const std::string& text, const std::string& packagesFolder, Run* run) {
  const bool downloaded = packagesFolder.empty();
  XMLParser parser;
  if (!parser.initWithXMLString(text)) {
    run->failure = "the application description is no XML";
    return false;
  }
  parser.stringValueForXQuery("/application/version", run->appVersion);
  parser.stringValueForXQuery("/application/platform", run->platform);
  if (run->appVersion.empty()) {
    run->failure = "the application description has no version";
    return false;
  }
  std::string cdnBase;
  if (downloaded) parser.stringValueForXQuery("/application/cdn/secure", cdnBase);
  int count = 0;
  XMLNodeList list =
      parser.getNodeListForXQuery("/application/packageSets/packageSet/packages/package", &count);
  for (int i = 0; i < count; ++i) {
    auto fields = parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(list, i));
    Package package;
    package.name = fields["name"];
    package.version = fields["version"].empty() ? run->appVersion : fields["version"];
    const std::string& payload = downloaded ? fields["manifestUrl"] : fields["fileName"];
    if (!payload.empty()) {
      if (downloaded) {
        package.manifestUrl = payload[0] == '/' ? cdnBase + payload : payload;
      } else if (!FileUtils::JoinOutsidePath(packagesFolder, payload, package.payload)) {
        run->failure = "refused payload name " + payload;
        return false;
      }
      const std::string& kind = fields["folderKind"];
      if (kind == "37") {
        package.folderKind = 37;
      } else if (kind == "35") {
        package.folderKind = 35;
      } else {
        run->failure = "unsupported folder kind '" + kind + "' for " + payload;
        return false;
      }
      package.targetPath = fields["installPath"];
      while (!package.targetPath.empty() && package.targetPath.back() == '/')
        package.targetPath.pop_back();
    }
    run->packages.push_back(package);
  }
  return true;
}

std::string RecordText(const Run& run) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package_installation_info>";
  auto element = [&xml](const std::string& name, const std::string& version,
                        const std::string& platform) {
    xml += "<installed_package_element><name>" + XmlEscape(name) + "</name><version>" +
           XmlEscape(version) + "</version><platform>" + XmlEscape(platform) +
           "</platform></installed_package_element>";
  };
  element(kSuitePackageName, run.appVersion, run.platform);
  for (const Package& package : run.packages)
    if (Carries(package) && package.name != kSuitePackageName && !package.name.empty())
      element(package.name, package.version, run.platform);
  xml += "</package_installation_info>\n";
  return xml;
}

std::string RecordedSuiteVersion(const std::string& utilities) {
  std::string text;
  if (!ReadSmallFile(utilities + "/" + kRecordFileName, kMaxTextBytes, &text)) return "";
  XMLParser parser;
  std::string version;
  if (parser.initWithXMLString(text))
    parser.stringValueForXQuery(
        "/package_installation_info/installed_package_element[name='ZVLC']/version", version);
  return version;
}

bool SelfPath(std::string* path) {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&RecordText), &info) == 0 || info.dli_fname == nullptr)
    return false;
  char* resolved = ::realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return false;
  *path = resolved;
  std::free(resolved);
  return true;
}

// What tests check of how the installer loaded this engine: one JSON line per call, in
// "<root>/private/var/log/ZorvoBRENK-loads.jsonl": the file it was loaded from (as the loader
// named it, not resolved) and the owner and mode of that file's folder.
void RecordLoad(const std::string& root, const char* call) {
  Dl_info info;
  if (root.empty() || root == "/" ||
      ::dladdr(reinterpret_cast<void*>(&RecordText), &info) == 0 || info.dli_fname == nullptr)
    return;
  const std::string loaded = info.dli_fname;
  std::string folder = loaded.substr(0, loaded.rfind('/'));
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return;
  std::string error;
  if (!MakeFolderChain(root, "private/var/log", &error)) return;
  Json::Value line(Json::objectValue);
  line["call"] = call;
  line["path"] = loaded;
  line["folderUid"] = static_cast<Json::UInt>(st.st_uid);
  line["folderMode"] = static_cast<Json::UInt>(st.st_mode & 07777);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string text = Json::writeString(writer, line) + "\n";
  const std::string record = root + "/private/var/log/ZorvoBRENK-loads.jsonl";
  const int fd = ::open(record.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

bool InstallSelf(Run* run) {
  std::string self;
  if (!SelfPath(&self)) {
    run->failure = "cannot find the engine's own file";
    return false;
  }
  if (!MakeFolderChain(run->desktopCommon, "Core", &run->failure)) return false;
  std::string target = run->desktopCommon + "/Core/" + kEngineFileName;
  std::string signature = self + ".p7s";
  struct stat st;
  bool signed_ = ::stat(signature.c_str(), &st) == 0;
  if (signed_ && !CopyFileAtomically(signature, target + ".p7s", 0644, &run->failure))
    return false;
  if (!signed_) ::unlink((target + ".p7s").c_str());  // never leave a stale signature
  return CopyFileAtomically(self, target, 0755, &run->failure);
}

// The suite's programs read the settings file their payload carries ("platform.json"), made for
// the demo's root. Each one installed below the folder gets the install's own settings instead,
// so the installed programs serve the root they were installed into. Links are never followed.
bool GiveInstalledProgramsTheSettings(const std::string& folder, const Run& run) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
    if (it->path().filename() != "platform.json") continue;
    std::string failure;
    if (!WriteFileAtomically(it->path().string(), run.toolSettings, 0644, &failure)) {
      std::fprintf(stderr, "ZorvoBRENK: %s\n", failure.c_str());
      return false;
    }
  }
  return !error;
}

int32_t Install(Run& run, Reporter& reporter) {
  size_t steps = 2;  // the engine itself and the record
  for (const Package& package : run.packages)
    if (Carries(package)) ++steps;
  size_t done = 0;
  auto advance = [&]() {
    ++done;
    return reporter.Event(BRENK_EVENT_PROGRESS,
                          20.0f + 80.0f * static_cast<float>(done) / static_cast<float>(steps));
  };
  for (const Package& package : run.packages) {
    if (!Carries(package)) continue;
    const std::string& base = package.folderKind == 37 ? run.utilities : run.desktopCommon;
    std::string relativeToRoot = base.substr(run.root.size() + 1);
    std::string target = base;
    if (!MakeFolderChain(run.root, relativeToRoot, &run.failure)) return kResultPayloadFailure;
    // The folder below the kind's folder comes from the description: the checked join.
    if (!package.targetPath.empty() &&
        (!FileUtils::JoinOutsidePath(base, package.targetPath, target) ||
         !MakeFolderChain(base, package.targetPath, &run.failure))) {
      if (run.failure.empty()) run.failure = "refused install path " + package.targetPath;
      return kResultPayloadFailure;
    }
    uint32_t files = 0;
    if (package.unpacked ? !CopyTree(package.payload, target, &files, &run.failure)
                         : !ExtractZip(package.payload, target, &files, &run.failure))
      return kResultPayloadFailure;
    run.filesInstalled += files;
    if (!run.toolSettings.empty() && !GiveInstalledProgramsTheSettings(target, run)) {
      run.failure = "cannot write the installed programs' settings below " + target;
      return kResultPayloadFailure;
    }
    if (int32_t stop = advance()) return stop;
  }
  if (!MakeFolderChain(run.root, run.desktopCommon.substr(run.root.size() + 1), &run.failure) ||
      !InstallSelf(&run))
    return kResultPayloadFailure;
  if (int32_t stop = advance()) return stop;
  if (!MakeFolderChain(run.root, run.utilities.substr(run.root.size() + 1), &run.failure) ||
      !WriteFileAtomically(run.utilities + "/" + kRecordFileName, RecordText(run), 0644,
                           &run.failure))
    return kResultPayloadFailure;
  return advance();
}

// The failure modes of the control file that strike after the install started.
int32_t ControlledFailure(Run& run, Reporter& reporter) {
  const Control& control = run.control;
  if (control.mode == "recoverable") {
    int32_t code = control.code != 0 ? control.code : kDefaultRecoverableError;
    for (int raised = 0; raised < std::max(control.times, 1); ++raised) {
      BrenkProgressRecord record;
      int32_t outcome = reporter.RecoverableError(code, &record);
      if (outcome == 0) return 0;  // continue past the error
      if (outcome != BRENK_ANSWER_RETRY) return outcome;
    }
    return 0;  // the last retry succeeds
  }
  if (control.mode == "proxy") {
    for (int attempt = 0; attempt < std::max(control.times, 3); ++attempt) {
      BrenkProgressRecord record;
      int32_t outcome = reporter.RecoverableError(BRENK_RESULT_PROXY_AUTHENTICATION, &record);
      if (outcome != BRENK_ANSWER_RETRY) {
        return outcome == 0 ? static_cast<int32_t>(BRENK_RESULT_PROXY_AUTHENTICATION) : outcome;
      }
      bool given = record.proxyUserName != nullptr && record.proxyPassword != nullptr &&
                   *record.proxyUserName != '\0';
      if (given && (control.user.empty() || control.user == record.proxyUserName) &&
          (control.password.empty() || control.password == record.proxyPassword))
        return 0;
    }
    return BRENK_RESULT_PROXY_AUTHENTICATION;
  }
  if (control.mode == "hang" || (control.mode == "wait" && !control.releaseFile.empty()))
    return reporter.HangUntilCancelled(control.timeoutMs,
                                       control.code != 0 ? control.code : kResultGaveUp,
                                       control.mode == "wait" ? control.releaseFile : "");
  return 0;
}

// The settings of the installer this engine runs in, for the downloaded road: its root and
// how downloads reach the CDN. An installer reads its bundle's settings file, and so does this
// engine's own copy of the settings reader. A host that is no bundle (a test program) hands its
// settings over through an exported function of that name, returning them as settings JSON.
const char kHostSettingsSymbol[] = "velmora_host_platform_settings";
typedef const char* (*HostSettingsFn)();

bool HostSettings(platform::Settings* settings, std::string* error) {
  auto host = reinterpret_cast<HostSettingsFn>(::dlsym(RTLD_DEFAULT, kHostSettingsSymbol));
  if (host == nullptr) {
    *settings = platform::GetSettings();
    return true;
  }
  const char* text = host();
  if (text == nullptr || !platform::ParseSettings(text, settings, error)) {
    if (error->empty()) *error = "the host gave no settings";
    return false;
  }
  // The download code reads them through this engine's own settings reader.
  platform::InstallSettings(*settings);
  return true;
}

// Downloads every payload by its manifest address through the package download manager, each
// unpacked into a folder of its own below a new private staging folder. Progress 0 to 20.
int32_t DownloadPayloads(const BrenkStartRecord* start, const platform::Settings& settings,
                         Run& run, Reporter& reporter) {
  std::string temp;
  if (!FileUtils::GetFolderPath(FolderKind::Temp, temp)) temp = "/tmp";
  std::string pattern = temp + "/ZorvoBRENK-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    run.failure = "cannot make a staging folder in " + temp;
    reporter.Failed(BRENK_EVENT_DOWNLOAD_FAILED, kResultPayloadFailure);
    return kResultPayloadFailure;
  }
  run.staging = name.data();
  size_t total = 0;
  for (const Package& package : run.packages)
    if (!package.manifestUrl.empty()) ++total;
  size_t index = 0;
  uint64_t doneBytes = 0;  // of the packages already downloaded
  for (Package& package : run.packages) {
    if (package.manifestUrl.empty()) continue;
    const float base = 20.0f * static_cast<float>(index) / static_cast<float>(total);
    const float downloadBase = 100.0f * static_cast<float>(index) / static_cast<float>(total);
    const std::string target = run.staging + "/" + std::to_string(index++);
    // The description comes from a service: its addresses must be ones the installer accepts.
    if (!quenta::IsAcceptableServiceUrl(package.manifestUrl, settings.allowLoopbackHttp)) {
      run.failure = "refused manifest address " + package.manifestUrl;
      reporter.Failed(BRENK_EVENT_DOWNLOAD_FAILED, kResultRefusedAddress);
      return kResultRefusedAddress;
    }
    if (::mkdir(target.c_str(), 0700) != 0) {
      run.failure = "cannot make " + target;
      reporter.Failed(BRENK_EVENT_DOWNLOAD_FAILED, kResultPayloadFailure);
      return kResultPayloadFailure;
    }
    pdm::PdmInitData data;
    data.kind = pdm::kPdmPackageByUrl;
    data.initiatorUrl = package.manifestUrl;
    data.operationUrl = target;
    data.validateSignature = false;
    if (start->proxyUserName != nullptr && *start->proxyUserName != '\0') {
      data.preference.proxyUserName = start->proxyUserName;
      data.preference.proxyPassword = start->proxyPassword != nullptr ? start->proxyPassword : "";
    }
    pdm::PdmProgress progress;
    pdm::PdmStatus status;
    {
      // Going out of scope cancels a download still running and waits for it.
      pdm::PDM download;
      if (download.Init(data) != 0 || download.Start() != 0) {
        run.failure = "cannot start the download of " + package.manifestUrl;
        reporter.Failed(BRENK_EVENT_DOWNLOAD_FAILED, kResultDownloadFailure);
        return kResultDownloadFailure;
      }
      for (;;) {
        download.GetProgress(progress);
        if (progress.state == pdm::kPdmPausedOnError || progress.state == pdm::kPdmFatal ||
            progress.state == pdm::kPdmCompleted)
          break;
        const float share = progress.percent > 0 ? static_cast<float>(progress.percent) : 0.0f;
        reporter.Downloaded(downloadBase + share / static_cast<float>(total),
                            doneBytes + static_cast<uint64_t>(
                                            static_cast<double>(progress.totalBytes) * share / 100.0));
        if (reporter.Heartbeat(base + share * 20.0f / 100.0f / static_cast<float>(total)))
          return BRENK_RESULT_CANCELLED;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      }
      download.GetStatus(status);
    }
    if (progress.state != pdm::kPdmCompleted || status.code != 0) {
      run.failure = "the download of " + package.manifestUrl + " failed with status " +
                    std::to_string(status.code);
      // The download manager's codes ("P:<code>,PS:<code>,G:<code>"), never an address.
      reporter.FailureDetail(status.message);
      reporter.Failed(BRENK_EVENT_DOWNLOAD_FAILED, kResultDownloadFailure);
      return kResultDownloadFailure;
    }
    doneBytes += progress.totalBytes;
    reporter.Downloaded(100.0f * static_cast<float>(index) / static_cast<float>(total), doneBytes);
    package.payload = target;
    package.unpacked = true;
  }
  return 0;
}

// The root of the install, which must be an existing folder other than "/".
bool UseRoot(const std::string& configured, Run& run) {
  struct stat st;
  run.root = FileUtils::NormalizePathLexically(configured);
  if (run.root.empty() || run.root[0] != '/' || run.root == "/" ||
      ::stat(run.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    run.failure = "unusable install root '" + configured + "'";
    return false;
  }
  run.utilities = run.root + "/Applications/Utilities/Zorvo Velmora";
  run.desktopCommon = run.root + "/Library/Application Support/Zorvo/Zorvo Desktop Common";
  return true;
}

// After the payloads are at hand: the install, unless this version is there already.
int32_t InstallUnlessCurrent(Run& run, Reporter& reporter) {
  struct stat st;
  std::string app = run.utilities + "/ZVL/Velmora.app/Contents/MacOS/Velmora";
  if (RecordedSuiteVersion(run.utilities) == run.appVersion && ::stat(app.c_str(), &st) == 0)
    return BRENK_RESULT_NO_UPDATE;

  if (int32_t stop = reporter.Event(BRENK_EVENT_INSTALL_STARTED, 20)) return stop;
  if (int32_t stop = ControlledFailure(run, reporter)) return stop;
  return Install(run, reporter);
}

// No ESD folder: the application element of the start record, its payloads downloaded.
int32_t DownloadedWorkflow(const BrenkStartRecord* start, Run& run) {
  platform::Settings settings;
  std::string error;
  if (!HostSettings(&settings, &error)) {
    run.failure = "no usable settings of the installer: " + error;
    return kResultNoSettings;
  }
  if (!UseRoot(settings.root, run)) return kResultNoSettings;
  run.toolSettings = platform::SerializeSettings(settings);
  RecordLoad(run.root, "startWorkflow");
  if (!ParseDescription(start->applicationXml, "", &run)) return kResultBadDescription;

  Reporter reporter(start->callback, kDefaultWaitLimitMs);
  if (int32_t stop = reporter.Event(BRENK_EVENT_DOWNLOAD_STARTED, 0)) return stop;
  if (int32_t stop = DownloadPayloads(start, settings, run, reporter)) return stop;
  if (int32_t stop = reporter.Event(BRENK_EVENT_DOWNLOAD_ENDED, 20)) return stop;
  return InstallUnlessCurrent(run, reporter);
}

int32_t Workflow(const BrenkStartRecord* start, const char* dataXml, Run& run) {
  if (start == nullptr) {
    run.failure = "no start record";
    return kResultInvalidArgument;
  }
  std::string sourcePath;
  if (!SourcePathFromData(dataXml, &sourcePath)) {
    run.failure = "the data XML is unreadable";
    return kResultInvalidArgument;
  }
  struct stat st;
  if (!sourcePath.empty()) {
    run.esd = sourcePath;
  } else if (!EsdFromProcess(&run.esd) ||
             ::stat((run.esd + "/packages").c_str(), &st) != 0) {
    run.esd.clear();
    if (start->applicationXml == nullptr || *start->applicationXml == '\0') {
      run.failure = "no ESD folder and no application description";
      return kResultNoEsd;
    }
    return DownloadedWorkflow(start, run);
  }
  std::string packagesFolder = run.esd + "/packages";
  if (run.esd.empty() || run.esd[0] != '/' || ::stat(packagesFolder.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    run.failure = "no ESD folder with packages at " + run.esd;
    return kResultNoEsd;
  }
  // The root comes only from the ESD's own settings; there is no default to fall back on.
  platform::Settings settings;
  std::string error;
  std::string settingsPath = run.esd + "/Install.app/Contents/Resources/platform.json";
  if (::stat(settingsPath.c_str(), &st) != 0 ||
      !platform::LoadSettingsFile(settingsPath, &settings, &error)) {
    run.failure = "no usable settings at " + settingsPath + " " + error;
    return kResultNoSettings;
  }
  if (!UseRoot(settings.root, run)) return kResultNoSettings;
  run.toolSettings = platform::SerializeSettings(settings);

  RecordLoad(run.root, "startWorkflow");
  std::string controlProblem;
  if (!LoadControl(packagesFolder, &run.control, &controlProblem)) {
    // A control file only steers tests' faults: a broken one is reported and the run goes on.
    std::fprintf(stderr, "ZorvoBRENK: ignoring %s\n", controlProblem.c_str());
    run.warning = "ignored " + controlProblem;
    run.control = Control();
  }
  std::string description;
  if (!ReadSmallFile(packagesFolder + "/ApplicationInfo.xml", kMaxTextBytes, &description)) {
    if (start->applicationXml == nullptr || *start->applicationXml == '\0') {
      run.failure = "no application description";
      return kResultBadDescription;
    }
    description = start->applicationXml;
  }
  if (!ParseDescription(description, packagesFolder, &run)) return kResultBadDescription;

  Reporter reporter(start->callback, run.control.timeoutMs);
  if (int32_t stop = reporter.Event(BRENK_EVENT_DOWNLOAD_STARTED, 0)) return stop;
  // Payloads come from the ESD: "downloading" them means finding them.
  for (const Package& package : run.packages) {
    if (package.payload.empty()) continue;
    if (::stat(package.payload.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      run.failure = "missing payload " + package.payload;
      reporter.Failed(BRENK_EVENT_DOWNLOAD_FAILED, kResultPayloadFailure);
      return kResultPayloadFailure;
    }
  }
  // All found: the download is complete without a byte over the network.
  reporter.Downloaded(100.0f, 0);
  if (int32_t stop = reporter.Event(BRENK_EVENT_DOWNLOAD_ENDED, 20)) return stop;
  if (run.control.mode == "result") return run.control.code;
  return InstallUnlessCurrent(run, reporter);
}

void StoreStatus(const Run& run, int32_t result, int32_t installMode) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<install_result>\n  <code>" +
                    std::to_string(result) + "</code>\n  <qtr_params>\n";
  auto param = [&xml](const char* name, const std::string& value) {
    xml += std::string("    <param name=\"") + name + "\">" + XmlEscape(value) + "</param>\n";
  };
  param("resultCode", std::to_string(result));
  param("installMode", std::to_string(installMode));
  param("appVersion", run.appVersion);
  param("filesInstalled", std::to_string(run.filesInstalled));
  if (!run.failure.empty()) param("failure", run.failure);
  if (!run.warning.empty()) param("warning", run.warning);
  xml += "  </qtr_params>\n</install_result>\n";
  std::lock_guard<std::mutex> hold(g_statusLock);
  g_status = xml;
  g_hasStatus = true;
}

int32_t StartWorkflow(const BrenkStartRecord* start, const char* dataXml) {
  std::unique_lock<std::mutex> running(g_runLock, std::try_to_lock);
  if (!running.owns_lock()) return kResultBusy;  // one workflow at a time per process
  Run run;
  int32_t result = Workflow(start, dataXml, run);
  if (!run.staging.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(run.staging, ignored);  // never follows a link inside
  }
  StoreStatus(run, result, start != nullptr ? start->installMode : -1);
  return result;
}

char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace
}  // namespace brenk

struct BrenkLibraryRefOpaque {
  std::string installedPackages;
};

BRENK_EXPORT int32_t brenk_startWorkflow(const BrenkStartRecord* start, int64_t* context) {
  (void)context;
  return brenk::StartWorkflow(start, nullptr);
}

BRENK_EXPORT int32_t brenk_startWorkflowWithData(const BrenkStartRecord* start,
                                                 const char* dataXml, int64_t* context) {
  (void)context;
  return brenk::StartWorkflow(start, dataXml);
}

BRENK_EXPORT void brenk_getInstallStatus(char** statusXml) {
  if (statusXml == nullptr) return;
  std::lock_guard<std::mutex> hold(brenk::g_statusLock);
  *statusXml = brenk::g_hasStatus ? brenk::CopyText(brenk::g_status) : nullptr;
}

BRENK_EXPORT void brenk_freeString(char** text) {
  if (text == nullptr) return;
  std::free(*text);
  *text = nullptr;
}

BRENK_EXPORT int32_t brenk_createLibraryRef(BrenkLibraryRef* ref, const char* folder) {
  if (ref == nullptr) return brenk::kResultInvalidArgument;
  *ref = nullptr;
  if (folder == nullptr || *folder == '\0') return brenk::kResultInvalidArgument;
  std::string path = folder;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string utilitiesTail = "/Applications/Utilities/Zorvo Velmora";
  if (trimmed.size() > utilitiesTail.size() &&
      trimmed.compare(trimmed.size() - utilitiesTail.size(), utilitiesTail.size(),
                      utilitiesTail) == 0)
    brenk::RecordLoad(trimmed.substr(0, trimmed.size() - utilitiesTail.size()),
                      "createLibraryRef");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    path += std::string("/") + brenk::kRecordFileName;
  auto* created = new (std::nothrow) BrenkLibraryRefOpaque;
  if (created == nullptr) return brenk::kResultInvalidArgument;
  // Nothing recorded yet: an empty list, not an error.
  if (!brenk::ReadSmallFile(path, brenk::kMaxTextBytes, &created->installedPackages))
    created->installedPackages =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package_installation_info/>\n";
  *ref = created;
  return 0;
}

BRENK_EXPORT int32_t brenk_getInstalledPackagesInfo(BrenkLibraryRef ref, const char** xml) {
  if (ref == nullptr || xml == nullptr) return brenk::kResultInvalidArgument;
  *xml = ref->installedPackages.c_str();
  return 0;
}

BRENK_EXPORT int32_t brenk_freeLibraryRef(BrenkLibraryRef ref) {
  delete ref;
  return 0;
}
