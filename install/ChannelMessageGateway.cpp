/*
 * Connects the user's process and its elevated child through a pair of named pipes and turns the
 * packets that arrive into changes of the shared ApplicationContext or calls on its mediator,
 * workflow manager and HRV handler. InitMessageGateway decides from the admin and child flags
 * whether a channel is needed, then starts one listener thread, which opens the bridge, reads
 * packets in rounds and closes the bridge at the end. Each packet passes handlePacket, which
 * checks its type against the role before a receiver checks the content and stores it. Senders
 * build small XML texts or plain strings and go through sendPacket, which waits for the bridge to
 * open. The destructor runs shutDown, which sets the stop flags, frees a listener still waiting to
 * connect and waits for the thread.
 */
#include "ChannelMessageGateway.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "ApplicationContext.h"
#include "ChildCommandLine.h"
#include "CoreLog.h"
#include "IngestWrapper.h"
#include "QTRWrapper.h"
#include "ServiceUrl.h"
#include "WorkflowManager.h"
#include "XMLParser.h"
#include "platform/Settings.h"
#include "platform/Users.h"

namespace {

constexpr char kTag[] = "MessageGateway";
// Counted in bytes, not characters, so UTF-8 text outside ASCII reaches the limit sooner. A text
// of exactly 256 bytes still passes.
constexpr size_t kMaxText = 256;
constexpr size_t kMaxHrvCodeDigits = 6;

// What each side may send; the other side takes exactly these.
const std::set<int32_t> kUserProcessSends = {1, 2, 6, 7, 8, 9};
// Types 6, 8 and 9 stand in both sets and so may travel either way. Each set is used twice: as the
// limit on what the bridge writes in one role and as the list takesPacket accepts in the other, so
// changing a set changes both processes.
const std::set<int32_t> kChildSends = {3, 6, 8, 9, 16, 17};

// The page messages the child acts on, which the user's process forwards.
const std::set<std::string> kMessagesForChild = {
    "retryClicked", "cancelButtonClicked", "quitConfirmationYesClicked",
    "quitConfirmationNoClicked", "proxyAlertLoginButtonClicked"};

// The page messages the page understands, which the child sends it.
const std::set<std::string> kMessagesForPage = {"initialize",
                                                "reinitialize",
                                                "initMessagingClient",
                                                "loadOnboarding",
                                                "loadSurvey",
                                                "showErrorAlert",
                                                "showGDPRScreen",
                                                "showHRVComplete",
                                                "showHRVProgress",
                                                "showHRVQuitConfirm",
                                                "showInstallComplete",
                                                "showInstallCompleteToast",
                                                "showLaunchingScreen",
                                                "showMainScreen",
                                                "showOnboardingSpinner",
                                                "showProgressScreen",
                                                "showProxyAlert",
                                                "showQuitConfirmation",
                                                "showQuittingScreen",
                                                "showReconnectScreen",
                                                "showResumeScreen",
                                                "showSameInstallerAlreadyRunningExperience",
                                                "showSpinnerScreen",
                                                "showTAVIScreen",
                                                "showWebSSOPollingScreen",
                                                "showWelcomeScreen",
                                                "updateAsyncProgress",
                                                "updateInstallWeightage",
                                                "updateProductExtractProgress",
                                                "updateProductProgress",
                                                "updateProgress",
                                                "updateUserProfile",
                                                "updateVCRedistInitProgress",
                                                "updateZVLInstallWeightage",
                                                "updateZVLProgress",
                                                "updateZdsInitProgress",
                                                "vcRedistInstallationStart"};

// Without a QTRWrapper instance the event is dropped without a log line; the caller goes on either
// way.
void SendServiceEvent(const char* name) {
  if (QTRWrapper* qtr = QTRWrapper::getInstance()) qtr->sendServiceEvent(name);
}

void SendIngestEvent(const char* name, const char* type, const char* subtype, const char* value) {
  if (IngestWrapper* ingest = IngestWrapper::getInstance())
    ingest->sendEvent(name, "Elevation+SSO", type, subtype, value, {});
}

// Reports one failure to both services under the same event name; the subcategory and description
// tell the causes apart and go only to the ingest side.
void SendInitFailure(const char* subcategory, const char* description) {
  SendServiceEvent("btx-init-failure");
  if (IngestWrapper* ingest = IngestWrapper::getInstance())
    ingest->sendErrorEvent("btx-init-failure", subcategory, "binary", 1, "brenk", description, 0,
                           {});
}

bool IsPrintable(const std::string& text, size_t maxBytes) {
  if (text.size() > maxBytes) return false;
  // The bytes are read as unsigned so that UTF-8 beyond ASCII passes: the first byte of an
  // accented letter, 0xC3, is 195 here, while as a signed char it would be -61 and count as a
  // control character. An empty text passes.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The match is exact, so "True", "1" and an empty text are all refused.
bool IsFlag(const std::string& text) { return text == "true" || text == "false"; }

// Digits separated by single dots: "1", "2.10.3".
bool IsDottedVersion(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  // Tells whether the last character read was a digit, which is what a dot needs before it and
  // what the end of the text needs too.
  bool digitBefore = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if (c == '.' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  // A trailing dot leaves this false: "1." is refused here, while ".1" and "1..2" already fail in
  // the loop at the dot that has no digit before it.
  return digitBefore;
}

// Checks the characters, not the structure: "12|34" passes, and so do an empty text and a lone
// bar.
bool IsHrvCodeList(const std::string& text) {
  if (text.size() > kMaxText) return false;
  for (char c : text)
    if (!(c >= '0' && c <= '9') && c != '|') return false;
  return true;
}

// Takes one to six digits with leading zeros allowed, so "000123" passes and "1234567" does not.
// An empty text fails here; receiveStartHrv, which allows one, tests for it first.
bool IsDecimalCode(const std::string& text) {
  if (text.empty() || text.size() > kMaxHrvCodeDigits) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// 8-4-4-4-12 hex digits of either case: context GUIDs may come from the configuration.
bool IsGuidText(const std::string& text) {
  static const size_t kGroups[] = {8, 4, 4, 4, 12};
  // Position in the text, carried across the groups: the first group covers 0 to 7, the hyphen is
  // at 8, the next group starts at 9, and a full match ends at 36.
  size_t at = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    // The length is tested before each character is read, so a short text fails instead of being
    // read past its end. The cast keeps the argument of isxdigit in the range the C library
    // defines.
    for (size_t i = 0; i < kGroups[g]; ++i, ++at)
      if (at >= text.size() || !isxdigit(static_cast<unsigned char>(text[at]))) return false;
  }
  // Refuses anything that follows the last group, such as a 37th character.
  return at == text.size();
}

// Page message data: JSON or plain text, without control characters other than blanks.
bool IsMessageData(const std::string& text) {
  // Unlike IsPrintable this sets no length limit and lets tabs and line breaks through, because
  // page data may be formatted JSON.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
  return true;
}

// Goes through the input once, character by character, so the ampersand of an inserted entity is
// not escaped again: a<b&c becomes a&lt;b&amp;c.
std::string EscapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The value is escaped but the name is written as it stands, so the name must already be a valid
// XML name. An empty value still gives an element, which ReadElement reports as present and empty
// rather than missing.
void AddElement(std::string& xml, const char* name, const std::string& value) {
  xml += "<";
  xml += name;
  xml += ">" + EscapeXml(value) + "</";
  xml += name;
  xml += ">";
}

// One element's text; false when the element is missing.
bool ReadElement(XMLParser& parser, const std::string& query, std::string& value) {
  // Cleared first, so a missing element leaves an empty text and not whatever the caller had
  // there. Receivers that ignore the result rely on this.
  value.clear();
  if (!parser.nodeExistsXQuery(query)) return false;
  // An element without text reads as empty.
  parser.stringValueForXQuery(query, value);
  return true;
}

// Logs the packet type and the field's name but not its value, so refused content, a proxy
// password among it, stays out of the log.
void RefuseField(int32_t type, const char* field) {
  CoreLog(kTag, 40, "", "Refused packet %d: field %s is not acceptable", type, field);
}

}  // namespace

ChannelMessageGateway::ChannelMessageGateway(ApplicationContext& context,
                                             std::unique_ptr<ElevatedChildLauncher> launcher)
    : ChannelMessageGateway(context, std::move(launcher), Timeouts()) {}

ChannelMessageGateway::ChannelMessageGateway(ApplicationContext& context,
                                             std::unique_ptr<ElevatedChildLauncher> launcher,
                                             Timeouts timeouts)
    : context_(context), launcher_(std::move(launcher)), timeouts_(timeouts) {}

// The listener thread uses this object's members, and destroying a std::thread that is still
// joinable ends the program, so the thread has to be waited for before the members go.
ChannelMessageGateway::~ChannelMessageGateway() { shutDown(); }

bool ChannelMessageGateway::isChildRole() const { return context_.isChild; }

// Handles the four combinations of the two flags: neither launches a child and listens, both joins
// the channel named on the command line, admin alone needs no channel, and child alone is an
// error. True after a channel start means the listener thread runs, not that the other side has
// connected yet.
bool ChannelMessageGateway::InitMessageGateway(
    const std::map<std::string, std::string>& commandLine) {
  if (initialised_) {
    CoreLog(kTag, 40, "", "%s", "Already initialized MessageGateway.");
    return true;
  }
  // Nothing new starts once the gateway is shutting down: no prompt, no child, no listener.
  if (stopping_) {
    CoreLog(kTag, 40, "", "%s", "Shutting down: no channel is set up.");
    return false;
  }
  const bool admin = context_.isAdmin;
  const bool child = context_.isChild;
  if (!admin && !child) {
    // One elevation at a time: test and set in one step.
    bool expected = false;
    // The first caller changes the flag from false to true and goes on; another caller meanwhile
    // finds it true and gets false back. The failure paths below clear it again so that a later
    // call can retry.
    if (!launching_.compare_exchange_strong(expected, true)) {
      CoreLog(kTag, 40, "", "%s", "Already launching Child Process.");
      return false;
    }
  }

  if (!admin && child) {
    CoreLog(kTag, 50, "", "%s", "Not admin and child process. Error case.");
    SendInitFailure("Elevation+SSO", "not-admin-and-child");
    return false;
  }
  // An admin process does the work itself. This returns true but leaves initialised_ false, so a
  // later sendPacket answers kNotInitialised instead of waiting for a channel.
  if (admin && !child) {
    if (!context_.isUpdaterMode && launcher_) launcher_->blessHelperTool();
    SendServiceEvent("btx-security-prompt-skipped");
    SendIngestEvent("btx-security-prompt-skipped", "check", "elevated-security", "skipped");
    CoreLog(kTag, 30, "", "%s", "Admin and not child process. No need for IPC");
    return true;
  }

  if (child) {
    // Root joins only a channel of the kind the user's process makes.
    const auto found = commandLine.find("pipename");
    // Checked before it is stored, because the name becomes part of a path under /tmp.
    if (found == commandLine.end() || !childline::IsChannelName(found->second)) {
      CoreLog(kTag, 50, "", "%s", "Refused the channel name of the command line.");
      return false;
    }
    setPipeName(found->second);
    CoreLog(kTag, 10, "", "%s", "Validating parent process");
    if (!startListenerThread()) {
      CoreLog(kTag, 50, "", "%s", "Failed to start listening to IPC Packets.");
      SendInitFailure("Boot Strap", "listen-ipc-failed");
      return false;
    }
  } else {
    SendServiceEvent("btx-security-prompt");
    SendIngestEvent("btx-security-prompt", "check", "elevated-security", "required");
    // A missing launcher and a launch that returns false are treated alike, as a refused prompt.
    if (!launcher_ || !launcher_->launchElevatedChild(*this)) {
      CoreLog(kTag, 50, "", "%s", "User cancelled on the elevation prompt.");
      SendServiceEvent("btx-security-prompt-no");
      SendIngestEvent("btx-security-prompt-no", "input", "credentials", "no");
      setFailureReason("-processLaunchFailed");
      // Lets the user be asked again by a later call.
      launching_ = false;
      return false;
    }
    CoreLog(kTag, 30, "", "%s", "User provided credentials on the elevation prompt.");
    SendServiceEvent("btx-security-prompt-yes");
    SendIngestEvent("btx-security-prompt-yes", "input", "credentials", "yes");
    // Set before the thread exists, so a caller that looks at the state right after the launch
    // finds it waiting rather than without a channel. It is taken back below when the thread does
    // not start.
    isOtherProcessActive = kWaitingForOtherProcess;
    if (!startListenerThread()) {
      isOtherProcessActive = kNoChannel;
      CoreLog(kTag, 50, "", "%s", "Failed to start listening to IPC Packets.");
      SendInitFailure("Boot Strap", "listen-ipc-failed");
      setFailureReason("-listenIPCThreadFailed");
      launching_ = false;
      return false;
    }
  }

  CoreLog(kTag, 20, "", "%s", "Successfully initialized MessageGateway.");
  // Initialised before the flag clears, so a caller in between finds one or the other.
  initialised_ = true;
  launching_ = false;
  return true;
}

// Allows one listener at a time: a thread that has ended but has not been joined still counts, and
// after shutDown no new one starts.
bool ChannelMessageGateway::startListenerThread() {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  if (stop_ || listener_.joinable()) {
    CoreLog(kTag, 50, "", "%s", "Failed to start the worker Thread");
    return false;
  }
  try {
    // Both flags are set before the thread is created. Set afterwards, they could overwrite the
    // values of a listener that had already finished connecting or ended.
    connecting_ = true;
    listenerFinished_ = false;
    listener_ = std::thread([this] {
      listenerThreadProc();
      {
        // Changed under the mutex, so a thread in waitForIPCChannelToTerminate cannot test the
        // flag and then miss the notification before it sleeps.
        std::lock_guard<std::mutex> lock(listenerMutex_);
        listenerFinished_ = true;
      }
      listenerEnded_.notify_all();
    });
  } catch (const std::system_error&) {
    // std::thread throws when the system cannot create a thread. With the flag cleared,
    // releaseConnectWait does not look for a connection that nobody is making.
    connecting_ = false;
    CoreLog(kTag, 50, "", "%s", "Failed to start the worker Thread");
    return false;
  }
  return true;
}

// Runs on the listener thread for the whole life of the channel: connect, send the start-up record
// from the user's side, read until stopped or failed, close.
void ChannelMessageGateway::listenerThreadProc() {
  isOtherProcessActive = kWaitingForOtherProcess;
  const bool child = isChildRole();
  // The limit for this role is in place before the bridge opens, so it covers the first packet
  // too.
  bridge_.setAllowedOutgoingTypes(child ? kChildSends : kUserProcessSends);
  // Stays in place when no console user is found and then goes into the failure reason, which
  // reads "-commBridgeInitFailed--7": the second hyphen is the minus sign.
  int32_t result = -7;
  if (child) {
    // The channel must be the console user's, who started us.
    std::optional<platform::UserInfo> console = platform::ConsoleUser();
    if (console) {
      // Has to come before initCommBridge, which does the connecting.
      bridge_.setExpectedFolderOwner(console->uid);
      result = bridge_.initCommBridge(3, pipeName(), true, timeouts_.connectMs, nullptr, nullptr);
    } else {
      CoreLog(kTag, 50, "", "%s", "No console user: nobody may own the channel.");
    }
  } else {
    result = bridge_.initCommBridge(1, pipeName(), true, timeouts_.connectMs, nullptr, nullptr);
  }
  // Cleared on success and on failure alike, since releaseConnectWait polls this flag to learn
  // that the wait is over.
  connecting_ = false;
  if (result != 0) {
    CoreLog(kTag, 50, "", "%s", "Error initializing IPC");
    std::string reason = "-commBridgeInitFailed-" + std::to_string(result);
    std::string permission;
    // The permission of the private temporary folder is added to the reason only when it can be
    // read and is not empty.
    if (context_.workflowManager &&
        context_.workflowManager->yrtUtils().getPrivateTmpDirectoryPermission(permission) &&
        !permission.empty()) {
      reason += "-" + permission;
    }
    setFailureReason(reason);
    isOtherProcessActive = kNoChannel;
    return;
  }
  // The start-up record goes first: senders wait for the connected state, so nothing they send
  // can overtake it (a late record would overwrite the values sent after it).
  if (!child && !stopping_) writeOnChannel(kInit, buildInitXml());
  isOtherProcessActive = kConnected;

  while (!context_.isShuttingDown && !stopping_) {
    bool goOn = true;
    size_t handled = 0;
    // Everything queued in one round, so a fast sender never leaves us behind.
    while (goOn && !stopping_) {
      quenta::CBPacket packet;
      const int32_t read = bridge_.readPacket(packet);
      // A result of 1 ends the round without an error: the thread sleeps and reads again. Negative
      // results end the channel, and the rest count as a packet.
      if (read == 1) break;
      if (read < 0) {
        CoreLog(kTag, 50, "", "Error reading packet : %d", read);
        setFailureReason("-commBridgeIPCFailed-" + std::to_string(read));
        isOtherProcessActive = kNoChannel;
        goOn = false;
        break;
      }
      ++handled;
      goOn = handlePacket(packet.packetId, packet.data);
    }
    // Rounds without packets are not counted. After rounds of 0, 3 and 1 packets, busyRounds_ has
    // grown by 2 and mostInOneRound_ is at least 3.
    if (handled > 0) {
      ++busyRounds_;
      if (handled > mostInOneRound_) mostInOneRound_ = handled;
    }
    if (!goOn) break;
    sleepRound();
  }
  if (bridge_.closeBridge() == 0) CoreLog(kTag, 10, "", "%s", "Successfully closed IPC channel");
}

// Waits on the condition variable instead of a plain sleep, so shutDown ends the pause at once. A
// change of context_.isShuttingDown sends no signal and is noticed when the pause of roundMs is
// over.
void ChannelMessageGateway::sleepRound() {
  std::unique_lock<std::mutex> lock(listenerMutex_);
  stopSignal_.wait_for(lock, std::chrono::milliseconds(timeouts_.roundMs),
                       [this] { return stop_; });
}

bool ChannelMessageGateway::takesPacket(int32_t type) const {
  // Accepted in both roles, whatever the two sets hold, so either side can end the channel.
  if (type == kError || type == kTerminate) return true;
  // What the peer may send is what this side takes.
  const std::set<int32_t>& peerSends = isChildRole() ? kUserProcessSends : kChildSends;
  return peerSends.count(type) != 0;
}

// Treats a packet given by a caller like one read from the channel, with the same type check and
// receivers. The result that would end the listener's loop is dropped here.
void ChannelMessageGateway::dispatchPacket(int32_t type, const std::string& payload) {
  handlePacket(type, payload);
}

// The result tells the listener whether to go on reading. A type this side does not take, or
// content a receiver refuses, still gives true, so one bad packet does not end the channel; an
// error or terminate packet gives false.
bool ChannelMessageGateway::handlePacket(int32_t type, const std::string& payload) {
  if (!takesPacket(type)) {
    CoreLog(kTag, 30, "", "Unhandled IPC message: %d", type);
    return true;
  }
  switch (type) {
    case kError:
    case kTerminate:
      bridge_.closePipes();
      CoreLog(kTag, 30, "", "%s", "Error CB_PktID_Terminate");
      setFailureReason("-commBridgeIPCFailed");
      // With false returned the listener leaves its loop without another read and goes on to
      // closeBridge.
      isOtherProcessActive = kNoChannel;
      return false;
    case kInit:
      parseInitPacket(payload);
      return true;
    case kViewMessageFromView:
      receiveViewMessage(payload, true);
      return true;
    case kViewMessageToView:
      receiveViewMessage(payload, false);
      return true;
    case kWorkflowState:
      if (context_.workflowManager)
        context_.workflowManager->applyWorkflowStateFromOtherProcess(payload);
      return true;
    case kProgress:
      if (context_.workflowManager)
        context_.workflowManager->applyProgressFromOtherProcess(payload);
      return true;
    case kProxyData:
      receiveProxyData(payload);
      return true;
    case kZvlVersion:
      receiveZvlVersion(payload);
      return true;
    case kHrvManifestUrl:
      receiveManifestUrl(payload);
      return true;
    case kStartHrv:
      receiveStartHrv(payload);
      return true;
    default:
      return true;
  }
}

// Works in two passes, checking every field that is present and then storing, so a refused record
// changes nothing. The table's names must match those buildInitXml writes. An element without a
// row, such as tempLocation, is ignored.
void ChannelMessageGateway::parseInitPacket(const std::string& payload) {
  if (!isChildRole()) return;
  XMLParser parser;
  if (!parser.initWithXMLString(payload) || !parser.nodeExistsXQuery("/init")) {
    RefuseField(kInit, "init");
    return;
  }
  struct Field {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    bool (*check)(const std::string&);
  };
  auto printable = [](const std::string& text) { return IsPrintable(text, kMaxText); };
  auto flag = [](const std::string& text) { return IsFlag(text); };
  auto guidOrEmpty = [](const std::string& text) { return text.empty() || IsGuidText(text); };
  // The Install Helper's channel lies in a private folder: "<GUID>/<GUID>".
  auto channelNameOrEmpty = [](const std::string& text) {
    const size_t slash = text.find('/');
    return text.empty() || IsGuidText(text) ||
           (slash != std::string::npos && IsGuidText(text.substr(0, slash)) &&
            IsGuidText(text.substr(slash + 1)));
  };
  auto versionOrEmpty = [](const std::string& text) {
    return text.empty() || IsDottedVersion(text);
  };
  Field fields[] = {
      {"installHelperPipeName", channelNameOrEmpty},
      {"sessionId", printable},
      {"isRZNWorkflow", flag},
      {"isStubMode", flag},
      {"zvlVersion", versionOrEmpty},
      {"userGuid", printable},
      {"userServiceLevel", printable},
      {"userServiceCode", printable},
      {"countryCode", printable},
      {"contextGUID", guidOrEmpty},
      {"contextInit", flag},
      {"enableHRV", flag},
      {"precheckHrvConsent", flag},
      {"hrvErrorCodeList", [](const std::string& text) { return IsHrvCodeList(text); }},
      {"vcRedistHandlingDisable", flag},
  };
  constexpr size_t kCount = sizeof fields / sizeof fields[0];
  // Keeps presence apart from the value, because some settings below survive a missing element
  // while others take the empty text.
  struct Read {
    std::string value;
    bool present = false;
  } read[kCount];
  // Every field is checked before anything is stored.
  for (size_t i = 0; i < kCount; ++i) {
    read[i].present = ReadElement(parser, std::string("/init/") + fields[i].name, read[i].value);
    // A missing element passes, but an empty one must satisfy its check: an empty isStubMode
    // refuses the whole record, an empty contextGUID does not.
    if (read[i].present && !fields[i].check(read[i].value)) {
      RefuseField(kInit, fields[i].name);
      return;
    }
  }
  // Looks a row up by name. The search stops at the last row, so a name that is not in the table
  // would return that row; use only names listed above.
  auto at = [&](const std::string& name) -> const Read& {
    size_t i = 0;
    while (i + 1 < kCount && name != fields[i].name) ++i;
    return read[i];
  };
  if (at("installHelperPipeName").present)
    context_.installHelperPipeName = at("installHelperPipeName").value;
  if (at("sessionId").present) context_.sessionId = at("sessionId").value;
  if (at("isRZNWorkflow").present) context_.rznWorkflow = at("isRZNWorkflow").value;
  // Can switch stub mode on but not off: "false" leaves the present value as it is.
  if (at("isStubMode").present && at("isStubMode").value == "true") context_.isStubMode = true;
  if (at("zvlVersion").present && !at("zvlVersion").value.empty())
    context_.zvlVersion = at("zvlVersion").value;
  // From here on presence is not asked. A missing element hands on an empty text, and a missing
  // flag counts as false, replacing what was there before.
  if (QTRWrapper* qtr = QTRWrapper::getInstance()) {
    qtr->setUserGuid(at("userGuid").value);
    qtr->setCountryCode(at("countryCode").value);
  }
  if (IngestWrapper* ingest = IngestWrapper::getInstance()) {
    ingest->setUserGuid(at("userGuid").value);
    ingest->setUserServiceLevel(at("userServiceLevel").value);
    ingest->setUserServiceCode(at("userServiceCode").value);
    ingest->setCountryCode(at("countryCode").value);
  }
  context_.configXml.setContextGuid(at("contextGUID").value, at("contextInit").value);
  if (FeaturesData* features = context_.featuresData.get()) {
    features->hrvEnabled = at("enableHRV").value == "true";
    features->hrvPrecheckConsent = at("precheckHrvConsent").value == "true";
    features->hrvErrorCodeList = at("hrvErrorCodeList").value;
    features->vcRedistHandlingDisabled = at("vcRedistHandlingDisable").value == "true";
  }
}

// Writes the record that parseInitPacket reads. One value that fails a check there costs the whole
// record, so the flags taken from the context and the features are written as exactly "true" or
// "false".
std::string ChannelMessageGateway::buildInitXml() {
  std::string xml = "<init>";
  AddElement(xml, "tempLocation", context_.getTempLocation());
  AddElement(xml, "installHelperPipeName", context_.installHelperPipeName);
  AddElement(xml, "sessionId", context_.sessionId);
  // rznWorkflow is a string, and anything other than "true", even an empty one, becomes "false",
  // since the receiver refuses other texts.
  AddElement(xml, "isRZNWorkflow", context_.rznWorkflow == "true" ? "true" : "false");
  AddElement(xml, "isStubMode", context_.isStubMode ? "true" : "false");
  if (!context_.zvlVersion.empty()) AddElement(xml, "zvlVersion", context_.zvlVersion);
  UserProfile* profile = context_.userProfile.get();
  AddElement(xml, "userGuid", profile ? profile->userId : std::string());
  AddElement(xml, "userServiceLevel", profile ? profile->serviceLevel : std::string());
  AddElement(xml, "userServiceCode", profile ? profile->serviceCode : std::string());
  AddElement(xml, "countryCode", profile ? profile->countryCode : std::string());
  std::string contextInit;
  // Has to run before contextInit is written below, because it is handed that variable to fill.
  const std::string contextGuid = context_.configXml.getOrCreateContextGuid(contextInit);
  AddElement(xml, "contextGUID", contextGuid);
  AddElement(xml, "contextInit", contextInit);
  FeaturesData* features = context_.featuresData.get();
  // The && binds before the ?:, so missing features give "false" and are not dereferenced.
  AddElement(xml, "enableHRV", features && features->hrvEnabled ? "true" : "false");
  AddElement(xml, "precheckHrvConsent",
             features && features->hrvPrecheckConsent ? "true" : "false");
  AddElement(xml, "hrvErrorCodeList", features ? features->hrvErrorCodeList : std::string());
  AddElement(xml, "vcRedistHandlingDisable",
             features && features->vcRedistHandlingDisabled ? "true" : "false");
  xml += "</init>";
  return xml;
}

// fromView selects both the list of names and the direction: true hands the message to this side's
// mediator as if its page had sent it, false passes it on to the page.
void ChannelMessageGateway::receiveViewMessage(const std::string& payload, bool fromView) {
  const int32_t type = fromView ? kViewMessageFromView : kViewMessageToView;
  XMLParser parser;
  std::string name, data;
  if (!parser.initWithXMLString(payload) || !ReadElement(parser, "/msg/message", name)) {
    RefuseField(type, "message");
    return;
  }
  const std::set<std::string>& known = fromView ? kMessagesForChild : kMessagesForPage;
  if (known.count(name) == 0) {
    RefuseField(type, "message");
    return;
  }
  // The result is ignored because data is optional; without the element it stays empty and passes
  // the check.
  ReadElement(parser, "/msg/data", data);
  if (!IsMessageData(data)) {
    RefuseField(type, "data");
    return;
  }
  CoreLog(kTag, 30, "", "Message received from other viewMediator: '%s' fromView:%d", name.c_str(),
          fromView ? 1 : 0);
  ViewMediatorBase* mediator = context_.viewMediator.get();
  if (mediator == nullptr) return;
  if (fromView) {
    mediator->handleMessageFromView(name, data);
  } else {
    mediator->sendMessageToView(name, data);
  }
}

// All three fields are checked before any is stored, so old and new credentials are not mixed. A
// missing element reads as empty, passes, and replaces the stored value.
void ChannelMessageGateway::receiveProxyData(const std::string& payload) {
  XMLParser parser;
  if (!parser.initWithXMLString(payload) || !parser.nodeExistsXQuery("/proxydata")) {
    RefuseField(kProxyData, "proxydata");
    return;
  }
  std::string user, password, remember;
  ReadElement(parser, "//username", user);
  ReadElement(parser, "//password", password);
  ReadElement(parser, "//remember", remember);
  const std::pair<const char*, const std::string*> fields[] = {
      {"username", &user}, {"password", &password}, {"remember", &remember}};
  for (const auto& field : fields) {
    if (!IsPrintable(*field.second, kMaxText)) {
      RefuseField(kProxyData, field.first);
      return;
    }
  }
  context_.proxyUser = user;
  context_.proxyPassword = password;
  // Anything but "true" counts as false; unlike the flags of the start-up record, another
  // printable text is not refused.
  context_.proxyRemember = remember == "true";
  if (ViewMediatorBase* mediator = context_.viewMediator.get())
    mediator->setProxyCredentials(user, password);
  if (IngestWrapper* ingest = IngestWrapper::getInstance())
    ingest->setProxyCredentials(user, password);
  if (QTRWrapper* qtr = QTRWrapper::getInstance()) qtr->setProxyCredentials(user, password);
}

// The payload is the bare version, not XML. An empty one is refused and the stored version stays.
void ChannelMessageGateway::receiveZvlVersion(const std::string& payload) {
  if (!IsDottedVersion(payload)) {
    RefuseField(kZvlVersion, "zvlVersion");
    return;
  }
  context_.zvlVersion = payload;
}

void ChannelMessageGateway::receiveManifestUrl(const std::string& payload) {
  // An empty address is skipped without a log line and leaves the stored one in place.
  if (payload.empty()) return;
  if (!quenta::IsAcceptableServiceUrl(payload, platform::GetSettings().allowLoopbackHttp)) {
    RefuseField(kHrvManifestUrl, "hrvManifestUrl");
    return;
  }
  if (FeaturesData* features = context_.featuresData.get()) features->hrvManifestUrl = payload;
}

void ChannelMessageGateway::receiveStartHrv(const std::string& payload) {
  // No code is a quit with consent but without a reason: the collection still runs.
  if (!payload.empty() && !IsDecimalCode(payload)) {
    RefuseField(kStartHrv, "errorCode");
    return;
  }
  if (HrvWorkflowHandler* handler = context_.getHrvWorkflowHandler())
    handler->startHrvWorkflow(payload);
}

// Blocks the calling thread until the bridge is open. With sendWaitRounds 3 and sendWaitMs 100,
// rounds 0, 1 and 2 sleep and round 3 gives up, after about 300 ms. Giving up, shutting down and
// not being initialised all return kNotInitialised; otherwise the result is that of the write.
int32_t ChannelMessageGateway::sendPacket(int32_t type, const std::string& payload) {
  if (!initialised_) return kNotInitialised;
  for (uint32_t round = 0; !bridge_.isOpen(); ++round) {
    if (round >= timeouts_.sendWaitRounds || stopping_) return kNotInitialised;
    std::this_thread::sleep_for(std::chrono::milliseconds(timeouts_.sendWaitMs));
  }
  return writeOnChannel(type, payload);
}

// Does not test whether the channel is ready. The caller has to, as sendPacket does by waiting and
// the listener by having just connected.
int32_t ChannelMessageGateway::writeOnChannel(int32_t type, const std::string& payload) {
  quenta::CBPacket packet;
  packet.packetId = type;
  packet.data = payload;
  const int32_t result = bridge_.writePacket(packet);
  return result;
}

void ChannelMessageGateway::sendInitPacket() {
  // The start-up record goes from the user's process to the child, so the child sends nothing
  // here.
  if (isChildRole()) return;
  sendPacket(kInit, buildInitXml());
}

void ChannelMessageGateway::sendProxyData() {
  std::string xml = "<proxydata>";
  AddElement(xml, "username", context_.proxyUser);
  AddElement(xml, "password", context_.proxyPassword);
  AddElement(xml, "remember", context_.proxyRemember ? "true" : "false");
  xml += "</proxydata>";
  sendPacket(kProxyData, xml);
}

int32_t ChannelMessageGateway::sendZvlVersion(const std::string& version) {
  // Kept locally before sending, so this process has the new version even when the packet does not
  // get through.
  context_.zvlVersion = version;
  return sendPacket(kZvlVersion, version);
}

void ChannelMessageGateway::sendFeaturesData(const std::string& manifestUrl) {
  // The child's send result is not looked at: the address is stored in this process in both roles,
  // whether or not it reached the other.
  if (isChildRole()) sendPacket(kHrvManifestUrl, manifestUrl);
  if (FeaturesData* features = context_.featuresData.get()) features->hrvManifestUrl = manifestUrl;
}

void ChannelMessageGateway::startHrvWorkflow() {
  const std::string code =
      context_.workflowManager ? context_.workflowManager->hrvErrorCode() : std::string();
  // In the child the request goes to the user's process, where receiveStartHrv passes the code to
  // the handler; otherwise the handler here starts directly. Without a workflow manager the code
  // is empty, which the receiver accepts.
  if (isChildRole()) {
    sendPacket(kStartHrv, code);
  } else if (HrvWorkflowHandler* handler = context_.getHrvWorkflowHandler()) {
    handler->startHrvWorkflow(code);
  }
}

int32_t ChannelMessageGateway::sendMessageToOtherViewMediator(const std::string& name,
                                                              const std::string& data,
                                                              bool fromView) {
  // The other side takes only the names it knows; nothing else leaves, or reaches the log.
  const std::set<std::string>& known = fromView ? kMessagesForChild : kMessagesForPage;
  if (known.count(name) == 0) {
    CoreLog(kTag, 40, "",
            "Not sending a page message the other process does not take (fromView:%d)",
            fromView ? 1 : 0);
    // Separate from kNotInitialised, so a caller can tell a name that is not on the list from a
    // channel that is not ready.
    return kRefusedMessage;
  }
  CoreLog(kTag, 30, "", "Sending message to other viewMediator: '%s' fromView:%d", name.c_str(),
          fromView ? 1 : 0);
  std::string xml = "<msg>";
  AddElement(xml, "message", name);
  AddElement(xml, "data", data);
  xml += "</msg>";
  return sendPacket(fromView ? kViewMessageFromView : kViewMessageToView, xml);
}

void ChannelMessageGateway::blessHelperTool() {
  if (launcher_) launcher_->blessHelperTool();
}

// Has no time limit: unless the listener has been told to stop or ends on its own, the caller
// stays here.
bool ChannelMessageGateway::waitForIPCChannelToTerminate() {
  CoreLog(kTag, 20, "", "%s", "Waiting for IPC channel to terminate.");
  std::unique_lock<std::mutex> lock(listenerMutex_);
  // Returns at once when there is no thread to wait for, or when the listener itself calls, since
  // a thread cannot join itself.
  if (!listener_.joinable() || listener_.get_id() == std::this_thread::get_id()) return true;
  // Every caller waits for the end, not only the one that joins.
  listenerEnded_.wait(lock, [this] { return listenerFinished_; });
  // Tested again because another waiter may have joined first. Joining with the mutex held does
  // not block the listener, which takes no lock after setting listenerFinished_.
  if (listener_.joinable()) listener_.join();
  return true;
}

// The order matters: the flags first, then the wake-up, then the release of a pending connection,
// and the wait last, as it has no time limit. When it runs again from the destructor, a thread
// that was already joined is not waited for twice.
void ChannelMessageGateway::shutDown() {
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    // Set under the mutex so that sleepRound cannot test it and then miss the wake-up. stopping_
    // carries the same news to the loops that look without taking the lock.
    stop_ = true;
    stopping_ = true;
  }
  stopSignal_.notify_all();
  releaseConnectWait();
  waitForIPCChannelToTerminate();
  // A channel the listener never got to close (it ended early, or was never started).
  if (bridge_.isOpen()) bridge_.closeBridge();
}

// Without this, shutDown could sit in the wait for the listener for as long as initCommBridge goes
// on waiting for the other process.
void ChannelMessageGateway::releaseConnectWait() {
  if (!connecting_) return;
  const std::string name = pipeName();
  if (name.empty()) return;
  // The listener waits until our write end's reader appears; be that reader for a moment.
  const std::string path = "/tmp/" + name + (isChildRole() ? "_IN" : "_OUT");
  // The pipe may not exist yet, so opening is tried up to 200 times with 50 ms between, about 10
  // seconds, and stops as soon as the listener is no longer connecting.
  for (int attempt = 0; connecting_ && attempt < 200; ++attempt) {
    // O_NONBLOCK lets a pipe be opened for reading at once even without a writer, so this call
    // does not hang in turn. O_NOFOLLOW makes it fail when a symbolic link stands at that path.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // Keeps the read end open until the listener has noticed it, for 40 times 50 ms or 2 seconds
      // at most; closed at once, it could be gone before the listener looks again.
      for (int wait = 0; connecting_ && wait < 40; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
