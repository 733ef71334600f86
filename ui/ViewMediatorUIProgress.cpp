// The install's progress: the reporters' percentages summed up by their weights into the one
// the page, the icon's bar and the other process show, with an estimate of the minutes left.

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "ApplicationContext.h"
#include "ContentServices.h"
#include "CoreLog.h"
#include "ContextLookups.h"
#include "IngestWrapper.h"
#include "SafeJson.h"
#include "StringUtils.h"
#include "ViewMediatorUI.h"
#include "WorkflowManager.h"
#include "platform/JsonText.h"

namespace {

// Turns named progress messages into one overall bar. consumeProgressMessage stores new weights,
// or finds the name in a table and calls updateProgress. There computeProgressLocked works out the
// percentage under stateMutex_, and the minutes estimate follows under the same lock. Once the
// lock is released, the results go to the page, the icon's bar and the workflow. A report uses the
// weights stored at that moment, so weights must arrive before the reports they are meant for.
// computeProgress runs the calculation alone, without the estimate or the page's update.
constexpr char kTag[] = "ViewMediatorUI";
constexpr int32_t kMainScreen = 11;
// The first half minute of progress is too short for an estimate.
constexpr int64_t kSecondsBeforeEstimate = 30;
// Half the minutes left: large enough for any real install, small enough that twice it plus 2
// still fits.
constexpr float kMaxHalfMinutes = 1.0e9f;

struct ProgressMessage {
  const char* name;
  int32_t kind;
  bool hasValue;
};
// Names are matched exactly. A new message needs a row here and a case in computeProgressLocked,
// otherwise its kind ends in the default branch. Rows with false ignore their data, because their
// cases never use the value.
const ProgressMessage kProgressMessages[] = {
    {"updateZVLProgress", ViewMediatorUI::kZVLProgress, true},
    {"updateVCRedistInitProgress", ViewMediatorUI::kVCRedistInitProgress, false},
    {"updateZdsInitProgress", ViewMediatorUI::kZdsInitProgress, false},
    {"updateAsyncProgress", ViewMediatorUI::kAsyncProgress, true},
    {"updateProductProgress", ViewMediatorUI::kProductProgress, true},
    {"updateProductExtractProgress", ViewMediatorUI::kProductExtractProgress, false},
};

// Decimal text as the reporters write it: leading digits count, anything else reads as 0;
// values past the integer range stop at its ends.
int32_t ReadDecimal(const std::string& text) {
  errno = 0;
  // strtoll stops at the ends of long long on overflow, so an overlong number still clamps instead
  // of wrapping: "99999999999" gives 2147483647 and "12abc" gives 12.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// A share in percent; the child sends them as text and nothing checks them there.
int32_t Weight(const std::string& text) { return std::clamp(ReadDecimal(text), 0, 100); }

}  // namespace

// Collects what the calculation decides to send while stateMutex_ is held, so that sending can
// wait until the mutex, which is not recursive, is free again.
struct ViewMediatorUI::ProgressOutbox {
  bool vcRedistStart = false;
  bool completionToast = false;
  int32_t toastValue = 0;
};

// True means consumed, not applied: malformed weights are logged and dropped, yet still return
// true so the caller does not pass them on.
bool ViewMediatorUI::consumeProgressMessage(const std::string& name, const std::string& data) {
  if (name == "updateZVLInstallWeightage") {
    std::lock_guard<std::mutex> lock(stateMutex_);
    zvlWeight_ = Weight(data);
    return true;
  }
  if (name == "updateInstallWeightage") {
    Json::Value root;
    if (!safejson::Parse(data, &root, true) || !root.isObject()) {
      CoreLog(kTag, 40, "", "Install weights are not a JSON object; the weights stay");
      return true;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    zvlWeight_ = Weight(safejson::Text(root, "zvlWeightage"));
    asyncWeight_ = Weight(safejson::Text(root, "asyncWeightage"));
    productWeight_ = Weight(safejson::Text(root, "productWeightage"));
    return true;
  }
  for (const ProgressMessage& message : kProgressMessages) {
    if (name != message.name) continue;
    // Call this without stateMutex_ held, as updateProgress locks it itself.
    updateProgress(message.kind, message.hasValue ? ReadDecimal(data) : 0);
    return true;
  }
  return false;
}

// Counts as a real report for the one-time messages: it can use up the completion toast. It
// neither starts the clock nor changes the minutes left.
float ViewMediatorUI::computeProgress(int32_t kind, int32_t value, Json::Value& object) {
  WorkflowManager* workflow = uicontext::Workflow();
  const float shown = workflow != nullptr ? workflow->progressValue() : 0.0f;
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  const bool surveyFetched = context != nullptr && context->surveyManager &&
                             !context->surveyManager->isSurveyNotFetched();
  ProgressOutbox outbox;
  float p = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    p = computeProgressLocked(kind, value, shown, surveyFetched, object, outbox);
  }
  sendProgressOutbox(outbox);
  return p;
}

// Order matters here: defaults first, then the kind's own fields, then the clamp, and last the
// rules that depend on the final percentage and may overwrite the kind's texts.
float ViewMediatorUI::computeProgressLocked(int32_t kind, int32_t value, float shown,
                                            bool surveyFetched, Json::Value& object,
                                            ProgressOutbox& outbox) {
  object["slowDownProgress"] = false;
  object["isToastTimerNeeded"] = false;
  object["progressTitle"] = "vli.installation.title";
  const float v = static_cast<float>(value);
  const float zvl = static_cast<float>(zvlWeight_);
  const float async = static_cast<float>(asyncWeight_);
  const float product = static_cast<float>(productWeight_);
  float p = 0;
  switch (kind) {
    case kZVLProgress:
      // The first share of the bar: with a weight of 50, a report of 40 gives 20.
      p = v * zvl / 100.0f;
      object["progressDescription"] = "vli.installation.desc.vld";
      if (value < 100) object["isToastTimerNeeded"] = true;
      break;
    case kVCRedistInitProgress:
      // The runtime set-up reports no percentage, so the bar goes to the end of the first share.
      // No description is set for this kind here.
      p = zvl;
      object["slowDownProgress"] = true;
      object["isToastTimerNeeded"] = true;
      outbox.vcRedistStart = true;
      break;
    case kZdsInitProgress:
      p = zvl + 10.0f;
      object["progressDescription"] = "vli.installation.desc.packages";
      object["slowDownProgress"] = true;
      break;
    case kAsyncProgress:
      // Starts where the first share ends: with weights 50 and 50, a report of 50 gives 75.
      p = v * async / 100.0f + zvl;
      object["progressDescription"] = "vli.installation.desc.packages";
      break;
    case kProductProgress:
      // A finished product gives 100 even when the weights do not add up to 100. Otherwise, with
      // weights 30, 30 and 40, a report of 50 gives 20 + 60 = 80.
      p = value == 100 ? 100.0f : product * v / 100.0f + (async + zvl);
      object["progressDescription"] = "vli.installation.desc.product";
      object["progressTitle"] = "vli.installation.title.product";
      object["isToastTimerNeeded"] = true;
      break;
    case kProductExtractProgress: {
      // Never 100 here: only the product's own report finishes the bar.
      const int32_t next = static_cast<int32_t>(shown) + 15;
      p = static_cast<float>(next < 100 ? next : 99);
      object["progressDescription"] = "vli.installation.desc.product";
      object["progressTitle"] = "vli.installation.title.product";
      object["slowDownProgress"] = true;
      break;
    }
    default:
      // An unknown kind is only logged; the calculation goes on with 0.
      CoreLog(kTag, 50, "", "Progress Type undefined");
      break;
  }
  // A report out of range must not turn into a bar past its ends or a huge unsigned value.
  p = std::clamp(p, 0.0f, 100.0f);
  if (p < shown) object["slowDownProgress"] = true;
  if (p >= 90.0f) {
    object["progressDescription"] = "vli.installation.desc.complete";
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    if (context != nullptr && context->configXml.isInAppInstaller())
      object["progressTitle"] = "vli.installation.title.product";
  }
  if (p >= 90.0f && p < 100.0f && !completionToastShown_ && surveyFetched) {
    // Set under the lock, so two reporters passing 90 together cannot both queue the toast.
    completionToastShown_ = true;
    outbox.completionToast = true;
    outbox.toastValue = static_cast<int32_t>(p);
  }
  return p;
}

void ViewMediatorUI::sendProgressOutbox(const ProgressOutbox& outbox) {
  if (outbox.vcRedistStart) sendMessageToView("vcRedistInstallationStart", "");
  if (outbox.completionToast) {
    sendMessageToView("showInstallCompleteToast", "");
    IngestWrapper::getInstance()->sendEvent("", "UserSignals:VLD-Installed", "render", "toast",
                                            std::to_string(outbox.toastValue), {});
  }
}

void ViewMediatorUI::updateProgress(int32_t kind, int32_t value) {
  WorkflowManager* workflow = uicontext::Workflow();
  const float shown = workflow != nullptr ? workflow->progressValue() : 0.0f;
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  const bool surveyFetched = context != nullptr && context->surveyManager &&
                             !context->surveyManager->isSurveyNotFetched();
  Json::Value object(Json::objectValue);
  ProgressOutbox outbox;
  float p = 0;
  int32_t minutesMin = 0;
  int32_t minutesMax = 0;
  {
    // One report at a time: the weights, the estimate, the pause accounting and the toast
    // are read and written together.
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Zero means not started: the first report of any kind starts the clock.
    if (progressStartTime_ == 0) progressStartTime_ = now();
    const int64_t current = now();
    p = computeProgressLocked(kind, value, shown, surveyFetched, object, outbox);
    // Paused time is taken out, so that it does not stretch the estimate.
    const int64_t elapsed = current - progressStartTime_ - pausedSeconds_;
    if (elapsed <= kSecondsBeforeEstimate) {
      object["progressDescription"] = "vli.installation.desc.init";
    } else if (p >= static_cast<float>(zvlWeight_) * 0.2f) {
      // Assumes the rest runs at the average speed so far. At 25 percent after 60 seconds, 180
      // remain; a minute more and a tenth on top make 4.4 minutes, so m is 2 and the page gets 4
      // to 6. The fixed number avoids dividing by zero when the first weight is 0.
      float seconds = p > 0 ? (100.0f - p) * static_cast<float>(elapsed) / p : 6000000.0f;
      seconds += 60.0f;
      const float half = seconds * 1.1f / 60.0f * 0.5f;
      const int32_t m = half >= kMaxHalfMinutes ? static_cast<int32_t>(kMaxHalfMinutes)
                                                : static_cast<int32_t>(half);
      // The estimate only ever comes down.
      if (2 * m <= minutesLeftMin_) minutesLeftMin_ = 2 * m;
      if (2 * m + 2 <= minutesLeftMax_) minutesLeftMax_ = 2 * m + 2;
      minutesMin = minutesLeftMin_;
      minutesMax = minutesLeftMax_;
    }
  }
  sendProgressOutbox(outbox);
  if (workflow != nullptr) workflow->setCurrentScreen(kMainScreen);
  std::string percent;
  StringUtils::ConvertDoubleToString(p, percent);
  object["progress"] = percent;
  object["minutesLeftMin"] = std::to_string(minutesMin);
  object["minutesLeftMax"] = std::to_string(minutesMax);
  sendMessageToView("updateProgress", platform::CompactJson(object));
  CoreLog(kTag, 30, "", "updateProgress Msg send with progress : %s", percent.c_str());
  dockProgress_.setProgress(static_cast<uint64_t>(p));
  if (workflow != nullptr) {
    // The workflow and the icon's bar get whole percents, cut off rather than rounded, while the
    // page's text is made from the uncut value.
    workflow->setProgressValue(static_cast<float>(static_cast<int32_t>(p)));
    workflow->setProgress(minutesMin, minutesMax, static_cast<int32_t>(p));
    workflow->sendProgressToOtherProcess();
  }
}
