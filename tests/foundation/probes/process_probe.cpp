// A small program for the process tests.
//
//   process_probe sleep <seconds>   sleeps, then exits 0
//   process_probe exit <status>     exits with the status
//   process_probe touch <file>      creates the file, exits 0
//   process_probe identity <file>   writes its ids, groups, environment, working folder and open
//                                   descriptors into the file, one "key value" line each

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "(unset)";
}

int WriteIdentity(const char* file) {
  FILE* out = std::fopen(file, "wx");
  if (out == nullptr) return 2;
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  getresuid(&ruid, &euid, &suid);
  getresgid(&rgid, &egid, &sgid);
  std::fprintf(out, "uid %u %u %u\n", ruid, euid, suid);
  std::fprintf(out, "gid %u %u %u\n", rgid, egid, sgid);
  int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(count > 0 ? count : 0));
  if (count > 0) getgroups(count, groups.data());
  std::sort(groups.begin(), groups.end());
  std::fprintf(out, "groups");
  for (gid_t group : groups) std::fprintf(out, " %u", group);
  std::fprintf(out, "\n");
  std::fprintf(out, "HOME %s\nUSER %s\nLOGNAME %s\nPATH %s\n", Env("HOME").c_str(),
               Env("USER").c_str(), Env("LOGNAME").c_str(), Env("PATH").c_str());
  char cwd[4096];
  std::fprintf(out, "cwd %s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "(none)");
  std::fprintf(out, "fds");
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own && fd != fileno(out)) std::fprintf(out, " %d", fd);
    }
    closedir(dir);
  }
  std::fprintf(out, "\n");
  return std::fclose(out) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  if (mode == "sleep") {
    for (int left = std::atoi(argv[2]); left > 0; --left) sleep(1);
    return 0;
  }
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "touch") {
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 2;
    close(fd);
    return 0;
  }
  if (mode == "identity") return WriteIdentity(argv[2]);
  return 64;
}
