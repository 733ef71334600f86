// Harvell: the log-collection tool stand-in, shipped as Harvell.app/Contents/MacOS/Harvell.
//
//   Harvell sourceApp=<app> hostName=<host> configFile=<path>
//
// Reads the configuration (root `logs`, one `log` element per source) and the token file the
// "KAVIX" entry names (read, never printed), packs the listed log folders into
// "HRV_<pid>_ZorvoLogs_<time>.zip" in its log folder ($HOME/Library/Logs/HRV) and exits with the
// number in the bundle's control file Contents/Resources/exit-code (0 when there is none).
// Nothing is uploaded here: the archive left in the log folder stands for the upload.
//
// Sources: root_path "userLogs" is $HOME/Library/Logs, "LibraryLogs" /Library/Logs; the folder
// is root_path joined with extended_path. getfull "TRUE" takes the folder with everything in it;
// "FALSE" only its files, and with restrictFiles those whose names hold a restrictFileName.
// Entries go into the archive under destination_folder. Missing folders are skipped.
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "XMLParser.h"

namespace {

constexpr int kUsage = 64;
constexpr int kBadConfig = 65;
constexpr int kNoToken = 66;
constexpr int kCannotWrite = 73;

struct Source {
  std::string folder;       // on disk
  std::string destination;  // inside the archive
  bool full = true;
  std::vector<std::string> restrictNames;  // empty: every file
};

std::string Arg(int argc, char** argv, const std::string& key) {
  const std::string prefix = key + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  return "";
}

std::string Home() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string Join(const std::string& folder, const std::string& name) {
  if (name.empty()) return folder;
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string Value(XMLParser& xml, const std::string& query) {
  std::string value;
  xml.stringValueForXQuery(query, value);
  return value;
}

bool ReadSources(const std::string& configPath, std::vector<Source>* sources,
                 std::string* tokenPath) {
  XMLParser xml;
  if (!xml.initWithXMLPath(configPath)) return false;
  int count = 0;
  xml.getNodeListForXQuery("/logs/log", &count);
  for (int i = 1; i <= count; ++i) {
    const std::string log = "/logs/log[" + std::to_string(i) + "]";
    const std::string id = Value(xml, log + "/@id");
    if (id == "KAVIX") {
      *tokenPath = Value(xml, log + "/@value");
      continue;
    }
    const std::string rootKey = Value(xml, log + "/root_path");
    std::string root;
    if (rootKey == "userLogs")
      root = Join(Home(), "Library/Logs");
    else if (rootKey == "LibraryLogs")
      root = "/Library/Logs";
    else
      continue;
    Source source;
    source.folder = Join(root, Value(xml, log + "/extended_path"));
    source.destination = Value(xml, log + "/destination_folder");
    source.full = Value(xml, log + "/folder/@getfull") != "FALSE";
    std::vector<std::string> names;
    xml.stringValueListForXQuery(log + "/restrictFiles/restrictFileNames/restrictFileName/@value",
                                 names);
    source.restrictNames = names;
    sources->push_back(source);
  }
  return !tokenPath->empty();
}

bool AddFile(zipFile archive, const std::string& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;  // gone meanwhile, or not ours to read: skipped
  zip_fileinfo info{};
  if (zipOpenNewFileInZip64(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                            Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1) != ZIP_OK)
    return false;
  char buffer[65536];
  bool ok = true;
  while (ok && in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0)
      ok = zipWriteInFileInZip(archive, buffer, static_cast<unsigned>(in.gcount())) == ZIP_OK;
  }
  return zipCloseFileInZip(archive) == ZIP_OK && ok;
}

// Links are never followed: only regular files and real folders are packed.
bool AddFolder(zipFile archive, const Source& source, const std::string& folder,
               const std::string& prefix, const std::string& skip) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return true;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  bool ok = true;
  for (const std::string& name : names) {
    const std::string path = Join(folder, name);
    if (path == skip) continue;  // our own output folder
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (source.full) ok = AddFolder(archive, source, path, Join(prefix, name), skip) && ok;
      continue;
    }
    if (!S_ISREG(info.st_mode)) continue;
    bool wanted = source.restrictNames.empty();
    for (const std::string& part : source.restrictNames)
      wanted = wanted || name.find(part) != std::string::npos;
    if (wanted) ok = AddFile(archive, path, Join(prefix, name)) && ok;
  }
  return ok;
}

bool MakeFolder(const std::string& path) {
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

int ExitCodeOfBundle(const char* self) {
  char resolved[PATH_MAX];
  if (realpath(self, resolved) == nullptr) return 0;
  std::string path = resolved;  // .../Harvell.app/Contents/MacOS/Harvell
  for (int i = 0; i < 2; ++i) path = path.substr(0, path.rfind('/'));
  std::ifstream in(path + "/Resources/exit-code");
  int code = 0;
  return in >> code ? code : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sourceApp = Arg(argc, argv, "sourceApp");
  const std::string hostName = Arg(argc, argv, "hostName");
  const std::string configPath = Arg(argc, argv, "configFile");
  if (sourceApp.empty() || hostName.empty() || configPath.empty()) {
    std::fprintf(stderr, "usage: Harvell sourceApp=<app> hostName=<host> configFile=<path>\n");
    return kUsage;
  }
  std::vector<Source> sources;
  std::string tokenPath;
  if (!ReadSources(configPath, &sources, &tokenPath)) {
    std::fprintf(stderr, "Harvell: unusable configuration %s\n", configPath.c_str());
    return kBadConfig;
  }
  // The token would authorise the upload; it is read and kept to this process.
  std::ifstream tokenFile(tokenPath);
  if (!tokenFile) {
    std::fprintf(stderr, "Harvell: cannot read the token file\n");
    return kNoToken;
  }
  std::string token((std::istreambuf_iterator<char>(tokenFile)), std::istreambuf_iterator<char>());

  const std::string logs = Join(Home(), "Library/Logs");
  const std::string out = Join(logs, "HRV");
  if (Home().empty() || !MakeFolder(Join(Home(), "Library")) || !MakeFolder(logs) ||
      !MakeFolder(out)) {
    std::fprintf(stderr, "Harvell: cannot make %s\n", out.c_str());
    return kCannotWrite;
  }
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
  const std::string archivePath =
      Join(out, "HRV_" + std::to_string(getpid()) + "_ZorvoLogs_" + stamp + ".zip");
  zipFile archive = zipOpen64(archivePath.c_str(), APPEND_STATUS_CREATE);
  if (archive == nullptr) {
    std::fprintf(stderr, "Harvell: cannot write %s\n", archivePath.c_str());
    return kCannotWrite;
  }
  bool ok = true;
  for (const Source& source : sources) ok = AddFolder(archive, source, source.folder,
                                                      source.destination, out) && ok;
  const std::string note = "sourceApp=" + sourceApp + "\nhostName=" + hostName + "\n";
  zip_fileinfo info{};
  ok = zipOpenNewFileInZip64(archive, "collection.txt", &info, nullptr, 0, nullptr, 0, nullptr,
                             Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0) == ZIP_OK &&
       zipWriteInFileInZip(archive, note.data(), static_cast<unsigned>(note.size())) == ZIP_OK &&
       zipCloseFileInZip(archive) == ZIP_OK && ok;
  if (zipClose(archive, nullptr) != ZIP_OK || !ok) {
    std::fprintf(stderr, "Harvell: the archive %s is incomplete\n", archivePath.c_str());
    return kCannotWrite;
  }
  return ExitCodeOfBundle(argv[0]);
}
