/*
 * Talks to a privileged helper tool over a Unix socket and gets that tool installed.
 * launchProcessViaHelperTool builds a request document; sendMessageToHelperTool connects, writes
 * it as a frame, waits for the reply, reads the result from it and closes the connection, holding
 * requestLock_ because connection_ is shared. blessHelper runs the helper's executable with an
 * install argument through an authorizer, such as the one getAuthorizationRef makes.
 * reBlessHelperToolUsingBTX instead asks a helper that already answers to start the installed
 * installer.
 */
#include "SocketHelperToolCommunicator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "CoreLog.h"
#include "TrustedLocation.h"
#include "foundation/FolderKinds.h"
#include "foundation/LogLevel.h"
#include "foundation/OSInfo.h"
#include "foundation/PathUtils.h"
#include "foundation/XMLParser.h"
#include "platform/AuthorityFrames.h"
#include "platform/Settings.h"

namespace {

constexpr char kTag[] = "HelperToolCommunicator";
constexpr char kLockName[] = "ZVLC.EM.HELPERTOOLINTF.LOCK.ID";
// U+200B, written before each document in the log lines.
constexpr char kZeroWidthSpace[] = "\xE2\x80\x8B";

bool AddElement(XMLParser& document, XMLNode parent, const char* name, const std::string& value,
                XMLNode* made = nullptr) {
  XMLNode node = nullptr;
  // A call that reports success but gives no node counts as a failure too, so made is written only
  // with a real node.
  if (!document.createNodeWithNameAndValue(name, value, parent, &node) || node == nullptr)
    return false;
  if (made != nullptr) *made = node;
  return true;
}

bool AddDependencies(XMLParser& document, XMLNode parent, const char* kind,
                     const std::vector<HelperDependency>& pairs) {
  // The pair ("a", "b") with kind "file" becomes a file element holding source a and destination
  // b. A failure midway leaves the document half built, and BuildActionXml then discards it.
  for (const HelperDependency& pair : pairs) {
    XMLNode entry = nullptr;
    if (!AddElement(document, parent, kind, "", &entry) ||
        !AddElement(document, entry, "source", pair.first) ||
        !AddElement(document, entry, "destination", pair.second))
      return false;
  }
  return true;
}

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, which bytes above 127 become
  // where char is signed; hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

SocketHelperToolCommunicator::SocketHelperToolCommunicator()
    : SocketHelperToolCommunicator(Options()) {}

SocketHelperToolCommunicator::SocketHelperToolCommunicator(Options options)
    : options_(std::move(options)), requestLock_(kLockName) {
  // A caller may supply its own sleep. Without this default, blessHelper would call an empty
  // std::function, which throws.
  if (!options_.sleep) {
    options_.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  }
}

SocketHelperToolCommunicator::~SocketHelperToolCommunicator() { closeConnection(); }

SocketHelperToolCommunicator& SocketHelperToolCommunicator::getInstance() {
  static SocketHelperToolCommunicator instance;  // one-time creation is thread-safe
  return instance;
}

std::string SocketHelperToolCommunicator::SocketPathFor(const std::string& label) {
  // Root "/" and label L give /private/var/run/L/socket; root "/test//" gives
  // /test/private/var/run/L/socket. A lone "/" is emptied so that the path does not begin with two
  // slashes.
  std::string root = platform::GetSettings().root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  return root + "/private/var/run/" + label + "/socket";
}

std::string SocketHelperToolCommunicator::BundledHelperToolPath() {
  std::string bundle;
  // The empty result makes blessHelper skip its attempts and report failure.
  if (!FileUtils::GetProgramPath(bundle)) return std::string();
  return bundle + "/Contents/Library/LaunchServices/" + kHelperLabel;
}

// The action element holds actionType and actionArgs; under the latter stand cmdArgs, processPath,
// waitForFinish and, if there are any, dependencies. sendMessageToHelperTool reads waitForFinish
// back by its path, so the names must change in both places. A node that cannot be made gives an
// empty string instead of a partial request.
std::string SocketHelperToolCommunicator::BuildActionXml(
    const std::string& path, const std::vector<std::string>& arguments, bool waitForFinish,
    const std::vector<HelperDependency>& files, const std::vector<HelperDependency>& folders) {
  XMLParser document;
  XMLNode root = nullptr;
  XMLNode actionArgs = nullptr;
  XMLNode cmdArgs = nullptr;
  if (!document.initWithXMLString("<action/>") || !document.getRootNode(root) ||
      root == nullptr || !AddElement(document, root, "actionType", "createProcess") ||
      !AddElement(document, root, "actionArgs", "", &actionArgs) ||
      !AddElement(document, actionArgs, "cmdArgs", "", &cmdArgs))
    return std::string();
  for (const std::string& argument : arguments) {
    if (!AddElement(document, cmdArgs, "cmdArg", argument)) return std::string();
  }
  if (!AddElement(document, actionArgs, "processPath", path) ||
      !AddElement(document, actionArgs, "waitForFinish", waitForFinish ? "true" : "false"))
    return std::string();
  if (!files.empty() || !folders.empty()) {
    XMLNode dependencies = nullptr;
    if (!AddElement(document, actionArgs, "dependencies", "", &dependencies) ||
        !AddDependencies(document, dependencies, "file", files) ||
        !AddDependencies(document, dependencies, "folder", folders))
      return std::string();
  }
  std::string xml;
  if (!document.getXMLString(xml)) return std::string();
  return xml;
}

int32_t SocketHelperToolCommunicator::launchProcessViaHelperTool(
    const std::string& path, const std::vector<std::string>& arguments, bool waitForFinish,
    std::string& replyXml, const std::vector<HelperDependency>& files,
    const std::vector<HelperDependency>& folders) {
  CoreLog(kTag, quenta::LOG_INFO, "", "Method Entry: launchProcessViaHelperTool path = %s",
          path.c_str());
  const std::string actionXml = BuildActionXml(path, arguments, waitForFinish, files, folders);
  CoreLog(kTag, quenta::LOG_INFO, "", "%s%s%s",
          "Inside launchProcessViaHelperTool | Action request passed to VLHelperTool: ",
          kZeroWidthSpace, actionXml.c_str());
  const int32_t result = sendMessageToHelperTool(actionXml, replyXml, kHelperLabel);
  CoreLog(kTag, quenta::LOG_INFO, "",
          "Inside launchProcessViaHelperTool | Status:%d & Response XML recevied from "
          "VLHelperTool: %s%s",
          result, kZeroWidthSpace, replyXml.c_str());
  return result;
}

void SocketHelperToolCommunicator::closeConnection() {
  // -1 marks "not connected", so a second call does nothing and a descriptor number reused
  // elsewhere is not closed by mistake.
  if (connection_ >= 0) close(connection_);
  connection_ = -1;
}

// The checks go from the file system to the live peer: the folder, the socket file, then the user
// running the other end. connection_ is set only after the last of them, so a descriptor stored
// there has passed them all.
bool SocketHelperToolCommunicator::connectToHelperTool(const std::string& label) {
  CoreLog(kTag, quenta::LOG_TRACE, "", "%s", "Inside connectToHelperTool");
  if (connection_ >= 0) return true;
  CoreLog(kTag, quenta::LOG_TRACE, "", "%s", "Not connected with tool, establishing connection");
  const std::string socketPath = SocketPathFor(label);
  const std::string folder = socketPath.substr(0, socketPath.rfind('/'));
  sockaddr_un address{};
  // The path needs room for its closing zero: with the 108 bytes of sun_path on Linux, 107
  // characters fit and 108 are refused.
  if (socketPath.size() >= sizeof address.sun_path) return false;
  // Whoever could write the folder could have put a socket of theirs there.
  struct stat info;
  // lstat does not follow links, so a link to a proper folder is refused as not being a directory.
  // A root-owned folder with mode 0755 passes; 0775 fails on the group write bit.
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    CoreLog(kTag, quenta::LOG_ERROR, "", "The helper tool's folder %s is missing or not root's",
            folder.c_str());
    return false;
  }
  if (lstat(socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  // SOCK_CLOEXEC keeps the descriptor out of programs this process executes later.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ucred peer{};
  socklen_t size = sizeof peer;
  // SO_PEERCRED is the kernel's record of the peer's user, so the test does not rest on anything
  // the peer says. On failure the descriptor is closed here, as nothing else holds it yet.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) {
    CoreLog(kTag, quenta::LOG_ERROR, "", "No helper tool of root's answers at %s",
            socketPath.c_str());
    close(fd);
    return false;
  }
  connection_ = fd;
  return true;
}

int32_t SocketHelperToolCommunicator::sendMessageToHelperTool(const std::string& actionXml,
                                                              std::string& replyXml,
                                                              const std::string& label) {
  CoreLog(kTag, quenta::LOG_INFO, "",
          "Method Entry: sendMessageToHelperTool inactionXML = %s with helper %s",
          actionXml.c_str(), label.c_str());
  // Held until the function returns, so it covers connecting, the exchange and closing; otherwise
  // two threads could mix their frames on one connection or take each other's reply.
  quenta::ScopedLock hold(requestLock_);
  CoreLog(kTag, quenta::LOG_TRACE, "", "%s", "Helper tool Lock acquired");
  if (connection_ < 0) connectToHelperTool(label);
  // This value stands when a reply parses but its result is not "Success". The default reply
  // likewise stays in place, and goes to the caller, when no body could be read.
  int32_t result = kRequestFailed;
  std::string reply = kDefaultReply;

  if (connection_ < 0) {
    CoreLog(kTag, quenta::LOG_ERROR, "", "%s", "sendMessageToHelperTool failed!");
    result = kNoConnection;
  } else {
    // A request waiting for its process to end waits as long as the process runs.
    bool waitWithoutLimit = false;
    {
      // The request's own text decides the wait, so direct callers of this method get the same
      // rule. Letter case does not matter, "TRUE" counts; a request that cannot be parsed waits
      // with the time limit.
      XMLParser action;
      std::string wait;
      if (action.initWithXMLString(actionXml) &&
          action.stringValueForXQuery("/action/actionArgs/waitForFinish", wait) &&
          Lower(wait) == "true") {
        CoreLog(kTag, quenta::LOG_TRACE, "", "%s", "sendMessageToHelperTool: waitforfinish is true");
        waitWithoutLimit = true;
      }
    }
    const int fd = connection_;
    if (!platform::WriteAuthorityFrame(fd, actionXml)) {
      CoreLog(kTag, quenta::LOG_ERROR, "", "sendMessageToHelperTool ERROR %s:%d",
              std::strerror(errno), errno);
      result = kTransportError;
    } else {
      pollfd entry = {fd, POLLIN, 0};
      int ready = -1;
      do {
        // poll takes -1 as no limit. After a signal the loop starts the wait anew with the full
        // timeout, so an interrupted wait can last longer than replyTimeoutMs in total.
        ready = poll(&entry, 1, waitWithoutLimit ? -1 : options_.replyTimeoutMs);
      } while (ready < 0 && errno == EINTR);
      std::string body;
      if (ready == 0) {
        // The helper may still answer; the connection is closed, so nothing of ours is touched.
        CoreLog(kTag, quenta::LOG_ERROR, "", "%s", "sendMessageToHelperTool: Wait Timed Out");
        result = kReplyTimedOut;
      } else if (ready < 0 || !platform::ReadAuthorityFrame(fd, INT_MAX, &body)) {
        // poll also reports ready when the peer hangs up, so a closed connection shows up here as
        // a failed read.
        CoreLog(kTag, quenta::LOG_ERROR, "", "sendMessageToHelperTool ERROR %s:%d",
                "the helper tool closed the connection without a reply", 1);
        result = kTransportError;
      } else {
        // Taken over before parsing, so the caller gets the raw text even when it is not valid
        // XML.
        reply = body;
        CoreLog(kTag, quenta::LOG_TRACE, "", "sendMessageToHelperTool: Response %s!!",
                reply.c_str());
        XMLParser parsed;
        std::string outcome;
        if (!parsed.initWithXMLString(reply)) {
          CoreLog(kTag, quenta::LOG_ERROR, "",
                  "sendMessageToHelperTool initWithXMLString failed for string %s", reply.c_str());
          result = kRequestFailed;
        } else if (parsed.stringValueForXQuery("/output/result", outcome) &&
                   outcome == "Success") {
          CoreLog(kTag, quenta::LOG_TRACE, "", "%s", "sendMessageToHelperTool: Success!!");
          result = kRequestSucceeded;
        }
      }
    }
    // The helper serves one request per connection.
    closeConnection();
  }
  replyXml = reply;
  CoreLog(kTag, quenta::LOG_INFO, "", "Method Exit: sendMessageToHelperTool retCode = %d", result);
  return result;
}

bool SocketHelperToolCommunicator::blessHelper(platform::Authorizer& authorization,
                                               int32_t* status) {
  CoreLog(kTag, quenta::LOG_INFO, "", "%s", "Inside blessHelper");
  // Set before the first return, so that status has a value even when no attempt is made.
  if (status != nullptr) *status = platform::kAuthorizationInternal;
  if (!isXPCSupported()) return false;
  std::string tool =
      options_.helperToolPath.empty() ? BundledHelperToolPath() : options_.helperToolPath;
  // Run by this very process as root: the bundle may lie where a user can write, so what runs
  // is a copy of root's own, checked as the publisher's.
  std::string copy;
  if (!tool.empty() && authorization.RunsAsThisProcess()) {
    std::string reason;
    copy = TrustedLocation::CopyVerified(tool, &reason);
    if (copy.empty()) {
      CoreLog(kTag, quenta::LOG_ERROR, "", "Inside blessHelper | The helper tool %s is not trusted: %s",
              tool.c_str(), reason.c_str());
      return false;
    }
    tool = copy;
  }
  const std::vector<std::string> arguments = {"--install",
                                              "--grant-pid=" + std::to_string(getpid())};
  int32_t lastStatus = platform::kAuthorizationInternal;
  int32_t lastExit = -1;
  bool blessed = false;
  // An empty tool path skips the loop and leaves the internal status and exit status -1 for the
  // log. Otherwise the tool is run up to kBlessTries times, until it succeeds or fails in a way
  // that repeating cannot change.
  for (int attempt = 0; attempt < kBlessTries && !tool.empty() && !blessed; ++attempt) {
    int32_t exitStatus = -1;
    lastStatus = authorization.ExecuteWithPrivileges(tool, arguments, true, &exitStatus);
    lastExit = exitStatus;
    if (status != nullptr) *status = lastStatus;
    // Both must hold: the authorizer's status covers running the tool with privileges, the exit
    // status covers the tool's own work. A successful status with a nonzero exit is thus a
    // failure, retried unless the exit is kHelperRefusedExit.
    blessed = lastStatus == platform::kAuthorizationSuccess && exitStatus == 0;
    // Nobody is asked again after saying no, and a helper refused for trust stays refused.
    if (blessed || lastStatus == platform::kAuthorizationCanceled ||
        lastStatus == platform::kAuthorizationDenied ||
        (lastStatus == platform::kAuthorizationSuccess && exitStatus == kHelperRefusedExit))
      break;
    options_.sleep(kBlessPauseMs);
  }
  // The loop is left by break or by its condition, not by return, so the copy is removed after
  // success and failure alike.
  if (!copy.empty()) TrustedLocation::RemoveCopy(copy);
  if (blessed) {
    CoreLog(kTag, quenta::LOG_INFO, "", "%s",
            "Inside blessHelper | SMJobBlessHelper blessed successfully");
    return true;
  }
  CoreLog(kTag, quenta::LOG_ERROR, "", "%s", "Inside blessHelper | Error in blessing SMJobBlessHelper");
  CoreLog(kTag, quenta::LOG_ERROR, "", "Inside blessHelper | Error: status %d, exit status %d",
          lastStatus, lastExit);
  const std::string said = authorization.LastOutput();
  if (!said.empty())
    CoreLog(kTag, quenta::LOG_ERROR, "", "Inside blessHelper | The helper tool said: %s",
            said.c_str());
  return false;
}

bool SocketHelperToolCommunicator::isXPCSupported() {
  CoreLog(kTag, quenta::LOG_INFO, "", "%s", "Inside isXPCSupported");
  quenta::OSVersionInfo version;
  // 10.7 is not supported, while 10.8 and 11.0 are. A version that cannot be read counts as not
  // supported.
  const bool supported = quenta::GetCurrentOSVersion(version) &&
                         (version.major > 10 || (version.major == 10 && version.minor > 7));
  if (supported)
    CoreLog(kTag, quenta::LOG_TRACE, "", "%s", "Inside isXPCSupported. XPC is supported on current OS.");
  else
    CoreLog(kTag, quenta::LOG_INFO, "", "%s",
            "Inside isXPCSupported. XPC is not supported on current OS.");
  return supported;
}

int32_t SocketHelperToolCommunicator::getAuthorizationRef(
    std::unique_ptr<platform::Authorizer>& authorization) {
  CoreLog(kTag, quenta::LOG_INFO, "", "%s", "Inside getAuthorizationRef");
  authorization = platform::MakeAuthorizer();
  // authorization is replaced even when the right is refused, so the caller must go by the
  // returned status and not by the pointer.
  const int32_t status = authorization
                             ? authorization->CopyRights(platform::kAdministratorRight)
                             : platform::kAuthorizationInternal;
  CoreLog(kTag, quenta::LOG_INFO, "", "Inside getAuthorizationRef. Return Status: %ld",
          static_cast<long>(status));
  return status;
}

int32_t SocketHelperToolCommunicator::reBlessHelperToolUsingBTX() {
  CoreLog(kTag, quenta::LOG_INFO, "", "%s", "Inside reBlessHelperToolUsingBTX");
  if (!isXPCSupported()) return kServiceUnavailable;
  std::string path;
  struct stat info;
  // The components are appended to path in place, so their order matters; lstat then only confirms
  // that something exists at the result.
  if (!FileUtils::GetFolderPath(FolderKind::VelmoraUtilities, path) ||
      !FileUtils::AppendPathComponent(path, "Utils") ||
      !FileUtils::AppendPathComponent(path, "Velmora Installer.app") ||
      !FileUtils::AppendPathComponent(path, "/Contents/MacOS/Install") ||
      lstat(path.c_str(), &info) != 0) {
    CoreLog(kTag, quenta::LOG_ERROR, "", "%s",
            "Inside reBlessHelperToolUsingBTX. No installed installer to bless the helper tool");
    return kServiceUnavailable;
  }
  CoreLog(kTag, quenta::LOG_TRACE, "",
          "Inside reBlessHelperToolUsingBTX. Launching executable from path: %s", path.c_str());
  std::string reply;
  // waitForFinish is false: the helper is asked not to wait for the installer to end, so a good
  // result here does not tell whether the blessing itself worked.
  const int32_t result =
      launchProcessViaHelperTool(path, {"--mode=blessHelper"}, false, reply, {}, {});
  CoreLog(kTag, quenta::LOG_TRACE, "", "Inside reBlessHelperToolUsingBTX. Response XML: %s",
          reply.c_str());
  return result;
}
