/*
 * Starts the installer's elevated child and gives it, on its command line, the name of a channel
 * whose folder was prepared beforehand. A launch gets an authorization, makes the arguments,
 * installs the helper tool and asks it to start the child. If the install or the request fails
 * without a refusal by the user, the same authorization runs the child directly under a fresh
 * channel name. The gateway holds the current channel name throughout, so a launch that fails for
 * good removes that folder and clears the name.
 */
#include "MessageGatewayMac.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "ApplicationContext.h"
#include "ChildCommandLine.h"
#include "CommBridge.h"
#include "CoreLog.h"
#include "FolderKinds.h"
#include "PathUtils.h"
#include "StringUtils.h"
#include "UIBridge.h"
#include "XMLParser.h"
#include "platform/Users.h"

namespace {

constexpr const char* kTag = "MessageGatewayMac";
constexpr const char* kChannelRoot = "/tmp";

constexpr uint32_t kEsdMode = 1;
constexpr const char* kEngineFolder = "resources";
constexpr const char* kEngineFile = "ZorvoBRENK.dylib";

// With a null buffer realpath allocates the result, so it is freed here once copied. An empty
// string means the link could not be resolved; launchElevatedChild tests for that before it
// prompts.
std::string OwnExecutable() {
  char* resolved = realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr) return "";
  std::string path(resolved);
  free(resolved);
  return path;
}

void LogAuthorizationFailure(int32_t status) {
  if (status == platform::kAuthorizationCanceled)
    CoreLog(kTag, 50, "", "%s", "Authorization cancelled by user");
  else
    CoreLog(kTag, 50, "", "Unable to create authorization (%d)", status);
}

// Removes the private folder of a channel this process prepared, with the two FIFOs a peer may
// have made in it. Only a folder of this user, not a link, is touched; anything else in it keeps
// the folder (and the name) in place.
void RemoveChannelFolder(const std::string& name) {
  // For the name "A/B" the folder is "A" and the FIFOs are "B_IN" and "B_OUT". A name with no
  // slash, or with one in front, would give no folder of its own under /tmp, so nothing is
  // removed.
  const size_t slash = name.find('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder = name.substr(0, slash);
  const std::string leaf = name.substr(slash + 1);
  const int tmp = open(kChannelRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp < 0) return;
  // The descriptor pins one folder: the owner check and the FIFO removals below act on it even if
  // the name under /tmp comes to mean something else.
  const int fd = openat(tmp, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0 && info.st_uid == platform::ThreadFileUserId()) {
    for (const char* suffix : {"_IN", "_OUT"}) {
      const std::string fifo = leaf + suffix;
      struct stat entry;
      if (fstatat(fd, fifo.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(entry.st_mode) &&
          entry.st_uid == info.st_uid)
        unlinkat(fd, fifo.c_str(), 0);
    }
    struct stat entry;
    // A folder can only be removed by name, not by descriptor. Device and inode must therefore
    // match the folder opened above; if the name now leads elsewhere, it is left alone without a
    // log line.
    if (fstatat(tmp, folder.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        entry.st_dev == info.st_dev && entry.st_ino == info.st_ino &&
        unlinkat(tmp, folder.c_str(), AT_REMOVEDIR) != 0)
      CoreLog(kTag, 40, "", "%s", "The folder of an unused channel could not be removed.");
  }
  if (fd >= 0) close(fd);
  close(tmp);
}

}  // namespace

MessageGatewayMac::MessageGatewayMac(ApplicationContext& context,
                                     HelperToolCommunicator& communicator, std::string executable)
    : context_(context),
      communicator_(communicator),
      executable_(executable.empty() ? OwnExecutable() : std::move(executable)) {}

bool MessageGatewayMac::buildChildArguments(MessageGateway& gateway,
                                            std::vector<std::string>& arguments) {
  // Cleared before the first check, so every failing return leaves the list empty.
  arguments.clear();
  std::string test;
  const bool hasTest = context_.commandLineArgs.GetArgumentValue("test", test);
  // The child and the helper tool refuse any other command line: better not to start it.
  if (!childline::IsLocaleValue(context_.locale) || (hasTest && !childline::IsTestValue(test))) {
    CoreLog(kTag, 50, "", "%s", "The locale or the test option cannot be passed to the child.");
    return false;
  }
  std::string folder;
  std::string leaf;
  if (!StringUtils::CreateGUIDString(folder) || !StringUtils::CreateGUIDString(leaf)) {
    CoreLog(kTag, 50, "", "%s", "No channel name could be made for the child.");
    return false;
  }
  const std::string name = folder + "/" + leaf;
  // The folder is ours before anyone learns the name.
  const int32_t prepared = quenta::CommBridge::prepareChannelFolder(name);
  if (prepared != 0) {
    CoreLog(kTag, 50, "", "The child's channel folder could not be prepared (%d).", prepared);
    return false;
  }
  // Stored only after the folder exists, so each failure above leaves the gateway's previous name
  // as it was.
  gateway.setPipeName(name);
  // The null pointer tells an absent test option from one that was given.
  arguments = childline::BuildChildArguments(name, context_.locale, hasTest ? &test : nullptr);
  return true;
}

// A success status without an object is turned into an internal error, so callers need to test
// only for null.
std::unique_ptr<platform::Authorizer> MessageGatewayMac::obtainAuthorization() {
  std::unique_ptr<platform::Authorizer> authorization;
  int32_t status = communicator_.getAuthorizationRef(authorization);
  if (status == platform::kAuthorizationSuccess && !authorization)
    status = platform::kAuthorizationInternal;
  if (status != platform::kAuthorizationSuccess) {
    LogAuthorizationFailure(status);
    return nullptr;
  }
  return authorization;
}

// The authorization comes before the channel, so a refused prompt leaves no folder to clean up.
// Once buildChildArguments has succeeded, each failing path must go through abandonChannel.
bool MessageGatewayMac::launchElevatedChild(MessageGateway& gateway) {
  // The prompt must come up over the installer's window.
  if (context_.uiBridge) context_.uiBridge->bringApplicationToFront();

  // No prompt for a child that could not be started.
  if (executable_.empty()) {
    CoreLog(kTag, 50, "", "%s", "The installer's own executable could not be found.");
    return false;
  }
  std::unique_ptr<platform::Authorizer> authorization = obtainAuthorization();
  if (!authorization) return false;

  std::vector<std::string> arguments;
  if (!buildChildArguments(gateway, arguments)) return false;

  // Starts as success, so a failure that reports no status is not taken for a refusal and still
  // reaches the fallback.
  int32_t blessStatus = platform::kAuthorizationSuccess;
  if (!communicator_.blessHelper(*authorization, &blessStatus)) {
    CoreLog(kTag, 50, "", "%s", "Failed to bless helper tool.");
    // A prompt the user refused is an answer: asking again through the fallback is not.
    if (blessStatus == platform::kAuthorizationCanceled ||
        blessStatus == platform::kAuthorizationDenied) {
      LogAuthorizationFailure(blessStatus);
      abandonChannel(gateway);
      return false;
    }
  } else if (launchViaHelperTool(arguments)) {
    return true;
  }

  // Reached when the install failed for a reason other than a refusal, or when the helper tool did
  // not confirm the start. A failed fallback leaves either its new name or an empty one in the
  // gateway, and abandonChannel copes with both.
  if (elevateAndLaunchProcessFallback(gateway, *authorization)) return true;
  abandonChannel(gateway);
  return false;
}

// Confirmation takes both a success result and a reply that parses and has a retCode node.
// kDefaultReply has no such node, so it counts as a failure here and sends the launch to the
// fallback.
bool MessageGatewayMac::launchViaHelperTool(const std::vector<std::string>& arguments) {
  std::vector<HelperDependency> files;
  if (context_.installMode == kEsdMode) {
    // The child's engine library comes from the disk image the installer runs from.
    std::string source;
    if (!FileUtils::GetFolderPath(FolderKind::ProgramParentDir, source) ||
        !FileUtils::AppendPathComponent(source, kEngineFolder) ||
        !FileUtils::AppendPathComponent(source, kEngineFile)) {
      CoreLog(kTag, 50, "", "%s", "ESD mode: the BRENK path could not be built.");
      return false;
    }
    CoreLog(kTag, 30, "", "ESD mode: passing BRENK path to copy to resources %s", source.c_str());
    // The source is a full file path, while the destination is just the folder name "resources".
    files.emplace_back(source, kEngineFolder);
  }

  std::string reply;
  // The false means no waiting for the end of the program: the child has to run alongside this
  // process to use the channel.
  const int32_t result =
      communicator_.launchProcessViaHelperTool(executable_, arguments, false, reply, files, {});
  if (result != HelperToolCommunicator::kRequestSucceeded) {
    CoreLog(kTag, 50, "", "Failure returned by launchElevatedProcessViaHelperTool. Status: %d",
            result);
    return false;
  }
  XMLParser parser;
  std::string retCode;
  if (!parser.initWithXMLString(reply) || !parser.nodeExistsXQuery("/output/retCode") ||
      !parser.stringValueForXQuery("/output/retCode", retCode)) {
    CoreLog(kTag, 50, "", "%s", "Invalid XML returned from VLHelperTool.");
    return false;
  }
  CoreLog(kTag, 30, "", "Launch process was successful with retCode %s", retCode.c_str());
  return true;
}

bool MessageGatewayMac::elevateAndLaunchProcessFallback(MessageGateway& gateway,
                                                        platform::Authorizer& authorization) {
  // Read first, because buildChildArguments overwrites the gateway's name when it succeeds.
  const std::string replaced = gateway.pipeName();
  std::vector<std::string> arguments;
  const bool built = buildChildArguments(gateway, arguments);
  // Whatever the helper tool may have started under the first name finds no channel.
  if (!replaced.empty() && (!built || gateway.pipeName() != replaced))
    RemoveChannelFolder(replaced);
  // The gateway still holds the old name here, and its folder has just been removed, so the name
  // is cleared too.
  if (!built) {
    gateway.setPipeName("");
    return false;
  }
  CoreLog(kTag, 30, "", "%s", "In elevateAndLaunchProcessFallback now");
  const int32_t status =
      authorization.ExecuteWithPrivileges(executable_, arguments, false, nullptr);
  // The new name and its folder stay in place on this path; launchElevatedChild removes them
  // through abandonChannel, and another caller would have to clean up as well.
  if (status != platform::kAuthorizationSuccess) {
    CoreLog(kTag, 50, "", "AuthorizationExecuteWithPrivileges failed with status: %d", status);
    return false;
  }
  CoreLog(kTag, 30, "", "%s", "AuthorizationExecuteWithPrivileges succeeded.");
  return true;
}

void MessageGatewayMac::abandonChannel(MessageGateway& gateway) {
  const std::string name = gateway.pipeName();
  if (name.empty()) return;
  RemoveChannelFolder(name);
  gateway.setPipeName("");
}

// Needs no gateway or channel, since no child is started. A refused prompt is logged as such in
// addition to the general failure line.
bool MessageGatewayMac::blessHelperTool() {
  std::unique_ptr<platform::Authorizer> authorization = obtainAuthorization();
  if (!authorization) return false;
  int32_t status = platform::kAuthorizationSuccess;
  if (communicator_.blessHelper(*authorization, &status)) return true;
  CoreLog(kTag, 50, "", "%s", "Failed to bless helper tool.");
  if (status == platform::kAuthorizationCanceled || status == platform::kAuthorizationDenied)
    LogAuthorizationFailure(status);
  return false;
}
