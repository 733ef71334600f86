// zorvo_tolvu_helper: the stand-in for the sign-in library's helper tool.
//
//   zorvo_tolvu_helper --caller=<name> --<mode> --filepath=<command file>
//
// Reads the XML command file ("TOLVUInfo": mode, source, then the mode's elements), appends one
// JSON line per command to the file the `tools` setting "tolvuRecord" names (mode, caller, the
// command file's path, mode bits and owner and those of its folder, the element names, and the
// values of every element except proxypassword, data, devicetoken and userprofile), then acts:
//   getitemfromstorage, savetostorage, deleteitemfromstorage: served from its own owner-only
//     store (the console user's Library/TOLVU/Keychain), answering
//     "<status>@KeyChainSeparator@<value>" on standard output with storage statuses;
//   proxycredentials, updateidentity, signout: nothing more.
// A script (the `tools` setting "tolvuScript") can make it misbehave: lines "<mode> <action>",
// mode "*" for every mode, the first matching line wins; actions "hang" (never ends), "silent"
// (prints nothing), "garbage" (prints a line that is no answer), "fail" (prints nothing, exits 3).
// Settings come from the bundle's Resources/platform.json, as for every tool.
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/FileCredentialStore.h"
#include "platform/RegularFile.h"
#include "platform/Settings.h"

namespace {

constexpr int kUsage = 64;
constexpr size_t kMaxCommandFile = 1 << 20;
const char kSeparator[] = "@KeyChainSeparator@";

std::string Setting(const std::string& name) {
  const auto& tools = platform::GetSettings().tools;
  auto found = tools.find(name);
  return found == tools.end() ? std::string() : found->second;
}

std::string ScriptedAction(const std::string& mode) {
  const std::string script = Setting("tolvuScript");
  if (script.empty()) return std::string();
  std::ifstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string which, action;
    if (words >> which >> action && (which == "*" || which == mode)) return action;
  }
  return std::string();
}

Json::Value StatOf(const std::string& path) {
  Json::Value value(Json::objectValue);
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return value;
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
  value["mode"] = mode;
  value["uid"] = static_cast<Json::UInt>(info.st_uid);
  value["link"] = S_ISLNK(info.st_mode);
  return value;
}

void Record(const Json::Value& entry) {
  const std::string path = Setting("tolvuRecord");
  if (path.empty()) return;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string line = Json::writeString(builder, entry) + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

// Status numbers of the store as the library's storage statuses.
int StorageStatus(int status) {
  namespace s = platform::store_status;
  switch (status) {
    case s::kOk: return 0;
    case s::kConversion: return 2;
    case s::kNoMemory: return 6;
    case s::kNoSpace: return 7;
    case s::kNotFound: return 8;
    case s::kDenied: return 9;
    default: return 1;
  }
}

const tinyxml2::XMLElement* Leaf(const tinyxml2::XMLElement* root, const char* name) {
  const tinyxml2::XMLElement* found = root->FirstChildElement(name);
  if (found == nullptr) {
    if (const tinyxml2::XMLElement* profile = root->FirstChildElement("profileinfo"))
      found = profile->FirstChildElement(name);
  }
  return found;
}

std::string TextOf(const tinyxml2::XMLElement* root, const char* name) {
  const tinyxml2::XMLElement* leaf = Leaf(root, name);
  const char* text = leaf != nullptr ? leaf->GetText() : nullptr;
  return text != nullptr ? text : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  if (!platform::LoadToolSettingsArguments(&args, &error)) {
    std::cerr << "zorvo_tolvu_helper: " << error << "\n";
    return kUsage;
  }
  std::string caller, mode, filePath;
  for (const std::string& arg : args) {
    if (arg.rfind("--caller=", 0) == 0) caller = arg.substr(9);
    else if (arg.rfind("--filepath=", 0) == 0) filePath = arg.substr(11);
    else if (arg.rfind("--", 0) == 0) mode = arg.substr(2);
  }
  if (mode.empty() || filePath.empty() || filePath[0] != '/') {
    std::cerr << "usage: zorvo_tolvu_helper --caller=<name> --<mode> --filepath=<file>\n";
    return kUsage;
  }

  Json::Value entry(Json::objectValue);
  entry["mode"] = mode;
  entry["caller"] = caller;
  entry["filepath"] = filePath;
  entry["file"] = StatOf(filePath);
  entry["folder"] = StatOf(filePath.substr(0, filePath.rfind('/')));
  entry["elements"] = Json::Value(Json::arrayValue);
  entry["values"] = Json::Value(Json::objectValue);

  platform::RegularFileOptions options;
  options.maxSize = kMaxCommandFile;
  std::string text;
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  const tinyxml2::XMLElement* root = nullptr;
  if (platform::ReadRegularFile(filePath, options, &text, &error) &&
      document.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS)
    root = document.FirstChildElement("TOLVUInfo");
  if (root == nullptr) {
    entry["error"] = "unreadable command file";
    Record(entry);
    std::cerr << "zorvo_tolvu_helper: cannot read the command file\n";
    return 65;
  }
  static const std::set<std::string> kSecret = {"proxypassword", "data", "devicetoken",
                                                "userprofile"};
  for (const tinyxml2::XMLElement* element = root->FirstChildElement(); element != nullptr;
       element = element->NextSiblingElement()) {
    std::vector<const tinyxml2::XMLElement*> leaves = {element};
    if (std::string(element->Name()) == "profileinfo") {
      leaves.clear();
      for (const tinyxml2::XMLElement* inner = element->FirstChildElement(); inner != nullptr;
           inner = inner->NextSiblingElement())
        leaves.push_back(inner);
    }
    for (const tinyxml2::XMLElement* leaf : leaves) {
      entry["elements"].append(leaf->Name());
      if (kSecret.count(leaf->Name()) == 0)
        entry["values"][leaf->Name()] = leaf->GetText() != nullptr ? leaf->GetText() : "";
    }
  }
  Record(entry);

  const std::string action = ScriptedAction(mode);
  if (action == "hang") {
    while (true) pause();
  }
  if (action == "silent") return 0;
  if (action == "fail") return 3;
  if (action == "garbage") {
    std::cout << "the helper tool lost its way\n" << std::flush;
    return 0;
  }

  const bool keychain =
      mode == "getitemfromstorage" || mode == "savetostorage" || mode == "deleteitemfromstorage";
  if (!keychain) return 0;
  platform::CredentialStorePlaces places;
  places.userFolder = "Library/TOLVU/Keychain";
  places.deviceFolder = "Library/Application Support/Zorvo/TOLVU/Keychain";
  platform::FileCredentialStore store(places);
  const auto domain = platform::CredentialDomain::User;
  const std::string service = TextOf(root, "resourcename");
  const std::string account = TextOf(root, "key");
  if (service.empty() || account.empty()) {
    std::cout << 5 << kSeparator << std::flush;
    return 0;
  }
  if (mode == "getitemfromstorage") {
    platform::CredentialItem item;
    int status = StorageStatus(store.Find(domain, service, account, &item));
    std::cout << status << kSeparator << (status == 0 ? item.data : "") << std::flush;
  } else if (mode == "savetostorage") {
    platform::CredentialChange put;
    put.service = service;
    put.account = account;
    put.data = TextOf(root, "data");
    std::cout << StorageStatus(store.Apply(domain, {put})) << kSeparator << std::flush;
  } else {
    std::cout << StorageStatus(store.Delete(domain, service, account)) << kSeparator
              << std::flush;
  }
  return 0;
}
