/*
 * Turns JSON text into the Settings object the whole process shares, and passes those settings on
 * to tools. Files and descriptors are read with a size cap and end in ParseSettings, while a
 * missing file gives the defaults. GetSettings loads the bundle's file on first use, whereas
 * InstallSettings puts chosen settings in force; both publish through g_settings while holding
 * g_loadLock. ToolSettingsDescriptor serializes what is in force into a sealed memory file, kept
 * until the next InstallSettings. Published objects are neither changed nor freed, so references
 * to them stay valid.
 */
#include "platform/Settings.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>
#include <mutex>
#include <sstream>

#include "platform/RegularFile.h"
#include "platform/RootOnlyFile.h"
#include "platform/JsonReader.h"

namespace platform {

namespace {

// Null until settings are first loaded or installed. It is read without the lock, so it may only
// ever be set to a finished object.
std::atomic<const Settings*> g_settings{nullptr};
// Guards loading, replacing and the tool descriptor. It is not recursive and GetSettings may take
// it, so never call GetSettings while holding it.
std::mutex g_loadLock;
// The sealed copy of the settings in force that tools get; -1 until a tool is started.
int g_toolSettingsFd = -1;

// 1,048,576 bytes, applied when reading the bytes and again as the parser's limit.
constexpr size_t kMaxSettingsSize = 1 << 20;

// A missing key is a success that leaves *out alone, which is how defaults survive. A key that is
// present with null is not missing and is refused as a wrong type.
bool ReadString(const Json::Value& root, const char* key, std::string* out, std::string* error) {
  if (!root.isMember(key)) return true;
  if (!root[key].isString()) {
    *error = std::string("\"") + key + "\" must be a string";
    return false;
  }
  *out = root[key].asString();
  return true;
}

bool ReadBool(const Json::Value& root, const char* key, bool* out, std::string* error) {
  if (!root.isMember(key)) return true;
  if (!root[key].isBool()) {
    *error = std::string("\"") + key + "\" must be true or false";
    return false;
  }
  *out = root[key].asBool();
  return true;
}

// Entries are laid over what the map already holds: names the object does not mention keep their
// value.
bool ReadStringMap(const Json::Value& root, const char* key, std::map<std::string, std::string>* out,
                   std::string* error) {
  if (!root.isMember(key)) return true;
  const Json::Value& object = root[key];
  if (!object.isObject()) {
    *error = std::string("\"") + key + "\" must be an object";
    return false;
  }
  for (const auto& name : object.getMemberNames()) {
    if (!object[name].isString()) {
      *error = std::string("\"") + key + "." + name + "\" must be a string";
      return false;
    }
    (*out)[name] = object[name].asString();
  }
  return true;
}

// {"stage"|"test"|"production": {"clientSecret": …, "webClientSecret": …}}, each part optional.
bool ReadInstallerClientSecrets(const Json::Value& value, InstallerClientSecrets* out,
                                std::string* error) {
  if (!value.isObject()) {
    *error = "\"installerClientSecrets\" must be an object";
    return false;
  }
  for (const auto& name : value.getMemberNames()) {
    // A null target marks a name outside the three, which is refused below.
    InstallerClientSecret* target = name == "stage"        ? &out->stage
                                    : name == "test"       ? &out->test
                                    : name == "production" ? &out->production
                                                           : nullptr;
    const std::string where = "installerClientSecrets." + name;
    if (target == nullptr) {
      *error = "unknown key \"" + where + "\"";
      return false;
    }
    const Json::Value& pair = value[name];
    if (!pair.isObject()) {
      *error = "\"" + where + "\" must be an object";
      return false;
    }
    // Names are checked before values, so a misspelled key is reported instead of being passed
    // over.
    for (const auto& key : pair.getMemberNames()) {
      if (key != "clientSecret" && key != "webClientSecret") {
        *error = "unknown key \"" + where + "." + key + "\"";
        return false;
      }
    }
    // ReadString knows only the short key, so the path is put in front:
    // installerClientSecrets.test: "clientSecret" must be a string.
    if (!ReadString(pair, "clientSecret", &target->clientSecret, error) ||
        !ReadString(pair, "webClientSecret", &target->webClientSecret, error)) {
      *error = where + ": " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// Fills a local Settings that starts from the defaults and assigns *out as the last step, so a
// failure at any point leaves the caller's object as it was. The first problem found ends the
// parse and is the one reported.
bool ParseSettingsValue(const std::string& json, Settings* out, std::string* error) {
  JsonLimits limits;
  limits.maxBytes = kMaxSettingsSize;
  limits.rejectDuplicates = true;
  Json::Value root;
  std::string parseErrors;
  if (!ParseJson(json, &root, &parseErrors, limits)) {
    *error = "not valid JSON: " + parseErrors;
    return false;
  }
  if (!root.isObject()) {
    *error = "the top level must be an object";
    return false;
  }
  // Every key read further down must be listed here as well; one that is not is refused as unknown
  // before its reader runs.
  static const char* const kKnown[] = {"root",     "consoleUser",       "osVersion",
                                       "architecture", "caseSensitiveVolumes", "publisherCertificate",
                                       "caFile",   "allowLoopbackHttp", "services",
                                       "proxy",    "tools",             "publisherIdentity",
                                       "allowTestHook", "authorizer",
                                       "installHelperTokenWords", "machineSerial",
                                       "identityClient", "signinIngestApiKey",
                                       "installerIngestApiKey", "installerClientSecrets"};
  for (const auto& name : root.getMemberNames()) {
    bool known = false;
    for (const char* key : kKnown) known = known || name == key;
    if (!known) {
      *error = "unknown key \"" + name + "\"";
      return false;
    }
  }
  Settings settings;
  if (!ReadString(root, "root", &settings.root, error) ||
      !ReadString(root, "consoleUser", &settings.consoleUser, error) ||
      !ReadString(root, "osVersion", &settings.osVersion, error) ||
      !ReadString(root, "architecture", &settings.architecture, error) ||
      !ReadString(root, "machineSerial", &settings.machineSerial, error) ||
      !ReadBool(root, "caseSensitiveVolumes", &settings.caseSensitiveVolumes, error) ||
      !ReadString(root, "publisherCertificate", &settings.publisherCertificate, error) ||
      !ReadString(root, "publisherIdentity", &settings.publisherIdentity, error) ||
      !ReadString(root, "caFile", &settings.caFile, error) ||
      !ReadBool(root, "allowLoopbackHttp", &settings.allowLoopbackHttp, error) ||
      !ReadBool(root, "allowTestHook", &settings.allowTestHook, error) ||
      !ReadString(root, "authorizer", &settings.authorizer, error) ||
      !ReadString(root, "signinIngestApiKey", &settings.signinIngestApiKey, error) ||
      !ReadString(root, "installerIngestApiKey", &settings.installerIngestApiKey, error) ||
      !ReadStringMap(root, "services", &settings.services, error) ||
      !ReadStringMap(root, "tools", &settings.tools, error)) {
    return false;
  }
  // Tested after reading, so it covers an explicit empty string too. The loop that follows trims
  // trailing slashes, "/mnt/image//" becoming "/mnt/image", and stops at one character so that "/"
  // survives.
  if (settings.root.empty() || settings.root[0] != '/') {
    *error = "\"root\" must be an absolute path";
    return false;
  }
  while (settings.root.size() > 1 && settings.root.back() == '/') settings.root.pop_back();
  const std::string authorityPrefix = "authority:";
  // The prefix has 10 characters, and the size must be above 11 before the character at index 10
  // is looked at. So "authority:/a" passes, while "authority:/" (no name after the slash) and
  // "authority:run/a" (not absolute) are refused.
  if (settings.authorizer != "auto" &&
      (settings.authorizer.compare(0, authorityPrefix.size(), authorityPrefix) != 0 ||
       settings.authorizer.size() <= authorityPrefix.size() + 1 ||
       settings.authorizer[authorityPrefix.size()] != '/')) {
    *error = "\"authorizer\" must be \"auto\" or \"authority:<absolute socket path>\"";
    return false;
  }
  // The two words are replaced together or not at all; there is no way to set just one.
  if (root.isMember("installHelperTokenWords")) {
    const Json::Value& words = root["installHelperTokenWords"];
    if (!words.isArray() || words.size() != 2 || !words[0].isString() || !words[1].isString() ||
        words[0].asString().empty() || words[1].asString().empty()) {
      *error = "\"installHelperTokenWords\" must be an array of two non-empty strings";
      return false;
    }
    settings.installHelperTokenWords = {words[0].asString(), words[1].asString()};
  }
  if (root.isMember("identityClient")) {
    const Json::Value& client = root["identityClient"];
    if (!client.isObject()) {
      *error = "\"identityClient\" must be an object";
      return false;
    }
    for (const auto& name : client.getMemberNames()) {
      if (name != "clientId" && name != "clientSecret" && name != "scope") {
        *error = "unknown key \"identityClient." + name + "\"";
        return false;
      }
    }
    if (!ReadString(client, "clientId", &settings.identityClient.clientId, error) ||
        !ReadString(client, "clientSecret", &settings.identityClient.clientSecret, error) ||
        !ReadString(client, "scope", &settings.identityClient.scope, error)) {
      return false;
    }
  }
  if (root.isMember("installerClientSecrets") &&
      !ReadInstallerClientSecrets(root["installerClientSecrets"],
                                  &settings.installerClientSecrets, error)) {
    return false;
  }
  if (root.isMember("proxy")) {
    const Json::Value& proxy = root["proxy"];
    if (!proxy.isObject()) {
      *error = "\"proxy\" must be an object";
      return false;
    }
    if (!ReadString(proxy, "host", &settings.proxy.host, error) ||
        !ReadString(proxy, "kind", &settings.proxy.kind, error)) {
      return false;
    }
    if (proxy.isMember("port")) {
      // isInt comes first because asInt throws on a number outside the int range. 0 and 65535
      // pass; 65536, -1 and the string "8080" do not.
      if (!proxy["port"].isInt() || proxy["port"].asInt() < 0 || proxy["port"].asInt() > 65535) {
        *error = "\"proxy.port\" must be a port number";
        return false;
      }
      settings.proxy.port = proxy["port"].asInt();
    }
  }
  *out = settings;
  return true;
}

}  // namespace

bool ParseSettings(const std::string& json, Settings* out, std::string* error) {
  // The reader throws past its nesting limit and the accessors on a wrong type: a malformed file
  // is an error to report, never an abort.
  try {
    return ParseSettingsValue(json, out, error);
  } catch (const std::exception& thrown) {
    *error = std::string("not valid JSON: ") + thrown.what();
    return false;
  }
}

// Writes the form a tool reads back through ParseSettings, so each key written must also be in its
// list of known keys. The two ingest API keys and installerClientSecrets are not written either,
// so a tool sees their defaults. A new setting that tools need has to be added here as well as to
// the parser.
std::string SerializeSettings(const Settings& settings) {
  Json::Value root(Json::objectValue);
  root["root"] = settings.root;
  root["consoleUser"] = settings.consoleUser;
  root["osVersion"] = settings.osVersion;
  root["architecture"] = settings.architecture;
  root["machineSerial"] = settings.machineSerial;
  root["caseSensitiveVolumes"] = settings.caseSensitiveVolumes;
  root["publisherCertificate"] = settings.publisherCertificate;
  root["publisherIdentity"] = settings.publisherIdentity;
  root["caFile"] = settings.caFile;
  root["allowLoopbackHttp"] = settings.allowLoopbackHttp;
  root["allowTestHook"] = settings.allowTestHook;
  root["authorizer"] = settings.authorizer;
  Json::Value words(Json::arrayValue);
  for (const std::string& word : settings.installHelperTokenWords) words.append(word);
  root["installHelperTokenWords"] = words;
  Json::Value services(Json::objectValue);
  for (const auto& entry : settings.services) services[entry.first] = entry.second;
  root["services"] = services;
  Json::Value tools(Json::objectValue);
  for (const auto& entry : settings.tools) tools[entry.first] = entry.second;
  root["tools"] = tools;
  Json::Value proxy(Json::objectValue);
  proxy["host"] = settings.proxy.host;
  proxy["kind"] = settings.proxy.kind;
  proxy["port"] = settings.proxy.port;
  root["proxy"] = proxy;
  Json::Value client(Json::objectValue);
  client["clientId"] = settings.identityClient.clientId;
  // The secret stays in this process: serialized settings reach tools and files others can
  // read, and no tool needs it.
  client["scope"] = settings.identityClient.scope;
  root["identityClient"] = client;
  Json::StreamWriterBuilder writer;
  // No indentation puts the whole text on one line.
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

namespace {

// The file's settings; a root process (rootOnly) reads only a file that root alone can change,
// and *untrusted says when that refused it.
bool LoadSettingsFileFor(const std::string& path, bool rootOnly, Settings* out,
                         std::string* error, bool* untrusted) {
  *untrusted = false;
  std::string text;
  if (rootOnly) {
    bool absent = false;
    const int fd = OpenRootOnlyFile(path, &absent, error);
    // Absence is separated from refusal here: a missing file means defaults, while any other
    // failure to open goes on to be reported as untrusted.
    if (fd < 0 && absent) {
      *out = Settings();
      return true;
    }
    // ReadDescriptor is skipped when the open failed, which keeps the reason OpenRootOnlyFile
    // gave. A file that opened but could not be read is an ordinary error, not an untrusted one.
    const bool read = fd >= 0 && ReadDescriptor(fd, kMaxSettingsSize, &text, error);
    if (fd >= 0) close(fd);
    if (!read) {
      *untrusted = fd < 0;
      *error = path + ": " + *error;
      return false;
    }
  } else {
    // A FIFO or device at the path is refused, never waited on.
    RegularFileOptions options;
    // Unlike the root branch, where a link in the file's place is refused, an ordinary user's
    // settings may be a link to a file elsewhere.
    options.followLinks = true;
    options.maxSize = kMaxSettingsSize;
    struct stat info;
    // lstat looks at the link itself, so a link whose target is gone does not count as a missing
    // file. It goes on to ReadRegularFile and is reported, where stat would have turned it
    // silently into defaults.
    if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
      *out = Settings();
      return true;
    }
    if (!ReadRegularFile(path, options, &text, error)) {
      *error = path + ": " + *error;
      return false;
    }
  }
  if (!ParseSettings(text, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Uses _Exit so that no exit handlers or static destructors run: GetSettings calls this with
// g_loadLock held, and a handler asking for settings would then wait forever.
[[noreturn]] void RefuseUntrustedSettings(const std::string& error) {
  std::fprintf(stderr,
               "Invalid platform settings: %s (a process running as root reads settings only "
               "from a file, and through folders, that only root can write)\n",
               error.c_str());
  std::_Exit(78);
}

}  // namespace

// The descriptor stays open and belongs to the caller. Its current offset does not matter, since
// ReadDescriptor starts at 0; the memory file made by ToolSettingsDescriptor is left positioned at
// its end after writing. Such a file passes the S_ISREG test.
bool LoadSettingsDescriptor(int fd, Settings* out, std::string* error) {
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "descriptor " + std::to_string(fd) + " holds no settings";
    return false;
  }
  std::string text;
  if (!ReadDescriptor(fd, kMaxSettingsSize, &text, error)) {
    *error = "descriptor " + std::to_string(fd) + ": " + *error;
    return false;
  }
  if (!ParseSettings(text, out, error)) {
    *error = "descriptor " + std::to_string(fd) + ": " + *error;
    return false;
  }
  return true;
}

// The descriptor remains owned by this code, so callers must not close it: it is reused for later
// tools, and InstallSettings closes it when the settings change. A result of -1 is not remembered,
// and the next call tries again.
int ToolSettingsDescriptor() {
  // Has to come before the lock, because a first load takes g_loadLock itself.
  const Settings& settings = GetSettings();
  std::lock_guard<std::mutex> guard(g_loadLock);
  if (g_toolSettingsFd >= 0) return g_toolSettingsFd;
  const std::string text = SerializeSettings(settings);
  // Close-on-exec keeps the file out of programs that are not deliberately given it.
  const int fd = memfd_create("velmora-settings", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // Sealed: a tool holding it cannot change what later tools read.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  // Stored only when fully written and sealed, so a partial file is never handed out.
  g_toolSettingsFd = fd;
  return fd;
}

// Takes the settings option off the front of the arguments and puts its settings in force:
// {"--settings-fd", "3", "x"} leaves {"x"}. The option is recognised only in first place and with
// a value after it; otherwise the bundle's own settings are loaded. On failure the arguments are
// left as they were. Call it before other code reads settings, since references taken earlier keep
// showing the old ones.
bool LoadToolSettingsArguments(std::vector<std::string>* args, std::string* error) {
  if (args->size() >= 2 && (*args)[0] == "--settings-fd") {
    const std::string& number = (*args)[1];
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(number.c_str(), &end, 10);
    Settings settings;
    // Rejects trailing text ("3x"), overflow through errno, and 0 to 2, the standard streams. The
    // descriptor is read only when the number passes, so an error still empty afterwards means the
    // number was at fault; callers must therefore pass in an empty error.
    if (number.empty() || *end != '\0' || errno != 0 || fd < 3 || fd > 1024 ||
        !LoadSettingsDescriptor(static_cast<int>(fd), &settings, error)) {
      if (error->empty()) *error = "--settings-fd needs a descriptor number";
      return false;
    }
    InstallSettings(settings);
    args->erase(args->begin(), args->begin() + 2);
    return true;
  }
  if (args->size() >= 2 && (*args)[0] == "--settings") {
    // An explicit settings file must exist: the defaults would point at the real system.
    const std::string& path = (*args)[1];
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    Settings settings;
    bool untrusted = false;
    if (!LoadSettingsFileFor(path, geteuid() == 0, &settings, error, &untrusted)) {
      // An untrusted file ends the process here, whereas a malformed one is returned to the caller
      // as an error.
      if (untrusted) RefuseUntrustedSettings(*error);
      return false;
    }
    InstallSettings(settings);
    args->erase(args->begin(), args->begin() + 2);
    return true;
  }
  GetSettings();  // ends the process when the bundle's settings are broken
  return true;
}

bool LoadSettingsFile(const std::string& path, Settings* out, std::string* error) {
  bool untrusted = false;
  return LoadSettingsFileFor(path, geteuid() == 0, out, error, &untrusted);
}

// An entry with an empty path counts as no entry, so {"tools": {"x": ""}} still yields the
// fallback.
std::string ToolPath(const std::string& name, const std::string& fallback) {
  const auto& tools = GetSettings().tools;
  auto it = tools.find(name);
  return it == tools.end() || it->second.empty() ? fallback : it->second;
}

std::string SettingsFilePath() {
  char buffer[PATH_MAX];
  // readlink adds no terminating NUL, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  // The kernel's name is the real path: its parent folder is the bundle's Contents.
  std::string exe(buffer, static_cast<size_t>(n));
  // Two cuts, first the program's name and then its folder: "/a/Contents/bin/prog" becomes
  // "/a/Contents/bin", then "/a/Contents", giving "/a/Contents/Resources/platform.json".
  std::string contents = exe.substr(0, exe.rfind('/'));
  contents = contents.substr(0, contents.rfind('/'));
  return contents + "/Resources/platform.json";
}

// The usual path is one atomic load with no lock. Broken settings end the process with status 78,
// so a caller never gets a partly loaded or invalid object.
const Settings& GetSettings() {
  if (const Settings* settings = g_settings.load()) return *settings;
  std::lock_guard<std::mutex> guard(g_loadLock);
  // Looked at again under the lock, because another thread may have loaded or installed settings
  // while this one waited.
  if (const Settings* settings = g_settings.load()) return *settings;
  auto* loaded = new Settings();
  std::string error;
  std::string path = SettingsFilePath();
  bool untrusted = false;
  // When the program's own path cannot be read, the file is skipped and the defaults are used.
  if (!path.empty() && !LoadSettingsFileFor(path, geteuid() == 0, loaded, &error, &untrusted)) {
    if (untrusted) RefuseUntrustedSettings(error);
    std::fprintf(stderr, "Invalid platform settings: %s\n", error.c_str());
    std::_Exit(78);
  }
  // Published last, once loading is complete, because readers do not take the lock.
  g_settings.store(loaded);
  return *loaded;
}

// Puts a copy in force, so the caller's object may go away or change afterwards. References from
// earlier GetSettings calls keep showing the old values; code that must see the new ones has to
// call it again.
void InstallSettings(const Settings& settings) {
  std::lock_guard<std::mutex> guard(g_loadLock);
  // Earlier copies stay allocated (and reachable): a caller may still hold a reference to them.
  static std::vector<std::unique_ptr<Settings>>* installed =
      new std::vector<std::unique_ptr<Settings>>();
  installed->push_back(std::make_unique<Settings>(settings));
  g_settings.store(installed->back().get());
  // Tools started from now on get the new settings.
  if (g_toolSettingsFd >= 0) close(g_toolSettingsFd);
  // Makes the next ToolSettingsDescriptor call serialize afresh.
  g_toolSettingsFd = -1;
}

}  // namespace platform
