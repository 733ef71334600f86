/*
 * Listens on a Unix socket and, for a local caller that passes a chain of checks, starts one of
 * two programs: the caller's own executable or the installed installer. Start must succeed before
 * Serve, which takes one connection at a time on a single thread. Handle gathers the peer's
 * credentials and one request frame, Decide checks them and starts the child, and then the outcome
 * is recorded and answered. Children that nobody waits for stay in children_ with the folder of
 * files copied for them until ReapChildren collects them. lastActivity_ and children_ together
 * decide when an idle helper ends, and the destructor removes what the running helper put in its
 * run folder.
 */
#include "HelperDaemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ChildCommandLine.h"
#include "HelperFiles.h"
#include "foundation/CryptUtils.h"
#include "foundation/FolderKinds.h"
#include "foundation/PathUtils.h"
#include "platform/AuthorityFrames.h"
#include "platform/Process.h"
#include "platform/Settings.h"
#include "platform/Users.h"
#include "platform/JsonText.h"

namespace helper {

namespace {

// A client that connects and says nothing holds the helper up no longer than this.
constexpr int kRequestLimitMs = 5000;
// The one file a request may bring along, relative to the folder holding the caller's bundle.
constexpr char kEngineFile[] = "resources/ZorvoBRENK.dylib";
// Has two uses: the value a request must name as the file's destination, and the subfolder created
// inside the fresh "files-" folder.
constexpr char kEngineDestination[] = "resources";
constexpr char kBlessArgument[] = "--mode=blessHelper";
// The whole environment of a started child; nothing of the helper's own is passed on.
constexpr char kChildPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Starting from arrayValue makes an empty list come out as [] instead of null.
Json::Value ToJson(const std::vector<std::string>& texts) {
  Json::Value list(Json::arrayValue);
  for (const std::string& text : texts) list.append(text);
  return list;
}

// Compares device and inode, so two different path texts for one file still match. stat follows
// links, which is what lets a /proc/<pid>/exe path stand for the program behind it.
bool SameFile(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Starts the open executable as root: its own session, "/" as working folder, no inherited
// environment, output nowhere, and this helper's own settings on descriptor 3: what runs as
// root never reads the settings beside the caller's copy, which the caller may have written.
// The pid, or -1 with errno in *error.
pid_t StartChild(int executableFd, const std::string& path,
                 const std::vector<std::string>& arguments, int* error) {
  const int settingsFd = platform::ToolSettingsDescriptor();
  if (settingsFd < 0) {
    *error = errno != 0 ? errno : EIO;
    return -1;
  }
  // The child's command line is its path, then "--settings-fd" with the descriptor number, then
  // the request's arguments in their order.
  std::vector<std::string> texts;
  texts.push_back(path);
  texts.push_back("--settings-fd");
  texts.push_back(std::to_string(platform::kToolSettingsDescriptor));
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  // argv points into the strings of texts, so texts must be complete before this loop and stay
  // untouched until the exec.
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(&text[0]);
  argv.push_back(nullptr);
  std::string pathVariable = kChildPath;
  char* envp[] = {&pathVariable[0], nullptr};
  // The pipe tells the parent whether the exec worked. Both ends close on exec, so a successful
  // start shows as end of file, while a failed one delivers the child's errno as one int.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *error = errno;
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    // A blocked signal mask and ignored signals survive an exec. Without this reset the new
    // program could start deaf to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    setsid();
    // Out of the way of descriptor 3 first; the settings' copy there is the one kept at exec.
    const int reportFd = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    // F_DUPFD_CLOEXEC with 10 takes the lowest free descriptor from 10 up, so neither the settings
    // on their fixed number nor /dev/null on 0 to 2 can overwrite it.
    const int executable = fcntl(executableFd, F_DUPFD_CLOEXEC, 10);
    const int settings = fcntl(settingsFd, F_DUPFD_CLOEXEC, 10);
    // dup2 clears close-on-exec on the copy it makes, so the settings stay open in the new program
    // while the duplicates from 10 up vanish.
    const bool settingsPassed =
        reportFd >= 0 && executable >= 0 && settings >= 0 &&
        dup2(settings, platform::kToolSettingsDescriptor) == platform::kToolSettingsDescriptor;
    // After a failed step above, open is skipped so that errno still holds that step's reason for
    // the report below.
    const int null = settingsPassed ? open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    if (settingsPassed && chdir("/") == 0 && null >= 0 && dup2(null, 0) >= 0 &&
        dup2(null, 1) >= 0 && dup2(null, 2) >= 0) {
      // The descriptor of the checked file: what runs is what was checked.
      fexecve(executable, argv.data(), envp);
    }
    // Reached only when a step or the exec failed, since a successful fexecve does not return.
    // errno is saved before write can change it.
    const int failure = errno;
    // If the duplicate could not be made, the original pipe end is still intact, because the dup2
    // onto the settings' number runs only once all three duplicates exist.
    const ssize_t written = write(reportFd >= 0 ? reportFd : report[1], &failure, sizeof failure);
    (void)written;
    // _exit skips the exit handlers and buffered output copied from the parent, which must not run
    // a second time here.
    _exit(127);
  }
  // The parent has to drop its own write end first, or the read below would never see end of file
  // after a successful exec.
  close(report[1]);
  int failure = 0;
  ssize_t n;
  do {
    n = read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A full int means that the child failed before becoming the program. It is about to exit, so it
  // is reaped here and never reaches children_.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    waitpid(pid, nullptr, 0);
    *error = failure;
    return -1;
  }
  return pid;
}

}  // namespace

// The options can carry one grant for one process, named by pid and start time. Its lifetime
// counts from this moment on the steady clock, so changing the system time neither extends nor
// shortens it.
HelperDaemon::HelperDaemon(DaemonOptions options) : options_(std::move(options)) {
  lastActivity_ = std::chrono::steady_clock::now();
  if (options_.grantPid > 0) {
    Grant grant;
    grant.pid = options_.grantPid;
    grant.startTime = options_.grantStartTime;
    grant.expires = lastActivity_ + std::chrono::seconds(options_.grantSeconds);
    grants_.push_back(grant);
  }
}

HelperDaemon::~HelperDaemon() {
  // A child still running keeps running; the files brought for it go with the helper.
  for (const auto& child : children_)
    if (!child.second.empty()) RemoveTree(child.second);
  // Without a listening socket there is no socket or pid file of this helper to remove.
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(options_.socketPath.c_str());
    // The pid file names this process only while it is ours.
    const int fd = OpenRegularFile(pidPath_);
    if (fd >= 0) {
      char buffer[32] = {};
      const ssize_t n = read(fd, buffer, sizeof buffer - 1);
      close(fd);
      if (n > 0 && std::atol(buffer) == getpid()) unlink(pidPath_.c_str());
    }
  }
  if (recordFd_ >= 0) close(recordFd_);
}

// Prepares the run folder, the record file and the socket in that order, and writes the pid file
// at the end. On false, *error holds the reason for the failures detected here, and the destructor
// closes what was already opened.
bool HelperDaemon::Start(std::string* error) {
  const std::string& socketPath = options_.socketPath;
  sockaddr_un address{};
  const size_t slash = socketPath.rfind('/');
  // A slash at position 0, as in "/sock", would leave an empty run folder name. The size test
  // keeps room in sun_path for the terminating zero.
  if (slash == std::string::npos || slash == 0 || socketPath.size() >= sizeof address.sun_path) {
    *error = "the socket path must be absolute, below a folder, and short enough";
    return false;
  }
  // For "/run/helper/sock" the run folder is "/run/helper" and the pid file "/run/helper/pid".
  runFolder_ = socketPath.substr(0, slash);
  pidPath_ = runFolder_ + "/pid";
  // Mode 0755 lets callers that are not root pass through the folder to the socket, while only its
  // owner can add or remove entries.
  if (!EnsureRootFolder(runFolder_, error) || chmod(runFolder_.c_str(), 0755) != 0) return false;
  // What a killed helper left behind.
  if (DIR* folder = opendir(runFolder_.c_str())) {
    // Names are collected first and removed after closedir, so the folder does not change while it
    // is being read. rfind with position 0 is a prefix test.
    std::vector<std::string> stale;
    while (dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.rfind("verify-", 0) == 0 || name.rfind("files-", 0) == 0) stale.push_back(name);
    }
    closedir(folder);
    for (const std::string& name : stale) RemoveTree(runFolder_ + "/" + name);
  }
  if (!options_.recordPath.empty()) {
    // O_APPEND puts each write at the end of the file, and O_NOFOLLOW refuses a link as the last
    // part of the path.
    recordFd_ = open(options_.recordPath.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (recordFd_ < 0) {
      *error = options_.recordPath + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat info;
  // lstat looks at the entry itself, so a link to a socket is refused like any other file that is
  // not one.
  if (lstat(socketPath.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      *error = socketPath + " exists and is not a socket";
      return false;
    }
    unlink(socketPath.c_str());  // left by a helper that was killed
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Connecting needs write permission on the socket file, hence mode 0666. Who gets something
  // started is settled per request in Decide.
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 ||
      bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(socketPath.c_str(), 0666) != 0 || listen(listenFd_, 16) != 0) {
    *error = socketPath + ": " + std::strerror(errno);
    return false;
  }
  // Written last: whoever sees the pid file can connect.
  if (!WriteTextInto(std::to_string(getpid()) + "\n", runFolder_, "pid", 0644, error))
    return false;
  return true;
}

// Returns when the helper has been idle for idleSeconds without children, when stopFd reports an
// event, or when poll fails for a reason other than a signal. The 200 ms limit on poll makes the
// loop come back to reap children and check the idle time even when no one connects.
void HelperDaemon::Serve(int stopFd) {
  while (true) {
    ReapChildren();
    const auto idle = std::chrono::steady_clock::now() - lastActivity_;
    if (children_.empty() && idle >= std::chrono::seconds(options_.idleSeconds)) return;
    pollfd entries[2] = {{listenFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = poll(entries, 2, 200);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    // Tested before the listening socket, so a stop takes precedence over a connection that is
    // already waiting. Any event counts, including a hang-up.
    if (entries[1].revents != 0) return;
    if (entries[0].revents & POLLIN) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Runs to the end on this thread. With waitForFinish that includes the child's whole run,
        // and other clients wait in the listen queue meanwhile.
        Handle(fd);
        close(fd);
        // Taken after Handle, so a long request does not count as idle time.
        lastActivity_ = std::chrono::steady_clock::now();
      }
    }
  }
}

// Asks for each known pid without blocking. A child's dependency folder is removed only once the
// child has ended, since it may use the files until then; an empty name means it had none.
void HelperDaemon::ReapChildren() {
  for (auto it = children_.begin(); it != children_.end();) {
    if (waitpid(it->first, nullptr, WNOHANG) == it->first) {
      if (!it->second.empty()) RemoveTree(it->second);
      it = children_.erase(it);
      lastActivity_ = std::chrono::steady_clock::now();
    } else {
      ++it;
    }
  }
}

// Each path through here leaves one record line and sends one reply. The record comes first, so a
// client that has its reply finds the line already written when recording is on and the write
// succeeded.
void HelperDaemon::Handle(int fd) {
  Json::Value record(Json::objectValue);
  ucred credentials{};
  socklen_t size = sizeof credentials;
  std::string reply;
  // The kernel supplies these credentials, so the caller cannot state a uid or pid of its own
  // choosing in the request.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    record["decision"] = "refused";
    record["errCode"] = kPeerNotAllowed;
    record["reason"] = "no peer credentials";
    reply = FailReply(kPeerNotAllowed);
  } else {
    Peer peer;
    peer.uid = credentials.uid;
    peer.pid = credentials.pid;
    // Taken before anything else: a pid reused later has another start time.
    peer.startTime = ProcessStartTime(peer.pid);
    peer.executable = ProcessExecutable(peer.pid);
    record["peerUid"] = static_cast<Json::UInt>(peer.uid);
    record["peerPid"] = static_cast<Json::Int>(peer.pid);
    std::string body;
    if (!platform::ReadAuthorityFrame(fd, kRequestLimitMs, &body)) {
      record["decision"] = "refused";
      record["errCode"] = kBadRequest;
      record["reason"] = "no complete request";
      reply = FailReply(kBadRequest);
    } else {
      reply = Decide(peer, body, &record);
    }
  }
  Record(record);
  platform::WriteAuthorityFrame(fd, reply);
}

// Runs the checks in order, and the first that fails ends the request. The reason text goes into
// the record only; the client gets just the code. Copying files and starting the child come last,
// so a request refused earlier has neither copied files nor used up a grant.
std::string HelperDaemon::Decide(const Peer& peer, const std::string& body, Json::Value* record) {
  auto refuse = [record](int code, const std::string& reason) {
    (*record)["decision"] = "refused";
    (*record)["errCode"] = code;
    (*record)["reason"] = reason;
    return FailReply(code);
  };
  ProcessRequest request;
  if (!ParseProcessRequest(body, &request)) return refuse(kBadRequest, "not a process request");
  (*record)["processPath"] = request.processPath;
  (*record)["arguments"] = ToJson(request.arguments);
  (*record)["waitForFinish"] = request.waitForFinish;

  // Root may call without anyone at the console. With no console user, root is the only caller
  // accepted.
  const std::optional<platform::UserInfo> console = platform::ConsoleUser();
  if (peer.uid != 0 && !(console && console->uid == peer.uid))
    return refuse(kPeerNotAllowed, "the caller is neither root nor the console user");
  std::string reason;
  if (peer.startTime == 0 || peer.executable.empty())
    return refuse(kPeerChanged, "the caller is gone");
  if (!PeerIsSigned(peer, &reason)) return refuse(kPeerNotSigned, reason);

  // Which of the two programs, each with its own rules.
  const bool isChild = request.processPath == peer.executable;
  // The caller's own executable is matched first, so an installer asking for itself is handled
  // under the child rules.
  const bool isBless = !isChild && request.processPath == InstalledInstallerPath();
  if (!isChild && !isBless) return refuse(kProcessNotAllowed, "not a program the helper starts");
  // This one descriptor serves both the comparison with the running executable and the exec, so
  // replacing the file at the path in between does not change what is started.
  const int executableFd = OpenRegularFile(request.processPath);
  if (executableFd < 0) return refuse(kProcessNotAllowed, "the program cannot be opened");
  // Closes the descriptor on each of the many returns below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{executableFd};

  std::string dependencyFolder;
  Grant* grant = nullptr;
  if (isChild) {
    // The caller's own executable, the very file it runs.
    if (!SameFile(executableFd, "/proc/" + std::to_string(peer.pid) + "/exe"))
      return refuse(kProcessNotAllowed, "the path is not the caller's running executable");
    if (!childline::CheckChildArguments(request.arguments, &reason))
      return refuse(kArgumentsNotAllowed, reason);
    // The first argument is the pipe name option with the name attached, so cutting off the
    // option's length leaves the name. This has to follow CheckChildArguments, which vets the
    // arguments first.
    const std::string pipeName = request.arguments[0].substr(std::strlen(childline::kPipeNameOption));
    if (!ChildFolderIsSound(pipeName, peer.uid, &reason))
      return refuse(kChannelFolderNotAllowed, reason);
    if (!request.folders.empty()) return refuse(kDependencyNotAllowed, "folder dependencies");
    const auto now = std::chrono::steady_clock::now();
    // A grant fits only if pid and start time both match, so a later process with a reused pid
    // cannot take it over. The pointer stays valid because grants_ is not resized during a
    // request.
    for (Grant& candidate : grants_) {
      if (candidate.pid == peer.pid && candidate.startTime == peer.startTime && !candidate.used &&
          now < candidate.expires)
        grant = &candidate;
    }
    if (grant == nullptr) return refuse(kNoGrant, "no unused grant for the caller");
  } else {
    // The list must equal exactly this one option; an extra or missing argument is refused.
    if (request.arguments != std::vector<std::string>{kBlessArgument})
      return refuse(kArgumentsNotAllowed, "the installed installer takes only the bless option");
    if (!request.files.empty() || !request.folders.empty())
      return refuse(kDependencyNotAllowed, "the installed installer takes no dependencies");
    std::string chain;
    if (!IsRootOnlyPath(request.processPath, &reason))
      return refuse(kProcessNotAllowed, reason);
    if (!CryptUtils::HasTrustedPublisherSignature(request.processPath, chain))
      return refuse(kProcessNotAllowed, "the installed installer is not the publisher's");
  }
  // CopyDependencies sets the code, which tells a file that is not allowed from a copy that
  // failed.
  int code = 0;
  if (!request.files.empty() &&
      !CopyDependencies(peer, request, &dependencyFolder, &reason, &code))
    return refuse(code, reason);

  // The caller must still be the process that asked.
  if (ProcessStartTime(peer.pid) != peer.startTime) {
    RemoveTree(dependencyFolder);
    return refuse(kPeerChanged, "the caller changed before the start");
  }
  // Marked before the start, so a grant is spent even if StartChild then fails, and a second
  // request cannot reuse it.
  if (grant != nullptr) grant->used = true;
  int error = 0;
  const pid_t child = StartChild(executableFd, request.processPath, request.arguments, &error);
  if (child < 0) {
    RemoveTree(dependencyFolder);
    return refuse(kNotStarted, std::strerror(error));
  }
  (*record)["decision"] = "started";
  (*record)["childPid"] = static_cast<Json::Int>(child);
  // Zero here means only that the child was started. The map entry keeps its folder alive until
  // ReapChildren sees the child end.
  if (!request.waitForFinish) {
    children_[child] = dependencyFolder;
    return SuccessReply(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  RemoveTree(dependencyFolder);
  // An exit status of 3 is answered as 3; a child ended by SIGKILL (9) gives 128 + 9 = 137, as
  // shells report it.
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  (*record)["exitStatus"] = exitStatus;
  return SuccessReply(exitStatus);
}

bool HelperDaemon::PeerIsSigned(const Peer& peer, std::string* reason) {
  // A copy of the very bytes the caller runs, in a folder only root can reach: nothing can be
  // swapped in between the check and what it checked.
  std::string pattern = runFolder_ + "/verify-XXXXXX";
  // mkdtemp replaces the X letters in place and creates the folder with mode 0700.
  if (mkdtemp(&pattern[0]) == nullptr) {
    *reason = std::string("no folder to check the caller in: ") + std::strerror(errno);
    return false;
  }
  const std::string folder = pattern;
  bool ok = false;
  // The /proc link opens the image the process is running, even if another file has since taken
  // its path.
  const int running = open(("/proc/" + std::to_string(peer.pid) + "/exe").c_str(),
                           O_RDONLY | O_CLOEXEC);
  // The signature is a separate file beside the executable. The copies keep that pairing of names,
  // as "caller" and "caller.p7s".
  const int signature = OpenRegularFile(peer.executable + ".p7s");
  if (running < 0 || signature < 0) {
    *reason = "the caller's executable or its signature cannot be read";
  } else if (CopyDescriptorInto(running, folder, "caller", 0700, reason) &&
             CopyDescriptorInto(signature, folder, "caller.p7s", 0600, reason)) {
    std::string chain;
    ok = CryptUtils::HasTrustedPublisherSignature(folder + "/caller", chain);
    if (!ok) *reason = "the caller is not signed by the publisher";
  }
  // Reached on success and failure alike, so neither the descriptors nor the temporary folder
  // outlast the check.
  if (running >= 0) close(running);
  if (signature >= 0) close(signature);
  RemoveTree(folder);
  return ok;
}

bool HelperDaemon::ChildFolderIsSound(const std::string& pipeName, uid_t owner,
                                      std::string* reason) {
  // Only the part before the first slash names the folder: "abc/pipe" gives "/tmp/abc". Without a
  // slash the whole name is used.
  const std::string folder = "/tmp/" + pipeName.substr(0, pipeName.find('/'));
  struct stat info;
  if (lstat(folder.c_str(), &info) != 0) {
    *reason = folder + ": " + std::strerror(errno);
    return false;
  }
  // As lstat does not follow links, a link fails the directory test. The mask 07777 includes the
  // setuid, setgid and sticky bits, so mode 01700 is refused as well as 0755.
  if (!S_ISDIR(info.st_mode) || info.st_uid != owner || (info.st_mode & 07777) != 0700) {
    *reason = folder + " is not a private folder of the caller's";
    return false;
  }
  return true;
}

// Accepts exactly one file at one expected place and copies it, with its signature if there is
// one, into a new folder below the run folder. On success *folder names that folder and the caller
// must see to its removal.
bool HelperDaemon::CopyDependencies(const Peer& peer, const ProcessRequest& request,
                                    std::string* folder, std::string* reason, int* code) {
  *code = kDependencyNotAllowed;
  const std::string program = FileUtils::ProgramPathForExecutable(peer.executable);
  // With the program at "/Apps/X.app" the only source accepted is
  // "/Apps/resources/ZorvoBRENK.dylib". The path is worked out here and compared with the request,
  // not taken from it.
  std::string expected = program.substr(0, program.rfind('/'));
  if (request.files.size() != 1 || !FileUtils::AppendPathComponent(expected, kEngineFile) ||
      request.files[0].first != expected || request.files[0].second != kEngineDestination) {
    *reason = "only the engine file beside the caller's bundle may come along";
    return false;
  }
  struct stat info;
  const int source = OpenRegularFile(expected, &info);
  if (source < 0) {
    *reason = expected + " is not a regular file";
    return false;
  }
  const int signature = OpenRegularFile(expected + ".p7s");
  // Only a signature that does not exist may be left out; one that is there but cannot be opened
  // fails the request. errno must be read before another call changes it.
  const bool signatureMissing = signature < 0 && errno == ENOENT;
  std::string pattern = runFolder_ + "/files-XXXXXX";
  bool ok = (signature >= 0 || signatureMissing) && mkdtemp(&pattern[0]) != nullptr;
  if (!ok) {
    *reason = expected + ".p7s is not a regular file";
  } else {
    *folder = pattern;
    const std::string destination = *folder + "/" + kEngineDestination;
    const std::string name = expected.substr(expected.rfind('/') + 1);
    ok = mkdir(destination.c_str(), 0700) == 0 &&
         CopyDescriptorInto(source, destination, name, 0600, reason) &&
         (signature < 0 || CopyDescriptorInto(signature, destination, name + ".p7s", 0600, reason));
    if (!ok) {
      *code = kNotStarted;
      // A partial copy is removed and the name cleared, so the caller is not left with a folder
      // that no longer exists.
      RemoveTree(*folder);
      folder->clear();
    }
  }
  close(source);
  if (signature >= 0) close(signature);
  return ok;
}

// Gives an empty string when a part of the path cannot be formed.
std::string HelperDaemon::InstalledInstallerPath() const {
  std::string path;
  if (!FileUtils::GetFolderPath(FolderKind::VelmoraUtilities, path) ||
      !FileUtils::AppendPathComponent(path, "Utils") ||
      !FileUtils::AppendPathComponent(path, "Velmora Installer.app") ||
      !FileUtils::AppendPathComponent(path, "Contents/MacOS/Install"))
    return std::string();
  return path;
}

// Takes the line by value, so the sequence number is added to a copy. The line and its newline go
// out in a single write on a descriptor opened for appending. A failed write is ignored, so
// recording does not change the answer to a request.
void HelperDaemon::Record(Json::Value line) {
  if (recordFd_ < 0) return;
  line["seq"] = static_cast<Json::Int64>(++sequence_);
  const std::string text = platform::CompactJson(line) + "\n";
  const ssize_t written = write(recordFd_, text.data(), text.size());
  (void)written;
}

}  // namespace helper
