#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zorvo {
namespace tolv {

struct GetTolvProfileResult;

namespace internal {

// The small enumerations every ingest event carries; the backend reads their texts.
enum IngestWorkflowKind : int32_t {
  kIngestWorkflowNotification = 2,
  kIngestNetworkAccess = 3,
  kIngestStorageAccess = 4,
};
using IngestEventStep = int32_t;
enum IngestEventType : int32_t { kIngestEventInfo = 0, kIngestEventError = -1 };
enum IngestEventSubtype : int32_t { kIngestSubtypeNotification = 0, kIngestSubtypeResponse = 1 };
enum IngestEventValue : int32_t {
  kIngestValueGeneral = 1,
  kIngestValueProxy = 2,
  kIngestValuePrincipal = 3,
  kIngestValueOsUserId = 4,
  kIngestValueInitial = 6,
  kIngestValueSubsequent = 7,
};

// Steps the library's reporters and the upload thinning refer to.
constexpr int32_t kStepGetPrincipal = 35;
constexpr int32_t kStepGetProxyUsername = 36;
constexpr int32_t kStepGetProxyPwd = 37;

// Fixed texts of every event.
extern const char kIngestCategory[];          // "DESKTOP"
extern const char kIngestComponentName[];     // "Tolv Library"
extern const char kIngestComponentVersion[];  // "1.29.0.5"
extern const char kIngestPlatform[];          // "Mac-x86:64"
extern const char kIngestType[];              // "ostrel"
extern const char kIngestProject[];           // "deri-ziv-odoririd"
extern const char kIngestDefaultLanguage[];   // "en_US"
extern const char kIngestErrorType[];         // "RESPONSE_PROVISIONAL"
extern const char kIngestNotDefined[];        // "NotDefine"

// The user the events speak for, and the enumeration texts.
class TolvIngestConfig {
 public:
  static TolvIngestConfig& GetInstance();

  static std::string ConvertEnumToStr(IngestWorkflowKind kind);
  static std::string ConvertEnumToStr(IngestEventType type);
  static std::string ConvertEnumToStr(IngestEventSubtype subtype);
  static std::string ConvertEnumToStr(IngestEventValue value);
  // Steps are plain numbers; a distinct name keeps the overloads apart.
  static std::string ConvertStepToStr(IngestEventStep step);

  // Sets the user id from the profile's "authId" (cleared when absent); a null or empty
  // profile, a document that is not JSON or an "authId" that is not text change nothing.
  void UpdateUserFromProfile(const GetTolvProfileResult* profile);
  void UpdateUserFromProfileDocument(const std::string& document);
  // Sign-out: later events no longer name the previous user.
  void ClearUser();
  std::string GetUserId() const;

 private:
  TolvIngestConfig() = default;
  mutable std::mutex mutex_;
  std::string userId_;
};

// The value kind of a storage step (25 to 66); 0 outside.
int32_t GetStorageValueKind(int32_t step);

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
