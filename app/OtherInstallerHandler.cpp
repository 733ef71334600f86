/*
 * Lets two installers of one user talk over a CommBridge channel, with the blocking work on
 * background threads. A client runs a single reader thread: it opens the channel, waits for the
 * listener's message, acts on it and ends. A listener runs a supervisor that starts one reader per
 * session, joins it and listens again until its time is up. Both sides share one bridge, so a
 * reader must have ended before the next one starts. The atomic flags stop_, readerActive_ and
 * opening_ steer the threads, and the destructor relies on the order in which they are set.
 */
#include "OtherInstallerHandler.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "ApplicationContext.h"
#include "IngestWrapper.h"
#include "CoreLog.h"
#include "LogCallback.h"
#include "ProcessUtils.h"
#include "StringUtils.h"
#include "ViewMediatorBase.h"
#include "WorkflowManager.h"
#include "WorkflowStateRecord.h"
#include "WorkflowTypes.h"
#include "XMLParser.h"

namespace {

constexpr const char* kChannelFolderPrefix = "velmora-installer-";
constexpr const char* kChannelLeaf = "{FF13E221-4279-40E1-BC6C-325B1A34EB3D}";

// CommBridge pipe contexts: the owning side and the side that joins it.
constexpr int32_t kListenerPipeContext = 1;
constexpr int32_t kClientPipeContext = 3;

// The client's open wait in slices, so that the stop flag is seen between them; a slice needs
// at least one of CommBridge's 500 ms attempts.
constexpr uint64_t kClientSliceMs = 1000;
constexpr uint64_t kMinSliceMs = 500;
constexpr uint64_t kFolderRetryMs = 500;
constexpr uint64_t kListenRetryMs = 1000;
// Bounds how long the destructor keeps trying to release a listener's open wait.
constexpr auto kKnockLimit = std::chrono::seconds(5);
constexpr auto kPollPause = std::chrono::milliseconds(100);
// The listener sends its message as soon as the channel is open and a newcomer answers at
// once; a side that hears nothing for this long has a hung or stale peer.
constexpr auto kSessionLimit = std::chrono::seconds(15);

// Two packets at most are ever in flight on this channel.
constexpr size_t kMaxQueuedPackets = 8;
constexpr size_t kMaxQueuedBytes = 1024 * 1024;

constexpr const char* kBootstrapLockError = "BootsrapperLockAcquireFailed";
constexpr int32_t kLockErrorCode = 81;

constexpr char kLogTag[] = "OtherInstallerHandler";

// The context while its managers are all there; null once it is going.
ApplicationContext* LiveContext() {
  // Callers must handle null: the reader and supervisor threads can still be running while the
  // context shuts down.
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  return context != nullptr && !context->isShuttingDown ? context : nullptr;
}

WorkflowManager* Workflow(ApplicationContext* context) {
  return context != nullptr ? context->workflowManager.get() : nullptr;
}

// Without a context the text is "300", which ListenerWaitTimeMs turns into 300000 ms.
std::string InstallerWaitTimeText(ApplicationContext* context) {
  return context != nullptr ? context->configXml.getInstallerWaitTime() : "300";
}

void SendCheckEvent(const std::string& value, const std::map<std::string, std::string>& params) {
  IngestWrapper::getInstance()->sendEvent("", "Boot Strap", "check", "installer-running", value,
                                          params);
}

// The running programs that may be installers of the suite, for the error report.
std::string RunningInstallers() {
  // Matching uses the lowercase copy, while the report keeps the name as displayed. A name such as
  // "Velmora Installer" contains two of the words but is listed once, because the inner loop only
  // sets a flag. Several names are joined with " | ".
  std::vector<ProcessUtils::RunningAppInfo> apps;
  if (!ProcessUtils::GetRunningApplications(apps)) return "";
  std::string names;
  for (const auto& app : apps) {
    const std::string lower = quenta::ToLowerCopy(app.displayName);
    bool matches = false;
    for (const char* word : {"installer", "zorvo", "set-up", "velmora"})
      matches = matches || lower.find(word) != std::string::npos;
    if (!matches) continue;
    if (!names.empty()) names += " | ";
    names += app.displayName;
  }
  return names;
}

}  // namespace

// Starts no thread; it only fixes the channel name from the effective user and the moment from
// which elapsed time is counted.
OtherInstallerHandler::OtherInstallerHandler()
    : channelName_(ChannelNameForUser(geteuid())),
      startTime_(std::chrono::steady_clock::now()),
      readerThread_(false),
      supervisorThread_(false) {}

OtherInstallerHandler::~OtherInstallerHandler() {
  {
    // The flag changes under the lock that pause() waits with, so a thread between testing the
    // flag and going to sleep can't miss the notification below.
    std::lock_guard<std::mutex> lock(stopLock_);
    stop_ = true;
  }
  stopSignal_.notify_all();
  readerActive_ = false;
  CoreLog(kLogTag, 20, "", "%s", "Waiting for IPC channel to terminate.");
  // The reader sets opening_ before it looks at the stop flag, so one of us sees the other.
  if (opening_) endListenerOpenWait();
  int error = 0;
  {
    // The supervisor must end before the reader is joined, because it is the one that starts
    // further readers. The joinReader() after it then covers a client's reader, which has no
    // supervisor. Only after both is the bridge free to be closed from here.
    std::lock_guard<std::mutex> lock(startLock_);
    if (supervisorStarted_) supervisorThread_.Stop(&error, false);
  }
  joinReader();
  if (bridge_.isOpen()) bridge_.closeBridge();
}

// The range test comes before the multiplication, so neither a negative value nor an overflow
// reaches the unsigned result. The limit is 600000 / 1000 = 600 seconds: "300" gives 300000, while
// "601" and "-1" both give 600000.
uint64_t OtherInstallerHandler::ListenerWaitTimeMs(const std::string& installerWaitTime) {
  const int64_t seconds = StringUtils::ParseNumber(installerWaitTime);
  const int64_t limit = static_cast<int64_t>(kMaxListenerWaitMs / 1000);
  if (seconds < 0 || seconds > limit) return kMaxListenerWaitMs;
  return static_cast<uint64_t>(seconds) * 1000;
}

std::string OtherInstallerHandler::ChannelNameForUser(uid_t uid) {
  return kChannelFolderPrefix + std::to_string(uid) + "/" + kChannelLeaf;
}

bool OtherInstallerHandler::start(int32_t mode) {
  // Set before a thread starts, because the reader picks its side of the channel from it.
  mode_ = mode;
  if (mode == kClient) {
    startReader();
  } else if (mode == kListener) {
    std::lock_guard<std::mutex> lock(startLock_);
    // supervisorStarted_ isn't reset after a successful start, so a second listener start does
    // nothing, even when the first supervisor has already given up.
    if (!supervisorStarted_) {
      listenerWaitMs_ = ListenerWaitTimeMs(InstallerWaitTimeText(LiveContext()));
      // Set before the thread runs: the supervisor clears it when it ends, and setting it
      // afterwards could overwrite that and report a finished listener as active.
      listenerActive_ = true;
      supervisorStarted_ = supervisorThread_.Start(&OtherInstallerHandler::SupervisorEntry, this);
      if (!supervisorStarted_) {
        listenerActive_ = false;
        CoreLog(kLogTag, 50, "", "%s", "Failed to start otherinstaller IpcReaderThread");
      }
    }
  }
  return true;
}

int32_t OtherInstallerHandler::sendPacket(int32_t id, const std::string& text) {
  if (!bridge_.isOpen()) return -4;
  quenta::CBPacket packet;
  packet.packetId = id;
  packet.reserved = quenta::CB_Reserved;
  packet.data = text;
  return bridge_.writePacket(packet);
}

std::string OtherInstallerHandler::createActiveMessage() const {
  ApplicationContext* context = LiveContext();
  const std::string sapCode = context != nullptr ? context->configXml.getSapCode() : "";
  WorkflowManager* workflow = Workflow(context);
  if (workflow == nullptr) return sapCode;

  // Whole seconds, rounded down: 95400 ms gives 95.
  const int64_t elapsedSeconds = static_cast<int64_t>(elapsedMs() / 1000);
  XMLParser parser;
  XMLNode root = nullptr;
  std::string xml;
  // The chain stops at the first step that fails, and a partly built document is never sent; the
  // bare product code goes out instead, which the client accepts as plain text.
  const bool made =
      parser.initWithXMLString("<activeMsg/>") && parser.getRootNode(root) && root != nullptr &&
      parser.createNodeWithNameAndValue("sapCode", sapCode, root) &&
      parser.createNodeWithNameAndValue("pageName", WorkflowScreenName(workflow->currentScreen()),
                                        root) &&
      parser.createNodeWithNameAndValue(
          "progress", std::to_string(workflow->progressRecord().progressPercent), root) &&
      parser.createNodeWithNameAndValue("timeElapsed", std::to_string(elapsedSeconds), root) &&
      parser.getXMLString(xml);
  return made ? xml : sapCode;
}

// The result steers the reader loop: false counts as a failed session, for which a client reports
// an error. A session that ended as intended returns true and clears readerActive_ instead.
bool OtherInstallerHandler::handlePacket(const quenta::CBPacket& packet) {
  switch (packet.packetId) {
    case kActiveMessagePacket:
      handleOtherInstallerActiveMessage(packet.data);
      return true;
    case kFocusPacket:
      handleFocusMessage();
      return true;
    case quenta::CB_PktID_Error:
    case kTerminatePacket:
      CoreLog(kLogTag, 30, "", "%s", "Error CB_PktID_Terminate");
      return false;
    // An unknown packet is only logged, and the session goes on.
    default:
      CoreLog(kLogTag, 30, "", "Unhandled IPC message: %d", packet.packetId);
      return true;
  }
}

bool OtherInstallerHandler::handleOtherInstallerActiveMessage(const std::string& text) {
  CoreLog(kLogTag, 30, "", "%s", "Inside handleOtherInstallerActiveMessage");
  // Only a client reacts to this message; in any other mode it is ignored and the session stays
  // open.
  if (mode_ != kClient) return true;

  ApplicationContext* context = LiveContext();
  std::map<std::string, std::string> params;
  std::string otherCode;
  XMLParser parser;
  if (parser.initWithXMLString(text)) {
    std::string pageName, progress, timeElapsed;
    parser.stringValueForXQuery("/activeMsg/sapCode", otherCode);
    parser.stringValueForXQuery("/activeMsg/progress", progress);
    parser.stringValueForXQuery("/activeMsg/pageName", pageName);
    parser.stringValueForXQuery("/activeMsg/timeElapsed", timeElapsed);
    params["event.pagename"] = pageName;
    params["event.count"] = progress;
    params["trn.number"] = timeElapsed;
  } else {
    // A listener that could not make its message sends its product code alone.
    otherCode = text;
  }
  params["trn.quantity"] = InstallerWaitTimeText(context);

  const std::string ourCode = context != nullptr ? context->configXml.getSapCode() : "";
  WorkflowManager* workflow = Workflow(context);
  if (otherCode == ourCode) {
    // Must go out while the session is still running: once readerActive_ is cleared below, the
    // reader leaves its loop and closes the bridge.
    sendPacket(kFocusPacket, "");
    SendCheckEvent("same-product", params);
    if (workflow != nullptr) {
      workflow->setCurrentState(WorkflowState::TERMINATE_BTX);
      workflow->setCurrentUIAction(UIAction::kNone);
    }
  } else {
    CoreLog(kLogTag, 30, "", "%s", "Other Installer of different product is running");
    if (workflow != nullptr) {
      workflow->setErrorText(kBootstrapLockError);
      workflow->setWorkflowError(kLockErrorCode, 1);
    }
    params["event.error_code"] = std::to_string(kLockErrorCode);
    params["event.error_type"] = "brenk";
    params["event.error_desc"] = otherCode;
    SendCheckEvent("different-product", params);
  }
  // One message settles the matter for a client, whether the products match or not. Returning true
  // keeps the reader from also reporting a broken channel.
  readerActive_ = false;
  return true;
}

bool OtherInstallerHandler::handleFocusMessage() {
  CoreLog(kLogTag, 30, "", "%s", "Inside handleFocusMessage");
  if (mode_ != kListener) return true;
  CoreLog(kLogTag, 30, "", "%s", "bringApplicationToFront");
  ApplicationContext* context = LiveContext();
  if (context != nullptr && context->viewMediator)
    context->viewMediator->sendMessageToView("showSameInstallerAlreadyRunningExperience", "");
  // Called from the packet loop, this runs on the reader's thread, so the callback must cope with
  // being off the main thread.
  if (bringToFront) bringToFront();
  // Ends this session only; the supervisor then joins the reader and opens the channel for the
  // next newcomer while time remains.
  readerActive_ = false;
  return true;
}

// Without a live context the workflow isn't touched, but the event is still sent. For a failed
// open, subCode is the CommBridge result as text, for example "4" when nobody joined before the
// deadline.
void OtherInstallerHandler::reportFailure(const std::string& reason, const std::string& subCode) {
  ApplicationContext* context = LiveContext();
  if (WorkflowManager* workflow = Workflow(context)) {
    workflow->setErrorText(kBootstrapLockError);
    workflow->setWorkflowError(kLockErrorCode, 1);
  }
  std::map<std::string, std::string> params;
  params["event.error_code"] = std::to_string(kLockErrorCode);
  params["event.error_type"] = "brenk";
  params["event.error_desc"] = reason;
  params["vli.sub_error_code"] = subCode;
  params["trn.quantity"] = InstallerWaitTimeText(context);
  params["trn.product"] = RunningInstallers();
  SendCheckEvent("no-response", params);
}

// ---- threads ----

void OtherInstallerHandler::ReaderEntry(void* self) {
  // self is the handler given to Thread::Start. It must outlive the thread, which is why the
  // destructor joins before the members go.
  static_cast<OtherInstallerHandler*>(self)->readerThreadProc();
}

void OtherInstallerHandler::SupervisorEntry(void* self) {
  static_cast<OtherInstallerHandler*>(self)->supervisorThreadProc();
}

bool OtherInstallerHandler::startReader() {
  std::lock_guard<std::mutex> lock(threadLock_);
  // Stopping also counts as success here, so the supervisor doesn't take it for a failed start;
  // its own loop test sees the flag.
  if (readerActive_ || stop_) return true;
  // A reader that has ended but was not joined yet.
  int error = 0;
  readerThread_.Stop(&error, false);
  // Set before Start, since a reader that ends at once clears the flag itself and a later store
  // would leave it true for good.
  readerActive_ = true;
  if (!readerThread_.Start(&OtherInstallerHandler::ReaderEntry, this)) {
    readerActive_ = false;
    CoreLog(kLogTag, 50, "", "%s", "Failed to start otherinstaller IpcReaderThread");
    return false;
  }
  return true;
}

void OtherInstallerHandler::joinReader() {
  // Held for the whole join, so no new reader can be started while the old one is still finishing.
  std::lock_guard<std::mutex> lock(threadLock_);
  int error = 0;
  readerThread_.Stop(&error, false);
}

// Each pass is one session: start a reader, wait for its end, then decide whether to listen again.
// After a pass the time since construction is taken off the wait: with 300000 ms allowed and
// 120000 ms gone, the next open may wait 180000 ms.
void OtherInstallerHandler::supervisorThreadProc() {
  const uint64_t waitMs = listenerWaitMs_;
  uint64_t elapsed = 0;
  while (!stop_ && elapsed < waitMs) {
    remainingWaitMs_ = waitMs - elapsed;
    // Cleared so that a reader which ends before it tries to open doesn't leave the previous
    // pass's result to be judged below.
    lastOpenResult_ = 0;
    const bool started = startReader();
    CoreLog(kLogTag, 20, "", "%s", "Waiting for IPC channel to terminate.");
    joinReader();
    if (bridge_.isOpen()) bridge_.closeBridge();

    const int32_t opened = lastOpenResult_;
    if (opened == -4 || opened == -7) {
      // Someone else's folder (or a bad name) stays that way: listening again would not help.
      CoreLog(kLogTag, 50, "", "Not listening for other installers: channel refused (%d)", opened);
      break;
    }
    // A channel that could not be made at all is tried again, but not in a tight loop.
    if ((!started || (opened != 0 && opened != 4)) && !pause(kListenRetryMs)) break;
    elapsed = elapsedMs();
  }
  listenerActive_ = false;
}

// Serves both sides: open the channel, exchange packets until one side is done, then close it. The
// paths that fail to open return early, and each of them clears readerActive_ first.
void OtherInstallerHandler::readerThreadProc() {
  if (stop_) {
    readerActive_ = false;
    return;
  }
  const bool client = mode_ == kClient;
  const int32_t opened = client ? openAsClient() : openAsListener();
  lastOpenResult_ = opened;
  if (opened != 0) {
    // Being stopped is no failure to report.
    if (!stop_) {
      CoreLog(kLogTag, 50, "", "%s", "Error initializing OtherInstaller IPC");
      if (client) reportFailure("commBridgeInitFailed", std::to_string(opened));
    }
    readerActive_ = false;
    return;
  }

  // The listener speaks first, because the client can't choose its answer before it knows the
  // other product code.
  if (!client && !stop_) sendPacket(kActiveMessagePacket, createActiveMessage());
  bool failed = false;
  const auto sessionStart = std::chrono::steady_clock::now();
  while (readerActive_) {
    quenta::CBPacket packet;
    const int32_t result = bridge_.readPacket(packet);
    // Result 1 means no packet was there. The limit is tested only then, so a packet that did
    // arrive is still handled, even after 15 seconds.
    if (result == 1 && std::chrono::steady_clock::now() - sessionStart > kSessionLimit) {
      CoreLog(kLogTag, 40, "", "%s", "No packet from the other installer in time");
      failed = true;
      break;
    }
    if (result == -4) {
      CoreLog(kLogTag, 50, "IPCCommunications", "Error reading packet : %d", result);
      failed = true;
      break;
    }
    if (result == 0 && !handlePacket(packet)) {
      failed = true;
      break;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  // Only a client reports a broken session. For a listener it is just the end of one newcomer, and
  // the supervisor goes on.
  if (client && failed && !stop_) reportFailure("commBridgeIPCFailed", "");
  if (bridge_.closeBridge() == 0)
    CoreLog(kLogTag, 10, "", "%s", "Successfully closed otherInstaller IPC channel");
  // Needed for the exits by break, which leave the flag set; a stale true would make startReader()
  // refuse to start a new reader.
  readerActive_ = false;
}

int32_t OtherInstallerHandler::openAsListener() {
  const int32_t prepared = quenta::CommBridge::prepareChannelFolder(channelName_);
  if (prepared != 0) return prepared;
  // The two sides mirror each other: what the listener may send is what the client accepts, and
  // the focus packet goes the other way. A new packet type has to be added to both lists.
  bridge_.setAcceptedIncomingTypes({kFocusPacket, kTerminatePacket});
  bridge_.setAllowedOutgoingTypes({kActiveMessagePacket});
  bridge_.setQueueLimits(kMaxQueuedPackets, kMaxQueuedBytes);

  const uint64_t remaining = remainingWaitMs_;
  opening_ = true;
  // 4 is also the result of an open that nobody joined, so the supervisor neither logs a refusal
  // nor pauses before it sees the stop flag.
  if (stop_) {
    opening_ = false;
    return 4;
  }
  const int32_t result = bridge_.initCommBridge(
      kListenerPipeContext, channelName_, true,
      static_cast<uint32_t>(std::min<uint64_t>(remaining, std::numeric_limits<uint32_t>::max())),
      nullptr, nullptr);
  opening_ = false;
  return result;
}

int32_t OtherInstallerHandler::openAsClient() {
  bridge_.setAcceptedIncomingTypes({kActiveMessagePacket, kTerminatePacket});
  bridge_.setAllowedOutgoingTypes({kFocusPacket});
  bridge_.setQueueLimits(kMaxQueuedPackets, kMaxQueuedBytes);
  // Only a folder of our own user: a root client would otherwise take the console user's.
  bridge_.setExpectedFolderOwner(geteuid());

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientOpenTimeoutMs);
  // Also the result when stopping comes before the first attempt.
  int32_t result = 4;
  while (!stop_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Must precede the casts below, where a negative remainder would become a huge unsigned wait.
    if (left <= 0) break;
    // With 2400 ms left the slice is 1000 ms. With 300 ms left it is raised to 500 ms, so the last
    // attempt may run past the deadline by up to 200 ms.
    const uint64_t slice =
        std::max<uint64_t>(kMinSliceMs, std::min<uint64_t>(kClientSliceMs, left));
    result = bridge_.initCommBridge(kClientPipeContext, channelName_, true,
                                    static_cast<uint32_t>(slice), nullptr, nullptr);
    lastOpenResult_ = result;
    // 4: nobody opened the other end in this slice. -6: the listener's folder is not there
    // (yet, or between two newcomers). Anything else is final.
    if (result != 4 && result != -6) break;
    if (result == -6 && !pause(std::min<uint64_t>(kFolderRetryMs, left))) break;
  }
  return result;
}

void OtherInstallerHandler::endListenerOpenWait() {
  // The listener's open waits for a peer in one uninterruptible call; joining it from here,
  // as a peer of our own, lets that call return at its next attempt.
  quenta::CommBridge knock;
  knock.setExpectedFolderOwner(geteuid());
  const auto deadline = std::chrono::steady_clock::now() + kKnockLimit;
  // Once joined, the knock stays open until the listener's call has returned and cleared opening_;
  // a failed attempt is repeated after 50 ms.
  while (opening_ && std::chrono::steady_clock::now() < deadline) {
    if (!knock.isOpen() &&
        knock.initCommBridge(kClientPipeContext, channelName_, false, 0, nullptr, nullptr) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (knock.isOpen()) knock.closeBridge();
}

bool OtherInstallerHandler::pause(uint64_t ms) {
  std::unique_lock<std::mutex> lock(stopLock_);
  // The predicate makes this return at once when stopping has already begun, and sends it back to
  // sleep after a spurious wake-up.
  stopSignal_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
  return !stop_;
}

// The steady clock doesn't follow changes of the system time, so the difference can't turn
// negative before the cast.
uint64_t OtherInstallerHandler::elapsedMs() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - startTime_)
                                   .count());
}
