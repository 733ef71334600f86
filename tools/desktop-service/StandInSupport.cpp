/*
 * Finds where records belong, appends JSON lines to them, reads a bounded control file and opens
 * Unix stream sockets whose peers can be identified. The functions keep no state between calls and
 * report failure through their return value, some with a message as well. A socket's folder has to
 * exist before ListenAt, which does not create it, so the hub calls EnsurePrivateFolder first.
 * ListenAt also removes a socket file it finds at the path, so the hub tries ConnectTo beforehand
 * to avoid displacing a live server.
 */
#include "StandInSupport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/JsonText.h"
#include "platform/Users.h"
#include "platform/JsonReader.h"

namespace standin {

namespace {

// Works on the text alone, without looking at the disk: "/a/b" gives "/a", "/a" gives "/" and "a"
// gives ".".
std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SocketAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // Refuses a long path instead of cutting it, since a shortened name would address another
  // socket. The >= leaves room for the terminating NUL, which the copy below includes.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string FolderBesideBundle() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::string();
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const std::string executable(buffer, static_cast<size_t>(length));
  const std::string macos = Dirname(executable);
  const std::string contents = Dirname(macos);
  const std::string bundle = Dirname(contents);
  // For "/opt/X.app/Contents/MacOS/X" the three steps up give "/opt/X.app/Contents/MacOS",
  // "/opt/X.app/Contents" and "/opt/X.app", so the result is "/opt". The size test keeps size() -
  // 4 from wrapping on a short path.
  const bool inBundle = Basename(macos) == "MacOS" && Basename(contents) == "Contents" &&
                        bundle.size() > 4 && bundle.compare(bundle.size() - 4, 4, ".app") == 0;
  return inBundle ? Dirname(bundle) : macos;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[32] = "";
  if (gmtime_r(&now, &parts) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string WritableRecordPath(const std::string& preferred) {
  const size_t slash = preferred.rfind('/');
  if (slash == std::string::npos) return preferred;
  if (access(preferred.c_str(), W_OK) == 0) return preferred;
  // A missing record is fine when its folder is writable, because AppendRecord creates the file.
  // errno still comes from the access call above, so no other call may go between the two tests.
  if (errno == ENOENT && access(preferred.substr(0, slash).c_str(), W_OK) == 0) return preferred;
  const std::optional<platform::UserInfo> user = platform::LookupUserById(geteuid());
  if (!user) return preferred;
  const std::string folder = platform::HomeFolderOf(*user) + "/.velmora-records";
  std::string error;
  if (!EnsurePrivateFolder(folder, &error)) return preferred;
  // The substring keeps its leading slash, so "/x/a.jsonl" becomes the folder plus "/a.jsonl".
  return folder + preferred.substr(slash);
}

bool AppendRecord(const std::string& path, const Json::Value& record) {
  const std::string line = platform::CompactJson(record) + "\n";
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat info;
  bool written = false;
  // A short write counts as failure and is not continued: the remainder could land after a line
  // from another writer and split the record.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (!written) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return written;
}

bool ReadControlFile(const std::string& path, Json::Value* out, std::string* error) {
  *out = Json::Value();
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // The null value set above stays in place, which main takes as having no script to load.
    if (errno == ENOENT) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info;
  std::string text;
  // The checks use the opened descriptor rather than the path, so they describe the very file that
  // is read below.
  bool usable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                (info.st_uid == 0 || info.st_uid == geteuid()) && info.st_size <= (1 << 20);
  if (usable) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(got));
    // Zero means end of file; a negative result is a read error, and the partial text is then
    // rejected.
    usable = got == 0;
  }
  close(fd);
  if (!usable) {
    *error = path + ": not a readable file of root or this user";
    return false;
  }
  std::string parseError;
  if (!platform::ParseJsonObject(text, out, &parseError)) {
    *error = path + ": not a JSON object " + parseError;
    return false;
  }
  return true;
}

bool EnsurePrivateFolder(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info;
  // The checks run for a new folder and an existing one alike. Mode 0750 fails, for example,
  // because 0750 & 077 leaves 050.
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0) {
    *error = path + ": not a private folder of this user";
    return false;
  }
  return true;
}

int ListenAt(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!SocketAddress(path, &address)) {
    *error = path + ": path too long";
    return -1;
  }
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      *error = path + ": something else is there";
      return -1;
    }
    // bind fails on a name that already exists, even when no process listens there any more.
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  // The umask makes bind create the socket file without group or other rights from the start,
  // instead of only after the chmod. It applies to the whole process, so files created by other
  // threads meanwhile would be affected too.
  const mode_t old = umask(077);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(old);
  if (!bound || chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
    *error = path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectTo(const std::string& path) {
  sockaddr_un address;
  if (!SocketAddress(path, &address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A leftover socket file without a listener fails here, which is how the hub tells a stale
  // socket from a live one.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PeerOf(int fd, uid_t* uid, pid_t* pid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel supplies these credentials, not the peer's messages. Both outputs are left
  // untouched on failure.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  *uid = credentials.uid;
  *pid = credentials.pid;
  return true;
}

}  // namespace standin
