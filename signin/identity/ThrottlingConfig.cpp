/*
 * Holds the throttle limits per request kind and replaces them from JSON. A reset reads and clamps
 * the three kinds first, then puts them in place together under the mutex that GetSettings also
 * takes. One unreadable member therefore returns all three kinds to the defaults instead of
 * leaving a mix.
 */
#include "signin/identity/ThrottlingConfig.h"

#include <algorithm>

#include "signin/base/LibraryLog.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {

const char kTag[] = "KavixThrottlingConfig";

// False when the member is there but holds no whole number that fits an int.
bool ReadInt(const Json::Value& object, const char* name, int fallback, int& out) {
  if (!object.isMember(name)) {
    out = fallback;
    return true;
  }
  const Json::Value& value = object[name];
  // A member that is present but null reads as 0, not as the fallback; MakeSettings then keeps a
  // duration of 0 but raises a threshold of 0 to 1.
  if (value.isNull()) {
    out = 0;
    return true;
  }
  // jsoncpp treats a boolean as convertible to int, so it is refused by name. The conversion test
  // also covers the range, which keeps asInt from throwing on a number too large for an int.
  if (!value.isConvertibleTo(Json::intValue) || value.isString() || value.isBool()) return false;
  out = value.asInt();
  return true;
}

// A threshold of 0 would refuse every request for ever; negative durations mean none.
std::shared_ptr<const ThrottleSettings> MakeSettings(int window, int block, int threshold) {
  auto settings = std::make_shared<ThrottleSettings>();
  settings->windowDuration = std::max(window, 0);
  settings->blockDuration = std::max(block, 0);
  settings->thresholdCount = std::max(threshold, 1);
  return settings;
}

}  // namespace

ThrottlingConfig& ThrottlingConfig::GetInstance() {
  static ThrottlingConfig instance;
  return instance;
}

// default_ is declared before the other records, so it is already set when they copy it; all four
// start out sharing one object.
ThrottlingConfig::ThrottlingConfig()
    : default_(MakeSettings(30, 10, 10)),
      profile_(default_),
      accessToken_(default_),
      continueToken_(default_) {}

ThrottleSettings ThrottlingConfig::GetSettings(int kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (kind) {
    case ThrottleRequestType::Profile:
      return *profile_;
    case ThrottleRequestType::AccessToken:
      return *accessToken_;
    case ThrottleRequestType::ContinueToken:
      return *continueToken_;
    default:
      return *default_;
  }
}

void ThrottlingConfig::DeserialiseAndReset(const Json::Value& settings) {
  struct Kind {
    const char* window;
    const char* threshold;
    const char* block;
    std::shared_ptr<const ThrottleSettings> ThrottlingConfig::*record;
  };
  static const Kind kKinds[] = {
      {"kavixProfileWindowDuration", "kavixProfileThresholdCount", "kavixProfileBlockDuration",
       &ThrottlingConfig::profile_},
      {"kavixAccessTokenWindowDuration", "kavixAccessTokenThresholdCount",
       "kavixAccessTokenBlockDuration", &ThrottlingConfig::accessToken_},
      {"kavixContinueTokenWindowDuration", "kavixContinueTokenThresholdCount",
       "kavixContinueTokenBlockDuration", &ThrottlingConfig::continueToken_},
  };
  // Null settings are read as an empty object, so each member takes its fallback of 30, 10 or 10.
  // Any other non-object leaves readable false and skips the loop.
  const Json::Value empty(Json::objectValue);
  const Json::Value& object = settings.isObject() ? settings : empty;
  std::shared_ptr<const ThrottleSettings> read[3];
  bool readable = settings.isObject() || settings.isNull();
  for (int i = 0; i < 3 && readable; ++i) {
    int window = 0, threshold = 0, block = 0;
    readable = ReadInt(object, kKinds[i].window, 30, window) &&
               ReadInt(object, kKinds[i].threshold, 10, threshold) &&
               ReadInt(object, kKinds[i].block, 10, block);
    // MakeSettings takes the block before the threshold, unlike the read order above; all are
    // ints, so a swap would compile unnoticed.
    read[i] = MakeSettings(window, block, threshold);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < 3; ++i) this->*kKinds[i].record = readable ? read[i] : default_;
  }
  if (!readable) {
    LibraryLog(kTag, 50, "", "Failed in parsing Kavix Throttling data %s", "DeserialiseAndReset");
  }
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
