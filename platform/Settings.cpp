#include "platform/Settings.h"

#include <json/json.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>
#include <mutex>
#include <sstream>

namespace platform {

namespace {

std::atomic<const Settings*> g_settings{nullptr};
std::mutex g_loadLock;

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

}  // namespace

bool ParseSettings(const std::string& json, Settings* out, std::string* error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["rejectDupKeys"] = true;
  Json::Value root;
  std::string parseErrors;
  std::istringstream stream(json);
  if (!Json::parseFromStream(builder, stream, &root, &parseErrors)) {
    *error = "not valid JSON: " + parseErrors;
    return false;
  }
  if (!root.isObject()) {
    *error = "the top level must be an object";
    return false;
  }
  static const char* const kKnown[] = {"root",     "consoleUser",       "osVersion",
                                       "architecture", "caseSensitiveVolumes", "publisherCertificate",
                                       "caFile",   "allowLoopbackHttp", "services",
                                       "proxy",    "tools",             "publisherIdentity"};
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
      !ReadBool(root, "caseSensitiveVolumes", &settings.caseSensitiveVolumes, error) ||
      !ReadString(root, "publisherCertificate", &settings.publisherCertificate, error) ||
      !ReadString(root, "publisherIdentity", &settings.publisherIdentity, error) ||
      !ReadString(root, "caFile", &settings.caFile, error) ||
      !ReadBool(root, "allowLoopbackHttp", &settings.allowLoopbackHttp, error) ||
      !ReadStringMap(root, "services", &settings.services, error) ||
      !ReadStringMap(root, "tools", &settings.tools, error)) {
    return false;
  }
  if (settings.root.empty() || settings.root[0] != '/') {
    *error = "\"root\" must be an absolute path";
    return false;
  }
  while (settings.root.size() > 1 && settings.root.back() == '/') settings.root.pop_back();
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

bool LoadSettingsFile(const std::string& path, Settings* out, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (errno == ENOENT) {
      *out = Settings();
      return true;
    }
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (!ParseSettings(content.str(), out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

std::string ToolPath(const std::string& name, const std::string& fallback) {
  const auto& tools = GetSettings().tools;
  auto it = tools.find(name);
  return it == tools.end() || it->second.empty() ? fallback : it->second;
}

std::string SettingsFilePath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  std::string exe(buffer, static_cast<size_t>(n));
  std::string folder = exe.substr(0, exe.rfind('/'));
  return folder + "/../Resources/platform.json";
}

const Settings& GetSettings() {
  if (const Settings* settings = g_settings.load()) return *settings;
  std::lock_guard<std::mutex> guard(g_loadLock);
  if (const Settings* settings = g_settings.load()) return *settings;
  auto* loaded = new Settings();
  std::string error;
  std::string path = SettingsFilePath();
  if (!path.empty() && !LoadSettingsFile(path, loaded, &error)) {
    std::fprintf(stderr, "Invalid platform settings: %s\n", error.c_str());
    std::_Exit(78);
  }
  g_settings.store(loaded);
  return *loaded;
}

void InstallSettings(const Settings& settings) {
  std::lock_guard<std::mutex> guard(g_loadLock);
  // Earlier copies stay allocated (and reachable): a caller may still hold a reference to them.
  static std::vector<std::unique_ptr<Settings>>* installed =
      new std::vector<std::unique_ptr<Settings>>();
  installed->push_back(std::make_unique<Settings>(settings));
  g_settings.store(installed->back().get());
}

}  // namespace platform
