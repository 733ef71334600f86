/*
 * Drives a product installation by exchanging messages with a helper reached through the
 * application context: register, deregister and action requests go out, acknowledgements and XML
 * status messages come in. Accepted status messages become progress updates, alerts and workflow
 * states, and the user's answers go back through productPerformAction. Two watchdog threads cover
 * silence, one until the registration is acknowledged and one between status messages; both last
 * only while the workflow is in an installing state. The threads share their wait events with the
 * message handlers under eventMutex_, while threadMutex_ covers starting and joining them.
 * shutDown wakes and joins both and must come before the object goes away, which the destructor
 * sees to.
 */
#include "DesktopProductInstallManager.h"

#include <cctype>
#include <climits>
#include <vector>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "OSInfo.h"
#include "UIBridge.h"
#include "ViewMediatorBase.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"
#include "XMLParser.h"

namespace {

constexpr char kTag[] = "ProductInstallManager";
constexpr char kRegister[] = "skelm.SuiteMessage.zvlc.apps.registerForStatusMessages";
constexpr char kDeregister[] = "skelm.SuiteMessage.zvlc.apps.deregisterForStatusMessages";
constexpr char kPerformAction[] = "skelm.SuiteMessage.zvlc.apps.performAppAction";
constexpr char kConfirmAction[] = "skelm.SuiteMessage.zvlc.apps.confirmAppAction";
constexpr char kInteropKey[] = "vli.error.product.interOPConfirmation";
constexpr char kDefaultUninstallName[] = "Pellar Reader";

// May be null, so each use in this file checks the result before going through it.
ApplicationContext* Context() { return ApplicationContext::instanceIfAny(); }

WorkflowManager* Workflow() {
  ApplicationContext* context = Context();
  return context != nullptr ? context->workflowManager.get() : nullptr;
}

ViewMediatorBase* Mediator() {
  ApplicationContext* context = Context();
  return context != nullptr ? context->viewMediator.get() : nullptr;
}

// Falls back to STATE_NONE when there is no context or workflow manager, so the wait loops and
// handlers can test the state without null checks of their own.
int32_t CurrentState() {
  WorkflowManager* workflow = Workflow();
  return workflow != nullptr ? workflow->currentState() : WorkflowState::STATE_NONE;
}

// The leading number of the text as atoi reads it; false when it lies beyond the int range.
bool LeadingInt(const std::string& text, int32_t& value) {
  // Text without digits yields 0 and true, and trailing text is ignored: "45%" gives 45 and "abc"
  // gives 0. The value is left untouched when false is returned.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t number = 0;
  // The negative limit is one larger, 2147483648 against 2147483647, so that INT_MIN itself is
  // accepted. Testing after each digit also keeps the 64-bit sum from overflowing on long digit
  // strings.
  const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    number = number * 10 + (text[i] - '0');
    if (number > limit) return false;
  }
  value = static_cast<int32_t>(negative ? -number : number);
  return true;
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder
// itself is not expanded again. The searched text must not be empty: find would match at each
// position and the loop would not end.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// What an error alert needs, as localization keys rather than finished text. An empty titleKey or
// description and an empty fixes list mean that the code has none.
struct ErrorKeys {
  std::string messageKey;
  std::string titleKey;
  std::vector<std::string> fixes;
  int32_t alertType = 1;
  std::string description;
};

// Maps an error code to its alert texts by a linear search in which the first matching row wins. A
// code in no row gets the generic message without a title and with alert type 1. For example, 133
// gives "vli.error.product.diskSpace.location", the same key with ".title" as its title, and the
// fix "product.editLocationFreeSpace".
ErrorKeys KeysForCode(int32_t code) {
  struct Row {
    std::vector<int32_t> codes;
    const char* key;
    bool withTitle;
    const char* fix;
    int32_t alertType;
  };
  // Built once, on the first call that gets here. A code should stand in one row only, because a
  // second row listing it would not be reached.
  static const std::vector<Row> rows = {
      {{104, 107, 115, 116, 117, 126, 128, 139, 143, 209}, "vli.error.product.invalidFile", false,
       nullptr, 1},
      {{108}, "vli.error.init.anotherMSIRunning", true, nullptr, 1},
      {{113, 119, 122, 123, 125}, "vli.error.generic.serverUnreachable", true, nullptr, 1},
      {{114, 127}, "vli.error.product.genericExtraction", false, nullptr, 1},
      {{118}, "vli.error.generic.networkUnavailable", true, nullptr, 1},
      {{120, 203}, "vli.error.product.diskSpace", false, nullptr, 1},
      {{121}, "vli.error.product.writeError", false, nullptr, 1},
      {{131}, "vli.error.product.conflictingProcess", true, nullptr, 2},
      {{133}, "vli.error.product.diskSpace.location", true, "product.editLocationFreeSpace", 1},
      {{138}, "vli.error.product.noMemory", false, nullptr, 1},
      {{140}, "vli.error.product.accessPermission", true, "product.editLocation", 0},
      {{145}, "vli.error.product.fileAlreadyExist", false, nullptr, 1},
      {{146}, "vli.error.product.fileMove", false, nullptr, 1},
      {{147}, "vli.error.product.fileCopy", false, nullptr, 1},
      {{149}, "vli.error.product.folderDel", false, nullptr, 1},
      {{150}, "vli.error.product.fileDel", false, nullptr, 1},
      {{160}, "vli.error.product.registry", false, nullptr, 1},
      {{179, 181}, "vli.error.product.pathInvalid", true, "product.editLocation", 0},
      {{192}, "vli.error.product.higherVersionInstalled", false, nullptr, 1},
      {{202}, "vli.error.product.pathUnavailable", false, nullptr, 1},
      {{204}, "vli.error.product.maxPath", false, nullptr, 1},
      {{206}, "vli.error.init.compatibility.generic", false, nullptr, 1},
      {{207}, "vli.error.product.betaVersion", false, nullptr, 1},
      {{208}, "vli.error.product.SyncFailure", false, nullptr, 1},
      {{301}, "vli.error.product.dllPatchRequired", false, nullptr, 1},
      {{302}, "vli.error.product.userIneligible", true, nullptr, 1},
  };
  ErrorKeys keys;
  // Handled ahead of the table because the message depends on the machine's architecture, which a
  // constant row cannot express. Without a context the generic variant is used.
  if (code == DesktopProductInstallManager::kNoApplicableVersionError) {
    ApplicationContext* context = Context();
    const bool arm64 =
        context != nullptr && context->osArchitecture == static_cast<uint32_t>(quenta::kOSArchArm64);
    keys.messageKey = arm64 ? "vli.error.product.platformIneligible.macarm64"
                            : "vli.error.product.platformIneligible.generic";
    keys.titleKey = "vli.error.product.noProgress.title";
    keys.alertType = 4;
    keys.description = "product.installInVLD";
    return keys;
  }
  for (const Row& row : rows) {
    for (int32_t listed : row.codes) {
      if (listed != code) continue;
      keys.messageKey = row.key;
      if (row.withTitle) keys.titleKey = keys.messageKey + ".title";
      if (row.fix != nullptr) keys.fixes.push_back(row.fix);
      keys.alertType = row.alertType;
      return keys;
    }
  }
  keys.messageKey = "vli.error.product.generic";
  return keys;
}

}  // namespace

// ackRoundMs is the length of one wait for the acknowledgement, ackResends the number of timed-out
// rounds answered by registering again, and responseRoundMs the longest silence accepted between
// status messages. The keys of statusNames are compared exactly, case and spelling included, with
// the status text received; a message whose status is not among them is ignored.
DesktopProductInstallManager::DesktopProductInstallManager(int32_t ackRoundMs, int32_t ackResends,
                                                           int32_t responseRoundMs)
    : ackRoundMs_(ackRoundMs),
      ackResends_(ackResends),
      responseRoundMs_(responseRoundMs),
      statusNames({{"Waiting", Waiting},
                   {"Extracting", Extracting},
                   {"Failed", Failed},
                   {"Cancelling", Cancelling},
                   {"Cancelled", Cancelled},
                   {"inProgress", inProgress},
                   {"Finsihing", Finsihing},
                   {"Completed", Completed},
                   {"needConfirmation", needConfirmation},
                   {"alreadyInstalled", alreadyInstalled}}) {}

// The wait threads hold a plain pointer to this object, so they have to be joined before its
// members are destroyed.
DesktopProductInstallManager::~DesktopProductInstallManager() { shutDown(); }

bool DesktopProductInstallManager::startThread(quenta::Thread& thread,
                                               quenta::ThreadFunction function, void* argument) {
  return thread.Start(function, argument);
}

// Starts one of the two wait threads, with threadMutex_ held throughout so that starts and the
// join in shutDown cannot overlap. With keepRunning a thread that is still active is left alone;
// without it the old thread is joined and replaced, so the caller must already have told it to end
// or the join would block.
DesktopProductInstallManager::StartResult DesktopProductInstallManager::startWaitThread(
    WaitThread& wait, quenta::ThreadFunction function, bool keepRunning) {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (shuttingDown_) return StartResult::ShutDown;
  if (wait.held) {
    if (keepRunning && wait.active) return StartResult::AlreadyRunning;
    // A handle the next start would overwrite: the thread is joined first.
    wait.thread.Stop(nullptr, false);
    wait.held = false;
  }
  // Both flags are set before the start because the thread clears active as its last step. Set
  // afterwards, a thread that ended at once would be marked active for good.
  wait.stop = false;
  wait.active = true;
  if (!startThread(wait.thread, function, this)) {
    wait.active = false;
    return StartResult::Failed;
  }
  wait.held = true;
  return StartResult::Started;
}

// The order matters. The flag is set first, so that a loop about to wait gets no event from
// beginWait; then the events are set, to wake a loop already waiting; then the threads are joined.
// eventMutex_ is released before the join because the threads need it in endWait. A second call
// finds no held thread and has nothing left to join.
void DesktopProductInstallManager::shutDown() {
  shuttingDown_ = true;
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    if (ackWaitEvent != nullptr) SetEvnt(ackWaitEvent);
    if (responseWaitEvent != nullptr) SetEvnt(responseWaitEvent);
  }
  std::lock_guard<std::mutex> lock(threadMutex_);
  for (WaitThread* wait : {&ackThread, &responseThread}) {
    if (!wait->held) continue;
    wait->thread.Stop(nullptr, false);
    wait->held = false;
  }
}

// Both flags are needed. A restart sets isResponseThreadRunning to true again before the old
// thread may have noticed that it was cleared, whereas stop stays true until startWaitThread has
// joined that thread. Without stop the old loop could carry on and the join would not return.
bool DesktopProductInstallManager::responseWanted() const {
  return isResponseThreadRunning && !responseThread.stop;
}

// Creates a fresh event for one round and publishes it in the field, where other threads can set
// it. Null means that no wait may begin and the loop has to leave. A non-null event must be given
// back through endWait.
QUENTA_Event_t* DesktopProductInstallManager::beginWait(QUENTA_Event_t*& field, bool forResponse) {
  std::lock_guard<std::mutex> lock(eventMutex_);
  // Checked under the lock that a set takes: a stop given before this point is seen here, one
  // given after finds the event.
  if (shuttingDown_ || (forResponse && !responseWanted())) return nullptr;
  field = CreateEvnt();
  return field;
}

// Withdraws the event before destroying it, under the mutex that each setter holds, so nobody can
// set an event that is already gone. Returns true when the loop has to leave because of shut-down.
bool DesktopProductInstallManager::endWait(QUENTA_Event_t*& field, QUENTA_Event_t* event) {
  std::lock_guard<std::mutex> lock(eventMutex_);
  field = nullptr;
  DestroyEvent(event);
  return shuttingDown_;
}

// Without a context or helper the message is dropped silently, and the caller is not told. For a
// registration it is then the acknowledgement watchdog that notices the silence.
void DesktopProductInstallManager::sendMessage(const std::string& name, const std::string& data) {
  ApplicationContext* context = Context();
  if (context != nullptr && context->skelmWrapperHelper)
    context->skelmWrapperHelper->sendMessage(name, data);
}

void DesktopProductInstallManager::connectionError(const std::string& detail) {
  if (WorkflowManager* workflow = Workflow()) workflow->handleZDSConnectionError(detail);
}

void DesktopProductInstallManager::setState(int32_t state) {
  if (WorkflowManager* workflow = Workflow()) workflow->setCurrentState(state);
}

bool DesktopProductInstallManager::isProductInstallInProgress() {
  const int32_t state = CurrentState();
  return state == WorkflowState::INSTALLING_ASYNC_PRODUCT ||
         state == WorkflowState::INSTALL_PRODUCT || state == WorkflowState::INSTALLING_PRODUCT;
}

bool DesktopProductInstallManager::isAlertPending() {
  return isErrorAlertShown || isConfirmationPending;
}

// Returns a copy taken under the lock, so that type, version, ID and button belong to the same
// message even if a new confirmation arrives meanwhile.
DesktopProductInstallManager::ProductConfirmation
DesktopProductInstallManager::pendingConfirmation() const {
  std::lock_guard<std::mutex> lock(confirmationMutex_);
  return confirmation;
}

// An installing state must be set before this call: otherwise the wait thread ends at once and the
// registration goes out with neither resends nor a timeout report. The thread is started first, so
// when that fails the error is reported and no registration is sent.
void DesktopProductInstallManager::registerWithPlindoBL() {
  const StartResult started =
      startWaitThread(ackThread, &plindoBLAckWaitingThreadProc, /*keepRunning=*/true);
  if (started == StartResult::ShutDown) return;
  if (started == StartResult::Failed) {
    CoreLog(kTag, 40, "", "%s", "Inside registerWithPlindoBL, failed to create a new thread.");
    connectionError("registerAck-waitThread-failed");
    return;
  }
  // A wait still running from an earlier registration keeps guarding this one.
  sendMessage(kRegister, "");
}

// Clearing active comes last, since startWaitThread reads it to tell a running wait from one that
// has finished and only needs joining.
void DesktopProductInstallManager::plindoBLAckWaitingThreadProc(void* manager) {
  auto* self = static_cast<DesktopProductInstallManager*>(manager);
  self->ackWaitLoop();
  self->ackThread.active = false;
}

// Waits in rounds of ackRoundMs_ until the acknowledgement sets the event, the installation leaves
// its installing states or shut-down begins. With ackResends_ at 2, the first and second timeouts
// send the registration again and the third reports "registerAck-timeout"; each later timeout
// reports it again for as long as the installing state lasts.
void DesktopProductInstallManager::ackWaitLoop() {
  if (!isProductInstallInProgress()) return;
  int32_t resends = 0;
  do {
    QUENTA_Event_t* event = beginWait(ackWaitEvent, false);
    if (event == nullptr) return;
    const int32_t result = WaitforEvent(event, static_cast<uint64_t>(ackRoundMs_));
    // A result of 1 is a timeout. Anything else, such as the event being set by the
    // acknowledgement, ends the wait.
    if (result != 1 || !isProductInstallInProgress()) {
      endWait(ackWaitEvent, event);
      return;
    }
    // A round can time out just as shut-down begins; leaving here keeps a resend or an error
    // report from following it.
    if (shuttingDown_) {
      endWait(ackWaitEvent, event);
      return;
    }
    CoreLog(kTag, 40, "", "%s", "Inside plindoBLAckWaitingThreadProc, PlindoBL register Ack TimeOUT");
    if (resends < ackResends_) {
      sendMessage(kRegister, "");
      ++resends;
    } else {
      connectionError("registerAck-timeout");
    }
    if (endWait(ackWaitEvent, event)) return;
  } while (isProductInstallInProgress());
}

void DesktopProductInstallManager::startPlindoBLResponseThread() {
  if (shuttingDown_) return;
  // The exchange lets one caller through when several ask at the same time; the others find the
  // flag already set and leave.
  if (isResponseThreadRunning.exchange(true)) {
    CoreLog(kTag, 40, "", "%s", "Inside startPlindoBLResponseThread, Thread already running.");
    return;
  }
  // keepRunning is false because the flag was clear until now: a thread still held here has been
  // told to stop or was never replaced, so it is joined and a new one started.
  const StartResult started =
      startWaitThread(responseThread, &plindoBLResponseWaitingThreadProc, /*keepRunning=*/false);
  if (started == StartResult::Started) return;
  // Cleared, so that a later call can start the watchdog again.
  isResponseThreadRunning = false;
  if (started == StartResult::ShutDown) return;
  CoreLog(kTag, 40, "", "%s", "Inside startPlindoBLResponseThread, failed to create a new thread.");
  connectionError("progress-waitThread-failed");
}

void DesktopProductInstallManager::plindoBLResponseWaitingThreadProc(void* manager) {
  auto* self = static_cast<DesktopProductInstallManager*>(manager);
  self->responseWaitLoop();
  self->responseThread.active = false;
}

// Watches for silence between status messages. Each round waits on a new event for the full
// responseRoundMs_, and resetPlindoBLTimer ends the round early, which restarts the count: with
// rounds of 60000 ms and a message after 50000 ms, the timeout moves to about 110000 ms. A timeout
// is reported only in INSTALLING_PRODUCT; in the other installing states the next round simply
// begins.
void DesktopProductInstallManager::responseWaitLoop() {
  while (isProductInstallInProgress() && responseWanted()) {
    QUENTA_Event_t* event = beginWait(responseWaitEvent, true);
    if (event == nullptr) return;
    const int32_t result = WaitforEvent(event, static_cast<uint64_t>(responseRoundMs_));
    if (endWait(responseWaitEvent, event)) return;
    if (result == 1 && CurrentState() == WorkflowState::INSTALLING_PRODUCT) {
      CoreLog(kTag, 50, "", "%s", "Inside plindoBLResponseWaitingThreadProc, PlindoBL response TimeOUT");
      deregisterForStatusMessages();
      connectionError("progress-timeout");
    }
  }
}

// There is no timer object: setting the event ends the current round of responseWaitLoop, which
// then either begins a new one or, if it was told to stop, ends. When no round is open there is
// nothing to reset.
void DesktopProductInstallManager::resetPlindoBLTimer() {
  CoreLog(kTag, 30, "", "%s", "resetting PlindoBL timer.");
  std::lock_guard<std::mutex> lock(eventMutex_);
  if (responseWaitEvent == nullptr) return;
  CoreLog(kTag, 30, "", "%s", "resetting PlindoBL timer. Timer Reset");
  SetEvnt(responseWaitEvent);
}

void DesktopProductInstallManager::updateCancelButtonState(bool enabled) {
  CoreLog(kTag, 30, "", "Cancel Button state updated %d", enabled ? 1 : 0);
  ApplicationContext* context = Context();
  if (context != nullptr && context->uiBridge) context->uiBridge->setWindowCloseButtonEnabled(enabled);
}

void DesktopProductInstallManager::deregisterForStatusMessages() { sendMessage(kDeregister, ""); }

// Entry point for the helper's messages; after shut-down has begun they are ignored, so no thread
// or alert is started by a late one.
void DesktopProductInstallManager::processPlindoBLMsg(int32_t messageType,
                                                      const std::string& payload) {
  if (shuttingDown_) return;
  switch (messageType) {
    case kRegistrationAck: {
      CoreLog(kTag, 30, "", "%s", "Inside processPlindoBLMsg, Regsiter ACK received.");
      {
        std::lock_guard<std::mutex> lock(eventMutex_);
        if (ackWaitEvent != nullptr) SetEvnt(ackWaitEvent);
      }
      // While an alert or a confirmation waits for the user the acknowledgement does not start the
      // watchdog. It is started later, by the install action or by the next status message with a
      // valid progress.
      if (!isErrorAlertShown && !isConfirmationPending) startPlindoBLResponseThread();
      return;
    }
    case kStatusMessage: {
      if (payload.empty()) {
        CoreLog(kTag, 50, "", "%s", "Inside processPlindoBLMsg, Status Msg Empty.");
        return;
      }
      ProductStatusMessage status;
      if (parseStatusMsg(payload, status))
        handleInstallStatusMsg(status);
      else
        CoreLog(kTag, 40, "", "%s", "Inside processPlindoBLMsg, Status Msg Parsing failed");
      return;
    }
    default:
      CoreLog(kTag, 40, "", "%s", "Inside processPlindoBLMsg, undefined MsgType.");
  }
}

// Accepts only messages for this product's sapCode, with the command "install" and a status listed
// in statusNames. False therefore covers messages that are simply not meant for this installation
// as well as malformed ones, and the caller drops both.
bool DesktopProductInstallManager::parseStatusMsg(const std::string& payload,
                                                  ProductStatusMessage& status) {
  if (payload.empty()) {
    CoreLog(kTag, 50, "", "%s", "Inside parseStatusMsg, Msg string is Empty");
    return false;
  }
  XMLParser parser;
  if (!parser.initWithXMLString(payload)) {
    CoreLog(kTag, 50, "", "%s", "Inside parseStatusMsg, Not able to init with XML String");
    return false;
  }
  ApplicationContext* context = Context();
  const std::string sapCode = context != nullptr ? context->configXml.getSapCode() : "";
  std::string value;
  if (!parser.stringValueForXQuery("/response/sapCode", value) || value != sapCode) {
    CoreLog(kTag, 40, "", "%s", "Inside parseStatusMsg, SapCode is different, no need to process");
    return false;
  }
  std::string command;
  parser.stringValueForXQuery("/response/status/command", command);
  if (command != "install") {
    CoreLog(kTag, 30, "", "Inside parseStatusMsg, No Need to handle command : %s", command.c_str());
    return false;
  }
  std::string name;
  parser.stringValueForXQuery("/response/status/status", name);
  CoreLog(kTag, 30, "", "Inside parseStatusMsg, status from PlindoBL : %s ", name.c_str());
  const auto found = statusNames.find(name);
  if (found == statusNames.end()) {
    CoreLog(kTag, 30, "", "Inside parseStatusMsg, status not found, ignore case : %s ",
            name.c_str());
    return false;
  }
  status.statusType = found->second;
  value.clear();
  // Only the exact text "false" changes the flag; a missing or different value leaves the default
  // of ProductStatusMessage in place. The progress and error code below likewise keep their
  // defaults when the value is absent or beyond the int range.
  if (parser.stringValueForXQuery("/response/status/cancelable", value) && value == "false")
    status.cancelable = false;
  value.clear();
  int32_t number = 0;
  if (parser.stringValueForXQuery("/response/status/totalProgressPercent", value) &&
      LeadingInt(value, number))
    status.totalProgress = number;
  if (status.statusType == needConfirmation) {
    // Rejected before parseConfirmationMsg runs, so a message without a type does not replace the
    // confirmation already stored.
    if (!parser.nodeExistsXQuery("/response/status/confirmationDetails/confirmationType")) {
      CoreLog(kTag, 50, "", "%s", "Inside parseStatusMsg, confirmationType not present");
      return false;
    }
    return parseConfirmationMsg(payload, status);
  }
  if (status.statusType == Failed) {
    value.clear();
    if (parser.stringValueForXQuery("/response/status/errorDetails/errorCode", value) &&
        LeadingInt(value, number))
      status.errorCode = number;
  }
  return true;
}

// Fills status.errorParam with the detail that the alert shows, which depends on the confirmation
// type, and stores the rest for productPerformAction to send back. The confirmation is stored even
// when no continue button was found; false then only keeps the status from being handled.
bool DesktopProductInstallManager::parseConfirmationMsg(const std::string& payload,
                                                        ProductStatusMessage& status) {
  XMLParser parser;
  if (!parser.initWithXMLString(payload)) {
    CoreLog(kTag, 50, "", "%s", "Inside parseConfirmationMsg, Not able to init with XML inMsgString");
    return false;
  }
  const std::string details = "/response/status/confirmationDetails/";
  ProductConfirmation parsed;
  parser.stringValueForXQuery(details + "confirmationID", parsed.confirmationID);
  parser.stringValueForXQuery(details + "confirmationVersion", parsed.confirmationVersion);
  parser.stringValueForXQuery(details + "confirmationType", parsed.confirmationType);
  if (parsed.confirmationType == "ConflictingProcess")
    parser.stringValueForXQuery(details + "confirmationBody/conflictingProcessesList",
                                status.errorParam);
  else if (parsed.confirmationType == "PLRUninstallInfo")
    parser.stringValueForXQuery(details + "additionalData/uninstallProductName", status.errorParam);

  int count = 0;
  XMLNodeList buttons = parser.getNodeListForXQuery(details + "confirmationButtons", &count);
  // Each button is turned back into XML text and parsed as a document of its own, which is why the
  // queries below start at /confirmationButtons. A button that cannot be read is skipped, and the
  // first one with the value "continue" and an ID wins.
  for (int i = 0; i < count; ++i) {
    std::string xml;
    XMLNode node = parser.getNodeAtIndexFromNodeList(buttons, i);
    if (node == nullptr || !parser.getNodeXMLStringOfNode(node, xml)) {
      CoreLog(kTag, 50, "", "%s",
              "Inside parseConfirmationMsg, Error in getting XML string of buttonNode node");
      continue;
    }
    XMLParser button;
    if (!button.initWithXMLString(xml)) {
      CoreLog(kTag, 50, "", "%s",
              "Inside parseConfirmationMsg, Not able to init with confirmationButton XML String");
      continue;
    }
    std::string value, id;
    if (button.stringValueForXQuery("/confirmationButtons/value", value) && value == "continue" &&
        button.stringValueForXQuery("/confirmationButtons/id", id)) {
      parsed.continueButtonID = id;
      break;
    }
  }
  const bool usable = !parsed.continueButtonID.empty();
  {
    std::lock_guard<std::mutex> lock(confirmationMutex_);
    confirmation = parsed;
  }
  if (!usable) {
    CoreLog(kTag, 50, "", "%s", "Inside parseConfirmationMsg, continueButtonID empty");
    return false;
  }
  return true;
}

// Applies one accepted status message. The steps common to all statuses come first, then failure,
// then completion by progress, and last the actions of the single statuses. A message that arrives
// outside the installing states changes nothing.
void DesktopProductInstallManager::handleInstallStatusMsg(const ProductStatusMessage& status) {
  if (!isProductInstallInProgress()) {
    CoreLog(kTag, 40, "", "%s", "Got progress message after product installation is done.");
    return;
  }
  updateCancelButtonState(status.cancelable);
  resetPlindoBLTimer();
  // A progress within 0 to 100 shows that the installation is moving again, so a pending alert is
  // cleared and the watchdog, which the error path stops, is started anew. A confirmation or
  // failure in this same message raises its alert again further down.
  if (status.totalProgress >= 0 && status.totalProgress <= 100) {
    if (ViewMediatorBase* view = Mediator()) view->updateProductProgress(status.totalProgress);
    if (isAlertPending()) {
      if (WorkflowManager* workflow = Workflow()) workflow->clearErrorState();
      isErrorAlertShown = false;
      isConfirmationPending = false;
      startPlindoBLResponseThread();
    }
  }
  // Tested before the progress, so that a failure reported with 100 percent is not taken for a
  // finished installation.
  if (status.statusType == Failed) {
    // A conflicting process is shown through the confirmation path instead, where showConfirmation
    // raises the alert with this same code and the list of processes.
    if (status.errorCode != kConflictingProcessError) {
      ProductErrorRecord error;
      error.code = status.errorCode;
      getProductErrorKey(error, "");
    }
    return;
  }
  // From here 100 percent counts as finished whatever the status says: an inProgress message with
  // 100 ends the installation just as Completed does, and a confirmation in such a message is not
  // shown.
  if (status.totalProgress == 100) {
    deregisterForStatusMessages();
    setState(WorkflowState::POST_PRODUCT_INSTALL);
    return;
  }
  switch (status.statusType) {
    case Extracting:
      if (ViewMediatorBase* view = Mediator()) view->updateProductExtractProgress();
      break;
    case Completed:
    case alreadyInstalled:
      deregisterForStatusMessages();
      setState(WorkflowState::POST_PRODUCT_INSTALL);
      break;
    case needConfirmation:
      showConfirmation(status);
      break;
    default:
      break;
  }
}

// Marks the confirmation as pending first and takes that back when there is nothing to show: for a
// type not handled here, or a conflict without a process list. While the mark stays set, the next
// install action is sent as the answer to the confirmation.
void DesktopProductInstallManager::showConfirmation(const ProductStatusMessage& status) {
  isConfirmationPending = true;
  const std::string type = pendingConfirmation().confirmationType;
  if (type == "PLRUninstallInfo") {
    ApplicationContext* context = Context();
    ViewMediatorBase* view = Mediator();
    std::string text = view != nullptr ? view->getLocalizedString(kInteropKey) : "";
    if (context != nullptr) {
      ReplaceAll(text, "{appName}", context->configXml.getProductName());
      ReplaceAll(text, "{version}", context->configXml.getVersion());
    }
    ReplaceAll(text, "{errorParam}",
               status.errorParam.empty() ? kDefaultUninstallName : status.errorParam);
    if (WorkflowManager* workflow = Workflow()) {
      workflow->setAlertText("C714");
      workflow->showConfirmationAlert(text, std::string(kInteropKey) + ".title", "", 0, "", 6);
    }
  } else if (type == "ConflictingProcess") {
    if (!status.errorParam.empty()) {
      // The conflict uses the error alert, so getProductErrorKey also stops the watchdog while the
      // user decides. isConfirmationPending stays set beside isErrorAlertShown, which turns the
      // following install action into a confirmation.
      ProductErrorRecord error;
      error.code = kConflictingProcessError;
      getProductErrorKey(error, status.errorParam);
    } else {
      isConfirmationPending = false;
      CoreLog(kTag, 50, "", "%s", "Inside handleInstallStatusMsg, statusMsg.errorParam empty");
    }
  } else {
    isConfirmationPending = false;
    CoreLog(kTag, 40, "", "Inside handleInstallStatusMsg, Vinto not handling confirmationType : %s",
            type.c_str());
  }
}

// Builds and sends the request for a user action. kActionInstall has two meanings: normally it
// asks for the installation, but with a confirmation pending it sends the stored answer under
// kConfirmAction. An unknown action is logged and changes nothing.
void DesktopProductInstallManager::productPerformAction(int32_t action) {
  std::string message = kPerformAction;
  std::string command;
  bool confirm = false;
  switch (action) {
    case kActionInstall:
      command = "install";
      isErrorAlertShown = false;
      startPlindoBLResponseThread();
      // Reads and clears the mark in one step, so that one confirmation is answered once even if
      // the action comes twice; the second goes out as a plain install request.
      confirm = isConfirmationPending.exchange(false);
      break;
    case kActionLaunch:
      command = "launch";
      break;
    case kActionCancel:
      command = "cancel";
      break;
    default:
      CoreLog(kTag, 50, "", "%s", "Inside productPerformAction, undefined request");
      return;
  }
  ApplicationContext* context = Context();
  const std::string sapCode = context != nullptr ? context->configXml.getSapCode() : "";
  const std::string version = context != nullptr ? context->configXml.getVersion() : "";
  XMLParser parser;
  XMLNode root = nullptr;
  // Each step runs only if those before it succeeded, so a request that could not be built
  // completely is not sent.
  bool built = parser.initWithXMLString("<data/>") && parser.getRootNode(root) && root != nullptr;
  if (built && confirm) {
    const ProductConfirmation pending = pendingConfirmation();
    message = kConfirmAction;
    // A "ConflictingProcess" confirmation is answered with the command "conflict", any other type
    // with "plrUninstallInfo". The command, sapCode and version nodes below are added to
    // confirmations and plain requests alike.
    command = pending.confirmationType == "ConflictingProcess" ? "conflict" : "plrUninstallInfo";
    built = parser.createNodeWithNameAndValue("confirmationSAPCode", sapCode, root) &&
            parser.createNodeWithNameAndValue("confirmationType", pending.confirmationType, root) &&
            parser.createNodeWithNameAndValue("confirmationVersion", pending.confirmationVersion,
                                              root) &&
            parser.createNodeWithNameAndValue("confirmationValue", pending.continueButtonID, root) &&
            parser.createNodeWithNameAndValue("confirmationID", pending.confirmationID, root);
  }
  std::string xml;
  built = built && parser.createNodeWithNameAndValue("command", command, root) &&
          parser.createNodeWithNameAndValue("sapCode", sapCode, root) &&
          parser.createNodeWithNameAndValue("version", version, root) && parser.getXMLString(xml);
  if (!built) {
    CoreLog(kTag, 50, "", "Inside productPerformAction, could not build the %s request",
            command.c_str());
    return;
  }
  sendMessage(message, xml);
}

// Shows the alert for an error and puts the installation on hold: the window can be closed again,
// the watchdog ends, and isErrorAlertShown stays set until an install action or a valid progress
// clears it. It returns nothing; the keys go straight to the workflow manager.
void DesktopProductInstallManager::getProductErrorKey(const ProductErrorRecord& error,
                                                      const std::string& errorParam) {
  updateCancelButtonState(true);
  // stop is set before isResponseThreadRunning is cleared, because a restart can pass as soon as
  // that flag is false and then resets stop for its new thread; the other way round, this line
  // could stop the new thread. The wake-up comes after both, so that the woken loop finds itself
  // unwanted instead of beginning another round.
  responseThread.stop = true;
  isResponseThreadRunning = false;
  isErrorAlertShown = true;
  resetPlindoBLTimer();  // the response wait wakes and ends
  const ErrorKeys keys = KeysForCode(error.code);
  if (WorkflowManager* workflow = Workflow())
    workflow->showErrorAlert(keys.messageKey, keys.alertType, std::to_string(error.code),
                             errorParam, keys.titleKey, "", !errorParam.empty(), keys.fixes,
                             kOriginProduct, keys.description);
}
