/*
 * Starts the Install Helper, proves both sides to each other over a private channel and then tells
 * the helper which pipe to use next. launchInstallHelper locates the program, makes a channel
 * name, spawns the process with that name and runs the handshake: SYNC comes in, AUTH goes out,
 * AUTH_RESP comes in. A successful handshake leaves bridge_ open because sendReinit needs it; a
 * failed one closes it. launchedPid_ is set only while a launch is under way and lets the connect
 * give up early when the helper dies. Messages are small XML documents with a msgId.
 */
#include "PipeInstallHelperInterface.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "CoreLog.h"
#include "FolderKinds.h"
#include "MD5Validator.h"
#include "PathUtils.h"
#include "SHA256Validator.h"
#include "StringUtils.h"
#include "TrustedLocation.h"
#include "XMLParser.h"
#include "platform/Process.h"
#include "platform/Settings.h"

namespace {

constexpr const char* kTag = "InstallHelperInterface";
constexpr const char* kFolderName = "ElevationManager";
constexpr const char* kHelperName = "Zorvo Installer";
// readPacket counts its attempts in steps of 10 ms, so changing this value alone would stretch or
// shrink its timeouts.
constexpr int kPollMs = 10;

std::string Join(std::string path, const std::string& component) {
  FileUtils::AppendPathComponent(path, component);
  return path;
}

// A document <msg> with the children in order; empty when it cannot be made.
std::string BuildMessage(const std::vector<std::pair<std::string, std::string>>& children) {
  XMLParser parser;
  XMLNode root = nullptr;
  if (!parser.initWithXMLString("<msg/>") || !parser.getRootNode(root) || root == nullptr)
    return std::string();
  // One child that cannot be added discards the whole message, so a partial document is never
  // sent.
  for (const auto& child : children)
    if (!parser.createNodeWithNameAndValue(child.first, child.second, root)) return std::string();
  std::string xml;
  if (!parser.getXMLString(xml)) return std::string();
  return xml;
}

}  // namespace

PipeInstallHelperInterface::PipeInstallHelperInterface(uint32_t connectTimeoutMs,
                                                       uint32_t syncTimeoutMs,
                                                       uint32_t authRespTimeoutMs,
                                                       std::function<time_t()> clock)
    : connectTimeoutMs_(connectTimeoutMs),
      syncTimeoutMs_(syncTimeoutMs),
      authRespTimeoutMs_(authRespTimeoutMs),
      clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return time(nullptr); };
}

// Covers a caller that ran performHandshake itself and left the channel open.
PipeInstallHelperInterface::~PipeInstallHelperInterface() {
  if (bridge_.isOpen()) bridge_.closeBridge();
}

bool PipeInstallHelperInterface::makePipeName(std::string& name) {
  std::string folder, leaf;
  // The first GUID becomes the folder and the second the channel inside it. The caller's name is
  // written only after the folder exists, so a failure leaves it untouched.
  if (!StringUtils::CreateGUIDString(folder) || !StringUtils::CreateGUIDString(leaf)) return false;
  const std::string made = folder + "/" + leaf;
  // The folder is ours before any other process learns the name.
  if (quenta::CommBridge::prepareChannelFolder(made) != 0) return false;
  name = made;
  return true;
}

// A folder that cannot be determined only drops its own candidate, so the list may hold two, one
// or no paths.
std::vector<std::string> PipeInstallHelperInterface::installHelperCandidates() {
  std::vector<std::string> candidates;
  std::string above;
  if (FileUtils::GetFolderPath(FolderKind::ProgramParentDir, above) &&
      FileUtils::ParentDirectory(above))
    candidates.push_back(Join(Join(above, kFolderName), kHelperName));
  std::string common;
  if (FileUtils::GetFolderPath(FolderKind::ZorvoDesktopCommon, common))
    candidates.push_back(Join(Join(common, kFolderName), kHelperName));
  return candidates;
}

bool PipeInstallHelperInterface::locateInstallHelper(std::string& path) {
  const std::vector<std::string> candidates = installHelperCandidates();
  for (const std::string& candidate : candidates) {
    // Root starts it: a copy that others could change or that is not the maker's counts as none.
    if (TrustedLocation::CheckAndLog(candidate, "Install Helper", kTag)) {
      path = candidate;
      return true;
    }
  }
  const std::string last = candidates.empty() ? std::string() : candidates.back();
  CoreLog(kTag, 40, "", "Install Helper does not exists at path '%s'", last.c_str());
  return false;
}

// pipeName is the pipe the helper moves on to afterwards. The handshake runs on a separate channel
// whose name is made here, so an empty pipeName is noticed only at the end, when sendReinit
// refuses it.
bool PipeInstallHelperInterface::launchInstallHelper(const std::string& pipeName) {
  std::string path;
  if (!locateInstallHelper(path)) return false;
  CoreLog(kTag, 30, "", "Install Helper Path is %s", path.c_str());

  std::string name;
  if (!makePipeName(name)) {
    CoreLog(kTag, 40, "", "%s", "Failed to execute the Install Helper process!");
    return false;
  }
  platform::SpawnRequest request;
  request.path = path;
  platform::SpawnResult started;
  const bool withSettings = platform::AddToolSettings(&request);
  request.arguments.push_back("--pipename=" + name);
  if (!withSettings || !platform::Spawn(request, false, &started)) {
    // No channel was opened yet, so only the prepared folder has to go. For the name "A/B" this
    // removes "/tmp/A"; rmdir takes it only while it is empty.
    rmdir(("/tmp/" + name.substr(0, name.find('/'))).c_str());
    CoreLog(kTag, 40, "", "%s", "Failed to execute the Install Helper process!");
    return false;
  }
  // Must be set before the handshake: openChannel watches the process only when it finds a pid
  // here.
  launchedPid_ = started.pid;
  const bool greeted = performHandshake(name);
  // Whatever happens next, the Install Helper is reaped once it ends.
  if (launchedPid_ > 0) platform::DetachChild(launchedPid_);
  // Cleared so that a later handshake on this object does not watch a process it did not start.
  launchedPid_ = -1;
  if (!greeted) {
    CoreLog(kTag, 40, "", "%s", "Handshake with ZAMHelper failed");
    return false;
  }
  const bool handedOver = sendReinit(pipeName);
  // The first channel has done its work whether or not the message went out, so it is closed
  // before the result is looked at.
  bridge_.closeBridge();
  if (!handedOver) {
    CoreLog(kTag, 40, "", "%s", "Could not hand the Install Helper over to the next pipe");
    return false;
  }
  return true;
}

bool PipeInstallHelperInterface::openChannel(const std::string& pipeName) {
  // Without a process to watch, the connect simply blocks this thread for up to connectTimeoutMs_.
  if (launchedPid_ <= 0)
    return bridge_.initCommBridge(1, pipeName, true, connectTimeoutMs_, nullptr, nullptr) == 0;

  // The connect waits on its own thread; an Install Helper that ended releases it at once by
  // a reader of our write end, so the wait does not run its full time.
  std::atomic<bool> done{false};
  // Not atomic: the connect thread writes it and this thread reads it only after the join.
  int32_t result = -1;
  std::thread connect([&] {
    result = bridge_.initCommBridge(1, pipeName, true, connectTimeoutMs_, nullptr, nullptr);
    done = true;
  });
  bool helperEnded = false;
  int release = -1;
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    if (!helperEnded) {
      platform::SpawnResult ended;
      // A wait of 0 ms only asks whether the process still runs. While it does, the pipe below
      // must stay untouched, or this side would act as its own reader. Any outcome other than a
      // time-out counts as ended.
      if (platform::WaitForChildFor(launchedPid_, 0, &ended) == platform::WaitOutcome::TimedOut)
        continue;
      helperEnded = true;
      // The process has been waited for, so its pid may be reused by the system; this keeps
      // launchInstallHelper from detaching a stranger.
      launchedPid_ = -1;
    }
    // The pipe may not be made yet when the Install Helper ended very early.
    if (release < 0)
      release = open(("/tmp/" + pipeName + "_OUT").c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  }
  connect.join();
  if (release >= 0) close(release);
  // The connect may have succeeded only because of the reader opened above. With no helper behind
  // it, such a channel is closed and counts as a failure.
  if (helperEnded) {
    if (result == 0) bridge_.closeBridge();
    return false;
  }
  return result == 0;
}

bool PipeInstallHelperInterface::performHandshake(const std::string& pipeName) {
  if (!openChannel(pipeName)) {
    CoreLog(kTag, 40, "", "%s", "Problem initializing Communication Channel.");
    return false;
  }
  auto fail = [this](const char* text) {
    CoreLog(kTag, 40, "", "%s", text);
    bridge_.closeBridge();
    return false;
  };
  // With the default times the SYNC may take an hour and the AUTH_RESP ten minutes. The order is
  // fixed: the token goes out only after a valid SYNC has arrived.
  std::string payload;
  if (!readPacket(payload, syncTimeoutMs_)) return fail("Did not receive SYNC pkt.");
  if (!validateSyncPacket(payload)) return fail("Validation of SYNC pkt failed!");
  if (!sendAuthPacket()) return fail("Could not send AUTH pkt.");
  if (!readPacket(payload, authRespTimeoutMs_)) return fail("Did not receive AUTH_RESP pkt");
  if (!validateAuthRespPacket(payload)) return fail("Validation of AUTH_RESP pkt failed");
  return true;
}

bool PipeInstallHelperInterface::sendReinit(const std::string& pipeName) {
  if (pipeName.empty()) return false;
  const std::string xml = BuildMessage({{"msgId", "REINIT"}, {"pipeName", pipeName}});
  return !xml.empty() && sendMessage(xml) == 0;
}

int32_t PipeInstallHelperInterface::sendMessage(const std::string& xml) {
  quenta::CBPacket packet;
  packet.packetId = kPacketType;
  packet.reserved = quenta::CB_Reserved;
  packet.data = xml;
  // The length includes the terminating null, so "<msg/>" with 6 characters is sent as 7.
  packet.dataLength = static_cast<int32_t>(xml.size() + 1);
  return writeToChannel(packet);
}

bool PipeInstallHelperInterface::readPacket(std::string& payload, uint32_t timeoutMs) {
  // A timeout of 600000 ms gives 60000 attempts, and one below 10 ms gives none, so the call fails
  // at once. Time spent inside the reads comes on top.
  const uint32_t attempts = timeoutMs / 10;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    quenta::CBPacket packet;
    const int32_t result = readFromChannel(packet);
    if (result == 0 && packet.packetId == quenta::CB_PktID_Error) {
      // The channel broke: nothing more can come.
      CoreLog(kTag, 40, "", "ReadPacket returned error : %d", quenta::CB_PktID_Error);
      break;
    }
    if (result == 0) {
      payload = packet.data;
      return true;
    }
    // A positive result means no packet yet and falls through to the pause and the next attempt.
    if (result < 0) {
      CoreLog(kTag, 40, "", "ReadPacket returned error : %d", result);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  CoreLog(kTag, 40, "", "%s", "time out in reading from pipe");
  return false;
}

bool PipeInstallHelperInterface::validateSyncPacket(const std::string& payload) {
  XMLParser parser;
  std::string id;
  return parser.initWithXMLString(payload) && parser.stringValueForXQuery("/msg/msgId", id) &&
         id == "SYNC";
}

bool PipeInstallHelperInterface::sendAuthPacket() {
  std::string token, token2;
  computeAuthTokens(token, token2);
  const std::string xml = buildAuthMessage(token, token2, getpid());
  // Nothing sent is no AUTH: the Install Helper would never answer.
  if (xml.empty()) return false;
  const int32_t result = sendMessage(xml);
  if (result != 0) {
    CoreLog(kTag, 50, "", "VLM: error sending AUTH CBPacket : %d", result);
    return false;
  }
  return true;
}

// Both tokens are digests of the same text: first word, time, second word. A missing word counts
// as empty. If one digest fails its token is left empty and the other is still computed.
void PipeInstallHelperInterface::computeAuthTokens(std::string& token, std::string& token2) {
  const std::vector<std::string>& words = platform::GetSettings().installHelperTokenWords;
  std::string time;
  getTimeString(time);
  const std::string input =
      (words.size() > 0 ? words[0] : std::string()) + time + (words.size() > 1 ? words[1] : std::string());
  token.clear();
  token2.clear();
  dle::MD5Validator md5;
  if (!md5.digestHex(input.data(), static_cast<uint32_t>(input.size()), token)) {
    token.clear();
    CoreLog(kTag, 40, "", "%s", "getSignatureStringOfData failed! for Type 1 ");
  }
  dle::SHA256Validator sha256;
  if (!sha256.digestHex(input.data(), static_cast<uint32_t>(input.size()), token2)) {
    token2.clear();
    CoreLog(kTag, 40, "", "%s", "getSignatureStringOfData failed! for Type 2 ");
  }
}

std::string PipeInstallHelperInterface::buildAuthMessage(const std::string& token,
                                                         const std::string& token2, pid_t pid) {
  std::vector<std::pair<std::string, std::string>> children = {
      {"msgId", "AUTH"}, {"token", token}, {"pid", std::to_string(pid)}};
  // An empty token2 leaves its element out, whereas token is written even when empty.
  if (!token2.empty()) children.emplace_back("token2", token2);
  return BuildMessage(children);
}

// Gives UTC to the minute, so the time zone of the machine does not matter and calls within one
// minute agree. A clock value of 0 gives "01011970:00:00", which is 14 characters; a year that
// does not fit four digits breaks that length and yields an empty text.
void PipeInstallHelperInterface::getTimeString(std::string& text) {
  const time_t now = clock_();
  struct tm utc;
  char buffer[32];
  if (gmtime_r(&now, &utc) == nullptr ||
      strftime(buffer, sizeof buffer, "%d%m%Y:%H:%M", &utc) != 14) {
    text.clear();
    return;
  }
  text = buffer;
}

bool PipeInstallHelperInterface::validateAuthRespPacket(const std::string& payload) {
  XMLParser parser;
  std::string id, elevated, genuine;
  // Both status elements must be present, so an incomplete answer is rejected before their values
  // are compared. The comparison is exact: "True" or "1" fails.
  if (!parser.initWithXMLString(payload) || !parser.stringValueForXQuery("/msg/msgId", id) ||
      id != "AUTH_RESP" || !parser.nodeExistsXQuery("/msg/eStatus") ||
      !parser.nodeExistsXQuery("/msg/signStatus"))
    return false;
  parser.stringValueForXQuery("/msg/eStatus", elevated);
  parser.stringValueForXQuery("/msg/signStatus", genuine);
  // Only an explicit yes counts: a helper that runs without root or without its signature
  // must not be trusted with the next pipes.
  if (elevated != "true") {
    CoreLog(kTag, 40, "", "%s", "Install Helper is not elevated");
    return false;
  }
  if (genuine != "true") {
    CoreLog(kTag, 40, "", "%s", "Install Helper is not genuine");
    return false;
  }
  return true;
}

// readPacket relies on the sign: 0 for a packet, below 0 for a failure, above 0 for nothing yet.
// An override has to keep to that.
int32_t PipeInstallHelperInterface::readFromChannel(quenta::CBPacket& packet) {
  return bridge_.readPacket(packet);
}

int32_t PipeInstallHelperInterface::writeToChannel(const quenta::CBPacket& packet) {
  return bridge_.writePacket(packet);
}
