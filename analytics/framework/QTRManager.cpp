/*
 * Uploads tracking events one at a time as XML and compares the GUID in the reply with the event's
 * own. createClientAppDescriptor stores a source name under a new GUID; sendEvents looks that GUID
 * up through the item's context, stamps the event, wraps it in an eventList and posts it.
 * descriptorsLock_ guards the descriptor map, and a separate mutex guards the single instance.
 */
#include "QTRManager.h"

#include "AnalyticsTimings.h"
#include "AnalyticsUtils.h"
#include "Logger.h"
#include "QTREvent.h"
#include "XMLParser.h"

namespace AnalyticsFramework {

namespace {

quenta::Mutex& QTRManagerMutex() {
  static quenta::Mutex mutex;
  return mutex;
}

QTRManager* g_instance = nullptr;  // under QTRManagerMutex

}  // namespace

QTRManager* QTRManager::getInstance() {
  quenta::ScopedLock guard(QTRManagerMutex());
  if (g_instance == nullptr) g_instance = new QTRManager();
  return g_instance;
}

// Deleting under the lock keeps getInstance from handing out a manager that is going away. The
// descriptor handles point into its map and end with it.
void QTRManager::destroyInstance() {
  quenta::ScopedLock guard(QTRManagerMutex());
  delete g_instance;
  g_instance = nullptr;
}

// The number picks host and path separately: 2 and 3 share the qa host but only 3 adds env=qa2, 4
// to 6 share the stage host but only 5 adds env=PR-Prod, and numbers outside 1 to 6 keep the
// defaults. A replaced host still gets the path of its number.
void QTRManager::environmentAddress(int environment, std::string& endpoint, std::string& path) {
  const char* host = "qtr.velmora-services.invalid";
  path = "/hsmessaging/rest";
  switch (environment) {
    case 1:
      host = "qtr-dev.velmora-services.invalid";
      break;
    case 2:
    case 3:
      host = "qtr-qa.velmora-services.invalid";
      if (environment == 3) path = "/hsmessaging/rest?env=qa2";
      break;
    case 4:
    case 5:
    case 6:
      host = "qtr-stage.velmora-services.invalid";
      if (environment == 5) path = "/hsmessaging/rest?env=PR-Prod";
      break;
    default:
      break;
  }
  endpoint = serviceBaseAddress("eventTracking", std::string("https://") + host);
}

int QTRManager::init(quenta::Logger* newLogger, int environment, const char* user,
                     const char* password) {
  if (initialized_) return kAnalyticsSuccess;
  initialized_ = true;
  logger = newLogger;
  environmentAddress(environment, endpoint, requestPath);
  setProxyCredentials(user, password);
  startProcessor();
  return kAnalyticsSuccess;
}

// The chain stops at the first step that fails; the text is asked for only after all three
// children are in.
bool buildClientAppDescriptorXML(const std::string& name, const std::string& version,
                                 const std::string& prefix, std::string& out) {
  XMLParser parser;
  XMLNode root = nullptr;
  return parser.initWithXMLString("<ClientAppDescriptor/>") && parser.getRootNode(root) &&
         root != nullptr && parser.createNodeWithNameAndValue("clientAppName", name, root) &&
         parser.createNodeWithNameAndValue("clientAppVersion", version, root) &&
         parser.createNodeWithNameAndValue("qtrPrefix", prefix, root) && parser.getXMLString(out);
}

int QTRManager::createClientAppDescriptor(const char** outHandle, const char* name,
                                          const char* version, const char* prefix) {
  if (outHandle == nullptr || name == nullptr || version == nullptr || prefix == nullptr) {
    return kAnalyticsBadArgument;
  }
  Descriptor descriptor;
  if (!buildClientAppDescriptorXML(name, version, prefix, descriptor.xml)) {
    if (logger) logger->Error("", "Error contructing CAD xml");
    return kAnalyticsXmlNotBuilt;
  }
  // Becomes the eventSource of an event sent with this descriptor: prefix P, name App and version
  // 1.0 give P.App.1.0.
  descriptor.source = std::string(prefix) + "." + name + "." + version;
  std::string guid;
  if (!createEventGUID(guid)) return kAnalyticsNoGuid;
  quenta::ScopedLock guard(descriptorsLock_);
  // Map nodes stay in place as others are added, so handles given out earlier remain valid.
  auto inserted = descriptors_.emplace(guid, descriptor);
  // The key's characters live as long as the entry: until the manager goes.
  *outHandle = inserted.first->first.c_str();
  return kAnalyticsSuccess;
}

int QTRManager::createEvent(char** outHandle, const char* eventCode, const char* eventSubCode,
                            const char* userGuid, const char* eventReqActionCode,
                            const char* userTID, const char* blob) {
  // Only the two codes are required and must not be empty. The other four may be null; they then
  // stay empty and toXML leaves them out.
  if (outHandle == nullptr || eventCode == nullptr || eventSubCode == nullptr ||
      *eventCode == '\0' || *eventSubCode == '\0') {
    return kAnalyticsBadArgument;
  }
  std::unique_ptr<QTREvent> event(new QTREvent);
  event->eventCode = eventCode;
  event->eventSubCode = eventSubCode;
  if (userGuid != nullptr) event->userGuid = userGuid;
  if (eventReqActionCode != nullptr) event->eventReqActionCode = eventReqActionCode;
  if (userTID != nullptr) event->userTID = userTID;
  if (blob != nullptr) event->blob = blob;
  return addNewEvent(std::move(event), outHandle);
}

int QTRManager::sendEvents(const std::vector<AnalyticsData*>& batch) {
  AnalyticsData* item = batch.empty() ? nullptr : batch.front();
  if (item == nullptr || !item->event) return kAnalyticsBadArgument;
  QTREvent* event = dynamic_cast<QTREvent*>(item->event.get());
  if (event == nullptr) return kAnalyticsBadArgument;
  const char* context = static_cast<const char*>(item->sendContext);
  std::string source;
  {
    quenta::ScopedLock guard(descriptorsLock_);
    // The lookup goes by text, not by pointer. The source is copied out so that the lock is
    // released before the upload.
    auto found = context == nullptr ? descriptors_.end() : descriptors_.find(context);
    if (found == descriptors_.end()) return kAnalyticsNoSuchDescriptor;
    source = found->second.source;
  }

  // The time of the upload, not of createEvent; a resend reuses the finished body and so the same
  // time.
  event->eventDts = getCurrentTimeStamp();
  event->eventSource = source;
  event->setProperty("TimeStamp", event->eventDts.c_str());
  if (!event->hasProperty("btxWorkflowID")) {
    const std::string id = getWorkflowID(kWorkflowIdKindEvents);
    if (!id.empty()) event->setProperty("btxWorkflowID", id.c_str());
  }

  std::string eventXml;
  std::string body;
  XMLParser eventDocument;
  XMLParser listDocument;
  XMLNode eventRoot = nullptr;
  XMLNode listRoot = nullptr;
  // Each step needs the one before it: the event's text is parsed again so that its root can be
  // put under eventList in a second document.
  if (!event->toXML(eventXml) || !eventDocument.initWithXMLString(eventXml) ||
      !eventDocument.getRootNode(eventRoot) || eventRoot == nullptr ||
      !listDocument.initWithXMLString("<eventList/>") || !listDocument.getRootNode(listRoot) ||
      listRoot == nullptr || !listDocument.addChildToNode(eventRoot, listRoot) ||
      !listDocument.getXMLString(body)) {
    if (logger) logger->Error("", "Error contructing raw xml to post to qtr");
    return kAnalyticsXmlNotBuilt;
  }

  const quenta::HTTPParameterMap headers = {{"Content-Type", "text/xml"}};
  int result = kAnalyticsUploadFailed;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::string response;
    result = SendEvent(this, response, body, {}, headers);
    // A failed upload ends here; only a successful one without the right acknowledgement is sent
    // again.
    if (result != kAnalyticsSuccess) break;
    std::string acknowledged;
    XMLParser ack;
    // A reply that does not parse leaves the GUID empty, which matches no event that has one.
    // After a second mismatch the result is still success.
    if (ack.initWithXMLString(response)) {
      ack.stringValueForXQuery("/EventListAck/EventAck/@eventGuid", acknowledged);
    }
    if (acknowledged == event->eventGuid) {
      if (logger) logger->Debug("QTR: Events sent successfully. Response Guid Matched");
      break;
    }
    if (attempt == 2) {
      if (logger) logger->Info("QTR: Retrial also failed; Ignoring this event...");
      break;
    }
    if (logger) logger->Info("QTR: Events sent successfully but response didn't come; trying once again...");
    if (!pauseBeforeResend(GetAnalyticsTimings().resendPauseMs)) break;
  }
  return result;
}

}  // namespace AnalyticsFramework
