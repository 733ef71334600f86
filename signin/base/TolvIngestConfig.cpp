/*
 * Turns the numbers of ingest events into their texts and holds the user id that goes with those
 * events. The conversions are lookups in fixed tables and share no state. The id comes from the
 * "authId" of a profile document, is handed out by GetUserId and is emptied by ClearUser, which
 * the token invalidation calls; these take mutex_, so they may run on different threads.
 */
#include "signin/base/TolvIngestConfig.h"

#include <json/json.h>

#include <map>
#include <memory>
#include <sstream>

#include "platform/JsonReader.h"
#include "signin/base/GetTolvProfileResult.h"
#include "signin/base/LibraryLog.h"
#include "signin/base/Logger.h"

namespace zorvo {
namespace tolv {
namespace internal {

const char kIngestCategory[] = "DESKTOP";
const char kIngestComponentName[] = "Tolv Library";
const char kIngestComponentVersion[] = "1.29.0.5";
const char kIngestPlatform[] = "Mac-x86:64";
const char kIngestType[] = "ostrel";
const char kIngestProject[] = "deri-ziv-odoririd";
const char kIngestDefaultLanguage[] = "en_US";
const char kIngestErrorType[] = "RESPONSE_PROVISIONAL";
const char kIngestNotDefined[] = "NotDefine";

namespace {

const char kTag[] = "TolvIngestConfig";

enum class Table { WorkflowKind, Step, Value };

// An unknown value is logged as an error and still yields a text: workflow kind 5 gives
// "NotDefine". The last argument only selects the wording of the log line.
std::string Lookup(const std::map<int32_t, const char*>& table, int32_t value, Table which) {
  auto found = table.find(value);
  if (found != table.end()) return found->second;
  const char* name = "ConvertEnumToStr";
  switch (which) {
    case Table::WorkflowKind:
      LibraryLog(kTag, kLogError, "", "%s : Error - Ingest Event Workflow: %d Mapping Not Found",
                 name, value);
      break;
    case Table::Step:
      LibraryLog(kTag, kLogError, "", "%s : Error - Ingest Event SubType: %d Mapping Not Found",
                 name, value);
      break;
    case Table::Value:
      LibraryLog(kTag, kLogError, "", "%s : Error - Ingest Event Value: %d Mapping Not Found",
                 name, value);
      break;
  }
  return kIngestNotDefined;
}

}  // namespace

TolvIngestConfig& TolvIngestConfig::GetInstance() {
  // The language makes this initialisation safe between threads, and since the object is never
  // deleted it can be used until the process ends.
  static TolvIngestConfig* instance = new TolvIngestConfig;
  return *instance;
}

std::string TolvIngestConfig::ConvertEnumToStr(IngestWorkflowKind kind) {
  static const std::map<int32_t, const char*> table = {
      {2, "Workflow Notification"}, {3, "Network Access"}, {4, "Storage Access"}};
  return Lookup(table, kind, Table::WorkflowKind);
}

std::string TolvIngestConfig::ConvertStepToStr(IngestEventStep step) {
  // The numbering has gaps, and a step from one, such as 15 to 20, gives "NotDefine". Steps 1 and
  // 12 share a text, so a text does not always lead back to one number.
  static const std::map<int32_t, const char*> table = {
      {1, "GetProfile"},          {2, "IPU"},
      {3, "ChangedDetected"},     {4, "Signout"},
      {5, "Signin"},              {6, "WorkflowError"},
      {7, "RunWFProcessForCEF"},  {8, "GetKavixAccessToken"},
      {9, "GetKavixProfile"},     {10, "GetKavixContinueToken"},
      {11, "RevokeDeviceToken"},  {12, "GetProfile"},
      {13, "Initial"},            {14, "Subsequent"},
      {21, "GetErrorWF"},         {22, "GetManageAccountWF"},
      {23, "GetAltSigninWF"},     {24, "GetAdhocWF"},
      {25, "StorageGenericError"}, {26, "StoragePrincipal"},
      {27, "StorageProxy"},       {29, "StorageProfile"},
      {33, "StorageUnlockFail"},  {34, "StorageCreateAccessFail"},
      {35, "GetPrincipal"},       {36, "GetProxyUsername"},
      {37, "GetProxyPwd"},        {40, "GetUserProfile"},
      {41, "GetUserOsGUID"},      {44, "SavePrincipal"},
      {45, "SaveProxyUsername"},  {46, "SaveProxyPassword"},
      {49, "SaveUserProfile"},    {50, "SaveUserOsGUID"},
      {53, "DeletePrincipal"},    {54, "DeleteProxyUsername"},
      {55, "DeleteProxyPassword"}, {58, "DeleteUserProfile"},
      {59, "DeleteUserOsGuid"},   {62, "ACLCopyContents"},
      {63, "ACLSetContents"},     {64, "CopyACLList"},
      {65, "KeyChainCopyAttributes"}, {66, "KeyChainCopyAccess"},
      {67, "CredGetAllResources"}};
  return Lookup(table, step, Table::Step);
}

// Unlike the table lookups, this overload and the one for subtypes answer an unknown value with
// "unknown" and log nothing.
std::string TolvIngestConfig::ConvertEnumToStr(IngestEventType type) {
  if (type == 0) return "info";
  if (type == -1) return "error";
  return "unknown";
}

std::string TolvIngestConfig::ConvertEnumToStr(IngestEventSubtype subtype) {
  if (subtype == 0) return "notifcation";
  if (subtype == 1) return "response";
  return "unknown";
}

std::string TolvIngestConfig::ConvertEnumToStr(IngestEventValue value) {
  static const std::map<int32_t, const char*> table = {{1, "Keychain"}, {2, "Proxy"},
                                                       {3, "Principal"}, {4, "OsUserId"},
                                                       {6, "Inital"},  {7, "Subsequent"}};
  return Lookup(table, value, Table::Value);
}

int32_t GetStorageValueKind(int32_t step) {
  // Steps 25 to 66 in order; 0 where a step has no storage meaning.
  static const int32_t kinds[42] = {
      1, 3, 2, 0, 1, 0, 0, 0, 1, 1,  // 25-34
      3, 2, 2, 0, 0, 1, 4, 0, 0, 3,  // 35-44
      2, 2, 0, 0, 1, 4, 0, 0, 3, 2,  // 45-54
      2, 0, 0, 1, 4, 0, 0, 1, 1, 1,  // 55-64
      1, 1};                         // 65-66
  // Steps below 25 wrap round to huge numbers, so one comparison rejects both ends: 24 and 67 give
  // 0. Step 44 has index 19 and gives 3, which the value table above calls "Principal".
  const uint32_t index = static_cast<uint32_t>(step) - 25u;
  if (index >= 42u) return 0;
  return kinds[index];
}

void TolvIngestConfig::UpdateUserFromProfile(const GetTolvProfileResult* profile) {
  if (!profile) return;
  UpdateUserFromProfileDocument(profile->GetProfileData().GetUserProfileDocument());
}

// An empty or unparsable document keeps the current user, while a parsed one without "authId", or
// one that is not an object, clears it.
void TolvIngestConfig::UpdateUserFromProfileDocument(const std::string& document) {
  if (document.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value root;
  try {
    if (!platform::ParseJson(document, &root)) return;
    if (!root.isObject() || !root.isMember("authId")) {
      userId_.clear();
      return;
    }
    // JsonCpp's asString throws for an array or object before the assignment happens. A number is
    // converted to its digits, and null gives an empty id.
    userId_ = root["authId"].asString();
  } catch (const std::exception&) {
    // An "authId" that is not text leaves the user as it was.
  }
}

void TolvIngestConfig::ClearUser() {
  std::lock_guard<std::mutex> lock(mutex_);
  userId_.clear();
}

std::string TolvIngestConfig::GetUserId() const {
  // The copy is made under the lock, so a later ClearUser does not change what the caller holds.
  std::lock_guard<std::mutex> lock(mutex_);
  return userId_;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
