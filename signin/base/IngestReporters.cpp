/*
 * Turns the outcome of network calls, storage accesses and workflows into ingest events. A failed
 * call or access is queued at once as an error event with count 1, while a success only raises a
 * per-step tally in one process-wide, mutex-guarded counter object. The summary functions take
 * such a count and post it as a single info event, so many successes cost one event. Every path
 * stops early while ingest is inactive, and storage results also pass a filter of ignored error
 * texts.
 */
#include <json/json.h>

#include <memory>
#include <sstream>

#include "platform/JsonReader.h"
#include "signin/base/APIStatusResult.h"
#include "signin/base/GetTolvProfileResult.h"
#include "signin/base/LibraryComponents.h"
#include "signin/base/TolvIngestManager.h"
#include "signin/base/TolvIngestReporters.h"
#include "signin/base/TolvLibFactory.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

struct ConfigIds {
  std::string clientId;
  std::string scope;
};

// Reads the configuration afresh on each call, so an event carries the ids current when it is
// posted. Without a configuration both texts stay empty and the event is still posted. The scope
// ends up in the events' service code field.
ConfigIds CurrentConfigIds() {
  ConfigIds ids;
  if (std::shared_ptr<const TolvLibConfig> config = TolvLibFactory::GetInstance()->GetConfig()) {
    ids.clientId = config->GetClientId();
    ids.scope = config->GetScope();
  }
  return ids;
}

// The match is on the exact text, not on a number. The set is allocated once and never freed, so
// it stays usable while other static objects are destroyed at exit.
const std::set<std::string>& GetIgnoredStorageErrors() {
  static const std::set<std::string>* ignored = new std::set<std::string>{"-25299", "-25300"};
  return *ignored;
}

// The parts of a workflow an event names: ids, urls and window sizes.
struct WorkflowSummary {
  std::string id, type, entryUrl, interceptUrl, size;
};

// A missing or null member gives an empty text. A value that is not a string is written as JSON
// without indentation, so the number 42 becomes "42" instead of failing the whole workflow.
std::string Text(const Json::Value& root, const char* name) {
  const Json::Value& value = root[name];
  if (value.isNull()) return std::string();
  if (value.isString()) return value.asString();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// A missing or null side counts as 0, so {"width":400} gives "[400x0]". If the member is not an
// object, or a side cannot be converted to int, the result is false and out keeps its old value.
bool Dimensions(const Json::Value& root, const char* name, std::string& out) {
  const Json::Value& value = root[name];
  if (!value.isObject()) return false;
  try {
    const int width = value["width"].isNull() ? 0 : value["width"].asInt();
    const int height = value["height"].isNull() ? 0 : value["height"].asInt();
    out = "[" + std::to_string(width) + "x" + std::to_string(height) + "]";
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// On false the summary may be partly filled and must not be used. A bad or absent dimension only
// leaves its part out of the size, which with two parts present reads like "Init:[400x600]
// Min:[300x200]".
bool ReadWorkflow(const std::string& text, WorkflowSummary& summary) {
  try {
    Json::Value root;
    if (!platform::ParseJsonObject(text, &root)) return false;
    summary.id = Text(root, "id");
    summary.type = Text(root, "type");
    summary.entryUrl = Text(root, "entryUrl");
    summary.interceptUrl = Text(root, "interceptUrl");
    std::string part;
    if (Dimensions(root, "initialDimensions", part)) summary.size += "Init:" + part;
    if (Dimensions(root, "minDimensions", part)) summary.size += " Min:" + part;
    if (Dimensions(root, "maxDimensions", part)) summary.size += " Max:" + part;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The status travels only with a failure; a success is tallied by step alone.
void ReportStorage(int32_t step, int32_t status, const std::string& osErrorText, bool failed) {
  // Ignored statuses are neither posted nor counted.
  if (!IsReportableStorageError(osErrorText)) return;
  if (failed) {
    PostTolvIngestStorageEvent(step, status, osErrorText, kIngestEventError, 1);
  } else {
    CountIngestSuccess(step, kIngestStorageAccess);
  }
}

}  // namespace

// Never destroyed, so threads still reporting during process exit find a live object.
TolvIngestSuccessCounters& TolvIngestSuccessCounters::GetInstance() {
  static TolvIngestSuccessCounters* instance = new TolvIngestSuccessCounters;
  return *instance;
}

// The first call for a step fixes its kind; later calls only raise the count, even if they pass
// another kind. Entries and the step set change under the same lock, so they stay in agreement.
void TolvIngestSuccessCounters::Add(int32_t step, int32_t kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(step);
  if (found == entries_.end()) {
    entries_[step] = Entry{kind, 1};
    steps_.insert(step);
  } else {
    ++found->second.count;
  }
}

// Stays true after TakeCount, which zeroes the count but keeps the entry.
bool TolvIngestSuccessCounters::Contains(int32_t step) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count(step) != 0;
}

int32_t TolvIngestSuccessCounters::GetKind(int32_t step) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(step);
  return found == entries_.end() ? 0 : found->second.kind;
}

// Reading and zeroing happen under one lock, so a success added at the same time lands either in
// this count or in the next one and is neither lost nor counted twice. A second call with no Add
// between them returns 0.
uint64_t TolvIngestSuccessCounters::TakeCount(int32_t step) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(step);
  if (found == entries_.end()) return 0;
  const uint64_t count = found->second.count;
  found->second.count = 0;
  return count;
}

// Returns a copy, so the caller can walk the steps without the lock and call TakeCount for each.
// Handing out a reference would let Add change the set during the walk.
std::set<int32_t> TolvIngestSuccessCounters::GetSteps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return steps_;
}

bool IsReportableStorageError(const std::string& osErrorText) {
  return GetIgnoredStorageErrors().count(osErrorText) == 0;
}

void PostTolvIngestNetworkEvent(int32_t step, const std::string& clientId,
                                const std::string& serviceCode, int32_t errorCode,
                                int32_t osErrorCode, const std::string& apiName,
                                const std::string& contextGuid, int32_t eventType,
                                uint64_t count) {
  if (!TolvIngestManager::IsIngestActive()) return;
  TolvIngestManager::QueueEvent(std::make_shared<TolvIngestNetworkEvent>(
      step, clientId, serviceCode, errorCode, osErrorCode, apiName, contextGuid, eventType,
      count));
}

void PostTolvIngestWorkflowEvent(int32_t step, const std::string& clientId,
                                 const std::string& serviceCode, const std::string& contentId,
                                 const std::string& contentCategory,
                                 const std::string& contentAction,
                                 const std::string& destinationUrl,
                                 const std::string& contentSize, int32_t errorCode,
                                 int32_t eventType, uint64_t count) {
  if (!TolvIngestManager::IsIngestActive()) return;
  TolvIngestManager::QueueEvent(std::make_shared<TolvIngestWorkflowEvent>(
      step, clientId, serviceCode, contentId, contentCategory, contentAction, destinationUrl,
      contentSize, errorCode, eventType, count));
}

// Repeats the ignored-text check of ReportStorage because this function can also be called
// directly.
void PostTolvIngestStorageEvent(int32_t step, int32_t errorCode, const std::string& osErrorText,
                                int32_t eventType, uint64_t count) {
  if (!TolvIngestManager::IsIngestActive() || !IsReportableStorageError(osErrorText)) return;
  TolvIngestManager::QueueEvent(
      std::make_shared<TolvIngestStorageEvent>(step, errorCode, osErrorText, eventType, count));
}

// Successes that happen while ingest is inactive are dropped, not saved for a later start.
void CountIngestSuccess(int32_t step, int32_t kind) {
  if (TolvIngestManager::IsIngestActive()) TolvIngestSuccessCounters::GetInstance().Add(step, kind);
}

// The tally holds no client ids, so the summary uses those configured now, even for successes that
// were reported with other ids.
void PostNetworkSuccessSummary(int32_t step, uint64_t count) {
  const ConfigIds ids = CurrentConfigIds();
  PostTolvIngestNetworkEvent(step, ids.clientId, ids.scope, 0, 0, "", "", kIngestEventInfo,
                             count);
}

// A lone success of kStepGetPrincipal posts nothing, whereas a count of 2 posts one event with
// count 2. The error text "0" is not in the ignored set, so the summary passes the filter.
void PostStorageSuccessSummary(int32_t step, uint64_t count) {
  if (step == kStepGetPrincipal && count == 1) return;
  PostTolvIngestStorageEvent(step, 0, "0", kIngestEventInfo, count);
}

// The caller's client id and scope reach only the error event; a success keeps just the step and
// the network kind.
void ReportKavixCallResult(int step, const std::string& clientId, const std::string& scope,
                           int errorCode, int /*httpStatus*/, int osErrorCode,
                           const std::string& apiName, const std::string& contextGuid,
                           bool failed) {
  if (failed) {
    PostTolvIngestNetworkEvent(step, clientId, scope, errorCode, osErrorCode, apiName,
                               contextGuid, kIngestEventError, 1);
  } else {
    CountIngestSuccess(step, kIngestNetworkAccess);
  }
}

void ReportWebApiCallResult(int step, int errorCode, int /*httpStatus*/, int osErrorCode,
                            const std::string& apiName, const std::string& contextGuid,
                            bool failed) {
  if (failed) {
    const ConfigIds ids = CurrentConfigIds();
    PostTolvIngestNetworkEvent(step, ids.clientId, ids.scope, errorCode, osErrorCode, apiName,
                               contextGuid, kIngestEventError, 1);
  } else {
    CountIngestSuccess(step, kIngestNetworkAccess);
  }
}

// Empty or unreadable workflow text yields no event. A null profile is allowed and reports error
// code 0.
void ReportWorkflowEvent(int step, const std::string& workflowJson,
                         const GetTolvProfileResult* profile) {
  if (workflowJson.empty()) return;
  WorkflowSummary workflow;
  if (!ReadWorkflow(workflowJson, workflow)) return;
  const int32_t errorCode = profile ? profile->GetStatus().value() : 0;
  const ConfigIds ids = CurrentConfigIds();
  PostTolvIngestWorkflowEvent(step, ids.clientId, ids.scope, workflow.id, workflow.type,
                              workflow.entryUrl, workflow.interceptUrl, workflow.size, errorCode,
                              kIngestEventError, 1);
}

// The kind is used directly as the event's step number. The five content fields stay empty because
// no workflow text is at hand here.
void ReportProfileEvent(int kind, const APIStatusResult<GetTolvProfileResult>& profile,
                        int /*mode*/) {
  // Reporting must never reach the caller: an event that cannot be made is dropped.
  try {
    const int32_t status = profile.status.value();
    const int32_t eventType = profile.IsSuccess() ? kIngestEventInfo : kIngestEventError;
    const ConfigIds ids = CurrentConfigIds();
    PostTolvIngestWorkflowEvent(kind, ids.clientId, ids.scope, "", "", "", "", "", status,
                                eventType, 1);
  } catch (...) {
  }
}

void ReportKeychainAccessResult(int accessKind, const std::string& osErrorText, bool failed) {
  // Kinds 2 to 5 keep this step and differ only in status: a failure of kind 3 is reported as step
  // 25 with status 240. Only kinds 1 and 6 move to steps of their own, and an unknown kind keeps
  // both defaults.
  int32_t step = 25;
  int32_t status = 503;
  switch (accessKind) {
    case 1: step = 34; status = 503; break;
    case 2: status = 239; break;
    case 3: status = 240; break;
    case 4: status = 241; break;
    case 5: status = 239; break;
    case 6: step = 33; status = 503; break;
    default: break;
  }
  ReportStorage(step, status, osErrorText, failed);
}

// Unlike ReportKeychainAccessResult, the step comes from the caller and the kind selects only the
// status. Kinds outside 2 to 5 report 503.
void ReportKeychainAttributeResult(int attributeKind, const std::string& osErrorText, int step,
                                   bool failed) {
  int32_t status = 503;
  switch (attributeKind) {
    case 2: status = 239; break;
    case 3: status = 240; break;
    case 4: status = 241; break;
    case 5: status = 239; break;
    default: break;
  }
  ReportStorage(step, status, osErrorText, failed);
}

void ReportStorageItemResult(const std::string& itemName, int operationKind,
                             const std::string& osErrorText, bool failed) {
  struct Row {
    const char* name;
    int32_t read, remove, modify, create, createStatus;
  };
  // Steps for read, delete, modify and create; the create status differs per item.
  static const Row rows[] = {{"User DT", 35, 53, 44, 26, 219},
                             {"Username", 36, 54, 45, 27, 103},
                             {"Password", 37, 55, 46, 27, 103},
                             {"User OS Info", 41, 59, 50, 29, 242},
                             {"User Profile", 40, 58, 49, 29, 242}};
  // These values remain for an item name that is not in the table, whatever the operation.
  int32_t step = 25;
  int32_t status = 503;
  for (const Row& row : rows) {
    if (itemName != row.name) continue;
    // Operation 3 is modify and 4 is delete, the reverse of the column order, so match by field
    // and not by position. Any number other than 2, 3 or 4 counts as create. For "Password",
    // operation 3 gives step 46 with status 240, and a create gives step 27 with status 103.
    // "Username" shares that create step, so their create successes fall into one tally.
    switch (operationKind) {
      case 2: step = row.read; status = 239; break;
      case 4: step = row.remove; status = 241; break;
      case 3: step = row.modify; status = 240; break;
      default: step = row.create; status = row.createStatus; break;
    }
  }
  ReportStorage(step, status, osErrorText, failed);
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
