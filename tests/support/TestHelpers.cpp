#include "TestHelpers.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/Process.h"

namespace velmora_test {

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

TempDir::TempDir(const std::string& name) : path_(TempRoot() + "/" + name) {
  RemoveTree(path_);
  MakeFolders(path_);
  // chmod as well: the umask must not decide whether the test accounts get in.
  if (chmod(path_.c_str(), 0755) != 0) ADD_FAILURE() << "cannot create " << path_;
}

TempDir::~TempDir() { RemoveTree(path_); }

ScopedSettings::ScopedSettings() : saved_(platform::GetSettings()) {}

ScopedSettings::ScopedSettings(const std::function<void(platform::Settings&)>& change)
    : ScopedSettings() {
  Change(change);
}

// The platform keeps every copy it replaced reachable, so references to older settings stay
// valid and no copy leaks.
ScopedSettings::~ScopedSettings() { platform::InstallSettings(saved_); }

void ScopedSettings::Change(const std::function<void(platform::Settings&)>& change) {
  platform::Settings changed = platform::GetSettings();
  change(changed);
  platform::InstallSettings(changed);
}

std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info != nullptr ? info->name() : "";
}

std::string Printable(const char* text) {
  if (text == nullptr) return "null";
  std::string shown;
  for (const char* p = text; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string("-._=:/+@,").find(static_cast<char>(c)) != std::string::npos) {
      shown += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      shown += '%';
      shown += kHex[c >> 4];
      shown += kHex[c & 0x0F];
    }
  }
  return shown.empty() ? "empty" : shown;
}

bool ReadFile(const std::string& path, std::string* content) {
  content->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    content->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::string ReadFile(const std::string& path) {
  std::string content;
  return ReadFile(path, &content) ? content : std::string();
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd == -1) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == content.size() && fchmod(fd, mode) == 0;
  return close(fd) == 0 && ok;
}

bool CopyFile(const std::string& source, const std::string& destination, mode_t mode) {
  std::string content;
  return ReadFile(source, &content) && WriteFile(destination, content, mode);
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

void MakeFolders(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    size_t next = path.find('/', pos);
    mkdir(path.substr(0, next).c_str(), 0755);
    pos = next == std::string::npos ? next : next + 1;
  }
}

void RemoveTree(const std::string& path) {
  if (Exists(path)) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const std::string& workingFolder) {
  platform::SpawnRequest request;
  request.path = path;
  request.arguments = arguments;
  request.captureOutput = true;
  request.mergeStderr = true;
  request.workingDirectory = workingFolder;
  platform::SpawnResult result;
  ProgramRun run;
  if (!platform::Spawn(request, true, &result)) return run;
  run.exited = result.exited;
  run.status = result.exitStatus;
  run.output = result.output;
  return run;
}

std::optional<platform::UserInfo> TestUser(const std::string& name) {
  if (geteuid() != 0 || name.empty()) return std::nullopt;
  return platform::LookupUserByName(name);
}

void RunAsUser(const platform::UserInfo& user, const std::function<void()>& function) {
  std::thread thread([&] {
    ASSERT_TRUE(platform::SetThreadFileIds(user.uid, user.gid));
    function();
    platform::SetThreadFileIds(0, 0);
  });
  thread.join();
}

}  // namespace velmora_test
