/*
 * Decides which product version this machine may install. selectApplicableVersion walks the
 * catalogue's versions in order and judges each applicable one by its compatibility script or,
 * when it has none, by its OS ranges, until one can be installed, needs a confirmation or blocks.
 * The scripts take a hardware summary, which fetchHardwareSummary can collect on a thread
 * beforehand and summaryForScript waits for, up to a limit. The summary text and its done and
 * given-up flags are shared between the threads under summaryMutex_. Findings are recorded along
 * the way in the two parameter maps the caller passes in.
 */
#include "CompatibilityCheck.h"

#include <json/json.h>

#include <cstring>
#include <exception>
#include <memory>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "SafeJson.h"
#include "HardwareSummary.h"
#include "OSInfo.h"
#include "ProductsData.h"
#include "StringUtils.h"

namespace {

constexpr const char kTag[] = "CompatibilityCheck";
constexpr const char kScriptFunction[] = "checkCompatibility";
constexpr const char kErrorDescSeparator[] = " {{|}} ";
constexpr int32_t kInstallerClientKind = 3;


std::string WriteCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The newest entry goes in front and each ends with the separator: after 25.0 fails its OS ranges
// and 24.0 its script, the text reads "VersionSkippedDueToScript:24.0 {{|}}
// VersionSkippedDueToOSRange:25.0 {{|}} ". The code is overwritten, so the 706 of 24.0 replaces
// the 707 of 25.0.
void SetErrorParams(std::map<std::string, std::string>& ingestParams, const char* code,
                    const char* prefix, const std::string& version) {
  ingestParams["event.error_type"] = getClientKindName(kInstallerClientKind);
  ingestParams["event.error_code"] = code;
  std::string& desc = ingestParams["event.error_desc"];
  desc = prefix + version + kErrorDescSeparator + desc;
}

// versionKey is the version with its dots replaced, so 24.1.0 is filed under
// "failingParams_24_1_0".
void SetFailingParams(std::map<std::string, std::string>& eventParams,
                      std::map<std::string, std::string>& ingestParams,
                      const std::string& versionKey, const std::string& failingTypes) {
  eventParams["failingParams_" + versionKey] = failingTypes;
  ingestParams["vli.failing_params_" + versionKey] = failingTypes;
}

// Keeps the smallest minimum seen so far.
void UpdateMinimum(const std::string& min, std::string& minimumOSVersionRequired) {
  if (minimumOSVersionRequired.empty() ||
      quenta::CompareVersions(minimumOSVersionRequired, min) > 0) {
    minimumOSVersionRequired = min;
    CoreLog(kTag, 20, "", "Updating minimumOSVersionRequired to: %s", min.c_str());
  }
}

}  // namespace

CompatibilityCheck::CompatibilityCheck() = default;

// The thread writes to this object's members, so it must have ended before they are destroyed.
CompatibilityCheck::~CompatibilityCheck() { joinSummaryThread(); }

void CompatibilityCheck::joinSummaryThread() {
  // The flag means "a thread still has to be joined", even one whose work is finished. It is
  // cleared after a failed join too, so the join is not tried again.
  if (!summaryThreadStarted_) return;
  int error = 0;
  if (!summaryThread_.Stop(&error, false))
    CoreLog(kTag, 50, "", "Joining the Hardware Summary thread failed: %d", error);
  summaryThreadStarted_ = false;
}

// With async, false means only that no thread could be started, and the result arrives later.
// Without it the fetch runs in the caller's thread and the answer is true even when the fetch
// failed, which only the log shows.
bool CompatibilityCheck::fetchHardwareSummary(bool async) {
  if (async) {
    // At most one fetch thread; one left running by a script that stopped waiting ends here.
    joinSummaryThread();
    {
      // The join above stays outside this lock: the old thread takes summaryMutex_ to store its
      // result, so joining it with the mutex held could never end. The flags are reset before
      // Start because a quick new thread could otherwise have its done mark wiped out.
      std::lock_guard<std::mutex> lock(summaryMutex_);
      summaryDone_ = false;
      summaryGivenUp_ = false;
    }
    if (!summaryThread_.Start(&CompatibilityCheck::hardwareSummaryThreadProc, this)) {
      {
        // No thread will announce a result now, so the fetch counts as done. As
        // summaryThreadStarted_ is still false, summaryForScript returns the text already held
        // without waiting.
        std::lock_guard<std::mutex> lock(summaryMutex_);
        summaryDone_ = true;
      }
      CoreLog(kTag, 40, "", "%s",
              "failed to create a new Fetch Hardware Summary Workflow thread.");
      return false;
    }
    summaryThreadStarted_ = true;
    return true;
  }

  fetchSummary(false);
  return true;
}

// The slow fetch works on a copy, and the mutex is held only to read and to store. From the
// thread, done is announced even after a failed fetch, so a waiting script gets the earlier text
// instead of sitting out the limit.
void CompatibilityCheck::fetchSummary(bool fromThread) {
  CoreLog(kTag, 30, "", "%s", "Fetching Hardware Summary");
  // The summary library leaves its output untouched when it fails: keep what we had.
  std::string summary = hardwareSummary();
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  quenta::Logger* logger = context != nullptr ? context->getLogger() : nullptr;
  const bool fetched = summaryFetcher_ ? summaryFetcher_(summary, logger)
                                       : HardwareUtils::FetchHardwareSummary(summary, logger,
                                                                             nullptr);
  if (!fetched) CoreLog(kTag, 50, "", "%s", "Failed to get HardwareUtils JSON");
  {
    // Written and announced together, so a script that sees it done reads this text.
    std::lock_guard<std::mutex> lock(summaryMutex_);
    hardwareSummary_ = std::move(summary);
    if (fromThread) summaryDone_ = true;
  }
  if (fromThread) summaryDoneChanged_.notify_all();
  CoreLog(kTag, 30, "", "%s", "Fetching Hardware Summary done");
}

void CompatibilityCheck::hardwareSummaryThreadProc(void* self) {
  // The object that started the thread, which joins it before it goes (the context's own
  // pointer to it is already cleared while it is being destroyed).
  auto* check = static_cast<CompatibilityCheck*>(self);
  if (check == nullptr) {
    ApplicationContext* context = ApplicationContext::instanceIfAny();
    if (context == nullptr || !context->compatibilityCheck) return;
    check = context->compatibilityCheck.get();
  }
  check->fetchSummary(true);
}

std::string CompatibilityCheck::hardwareSummary() const {
  std::lock_guard<std::mutex> lock(summaryMutex_);
  return hardwareSummary_;
}

// There are three ways out. With no thread to join, the stored text is returned at once; a result
// that came in time is copied and its thread joined; otherwise the answer is empty, and the thread
// runs on until the next async fetch or the destructor joins it.
std::string CompatibilityCheck::summaryForScript() {
  if (!summaryThreadStarted_) return hardwareSummary();
  std::unique_lock<std::mutex> lock(summaryMutex_);
  // Once one script stopped waiting, later ones of the same fetch take it only if it is there.
  const bool done =
      summaryGivenUp_ ? summaryDone_
                      : summaryDoneChanged_.wait_for(lock, summaryWaitLimit_,
                                                     [this] { return summaryDone_; });
  if (!done) {
    summaryGivenUp_ = true;
    lock.unlock();
    CoreLog(kTag, 40, "",
            "Hardware Summary not ready after %lld ms. Running the script with an empty summary.",
            static_cast<long long>(summaryWaitLimit_.count()));
    return std::string();
  }
  std::string summary = hardwareSummary_;
  lock.unlock();
  joinSummaryThread();
  return summary;
}

// Whatever keeps the script from a clear answer (an empty script, a failed run, a result that is
// no JSON object, an unknown checkResult) ends as SCRIPT_NOT_EVALUATED, which
// selectApplicableVersion treats as installable. Messages and types are appended to outcome and
// failingTypes, so the caller must pass fresh ones for each version.
ScriptCheckStatus CompatibilityCheck::runCompatibilityScript(const std::string& script,
                                                             CompatibilityScriptOutcome& outcome,
                                                             std::string& failingTypes) {
  CoreLog(kTag, 10, "", "%s", "Waiting to executing script for hardware checks");
  const std::string summary = summaryForScript();

  if (script.empty()) {
    CoreLog(kTag, 40, "", "%s", "Empty compatibilityCheckScript. Skipping check.");
    return SCRIPT_NOT_EVALUATED;
  }

  ApplicationContext* context = ApplicationContext::getInstance();
  Json::Value clientInfo(Json::objectValue);
  clientInfo["context"] = "YRT";
  clientInfo["locale"] = context->locale;
  const std::string clientInfoText = WriteCompact(clientInfo) + "\n";
  CoreLog(kTag, 30, "", "clientInfoJsonString: %s:", clientInfoText.c_str());

  const std::vector<std::string> arguments = {clientInfoText, summary};
  CoreLog(kTag, 10, "", "%s", "Executing script for hardware checks");
  std::string resultText;
  // Downloaded code: only ever run in the limited helper process.
  if (!JSUtils::ExecuteJSFunction(script, kScriptFunction, arguments, resultText, scriptLimits_,
                                  nullptr)) {
    CoreLog(kTag, 40, "", "%s",
            "Script execution for checking system requirements has failed. Assuming system "
            "requirements are satisfied");
    return SCRIPT_NOT_EVALUATED;
  }

  CoreLog(kTag, 30, "",
          "Script execution for checking system requirements has succeeded with result: %s.",
          resultText.c_str());
  Json::Value result;
  if (!safejson::Parse(resultText, &result, false) || !result.isObject())
    return SCRIPT_NOT_EVALUATED;

  const std::string checkResult = safejson::Text(result, "checkResult");
  if (checkResult == "success") return SCRIPT_PASSED;

  Json::Value augmented = result;
  augmented["systemRequirementURL"] =
      context->productsData ? context->productsData->getSystemRequirementURL() : std::string();
  CoreLog(kTag, 30, "", "New json as a result of js execution and sys Requiremnt url: %s.",
          WriteCompact(augmented).c_str());

  // A missing failingList, or one that is no array, is not an error: the verdict still comes from
  // checkResult. Two entries of the types "os" and "gpu" give the text "os ,gpu".
  const Json::Value* failingList = safejson::Member(result, "failingList");
  if (failingList != nullptr && failingList->isArray()) {
    for (Json::ArrayIndex i = 0; i < failingList->size(); ++i) {
      const Json::Value& entry = (*failingList)[i];
      if (i > 0) failingTypes += " ,";
      failingTypes += safejson::Text(entry, "type");
      outcome.failingMessages.push_back(safejson::Text(entry, "message"));
    }
  }

  if (checkResult == "warn") {
    outcome.kind = 0;
    return SCRIPT_WARNED;
  }
  if (checkResult == "fail") {
    outcome.kind = 1;
    // Only the action "block" ends the search; with any other one selectApplicableVersion goes on
    // to the next version.
    return safejson::Text(result, "action") == "block" ? SCRIPT_BLOCKING : SCRIPT_FAILED;
  }
  return SCRIPT_NOT_EVALUATED;
}

// True as soon as one range admits osVersion; an empty list admits every OS, but a list of blank
// entries admits none. The lowest minimum is gathered on the way, and a match returns before later
// ranges are read, so it is complete only when the answer is false, the one case in which the
// caller uses it.
bool CompatibilityCheck::checkOSRanges(const std::vector<std::string>& ranges,
                                       const std::string& osVersion,
                                       std::string& minimumOSVersionRequired) {
  if (ranges.empty()) {
    CoreLog(kTag, 30, "", "%s",
            "No range list to check. So assuming it to satisfy OS Requirements");
    return true;
  }
  for (const std::string& range : ranges) {
    CoreLog(kTag, 20, "", "Checking for Range is: %s", range.c_str());
    if (range.empty()) continue;
    std::vector<std::string> parts;
    if (quenta::SplitString(parts, range, "-") == 0) continue;

    bool matched = false;
    const std::string& min = parts[0];
    if (parts.size() == 1) {
      // A single version admits exactly that version.
      UpdateMinimum(min, minimumOSVersionRequired);
      matched = quenta::CompareVersions(osVersion, min) == 0;
    } else {
      // Both ends belong to the range: "12.0-13.6" admits 12.0 and 13.6 but not 13.7. An empty
      // lower end sets no minimum, and an empty upper end leaves the range open towards newer
      // versions.
      const std::string& max = parts[1];
      if (!min.empty()) UpdateMinimum(min, minimumOSVersionRequired);
      matched = quenta::CompareVersions(osVersion, min) >= 0 &&
                (max.empty() || quenta::CompareVersions(osVersion, max) <= 0);
    }
    if (matched) {
      CoreLog(kTag, 20, "", "Validated Range is: %s", range.c_str());
      return true;
    }
  }
  return false;
}

// The first applicable version counts as the latest, so the verdicts rely on getProductVersions
// listing the newest first. A version either ends the search with a return or is skipped with
// continue; the first one rejected clears isLatest, and a later hit then gives a PREVIOUS verdict.
CompatibilityVerdict CompatibilityCheck::selectApplicableVersion(
    CompatibilityScriptOutcome& outcome, std::string& minimumOSVersionRequired,
    std::map<std::string, std::string>& eventParams,
    std::map<std::string, std::string>& ingestParams) {
  quenta::OSVersionInfo osInfo;
  quenta::GetCurrentOSVersion(osInfo);
  std::string osVersion;
  quenta::GetOSVersionStringFromOSVersion(osInfo, osVersion);

  ApplicationContext* context = ApplicationContext::getInstance();
  ProductsData* catalogue = context->productsData.get();
  const std::vector<std::string> versions =
      catalogue != nullptr ? catalogue->getProductVersions() : std::vector<std::string>();
  // No catalogue, or one without versions, lets the installation go on, whereas a list in which no
  // version is applicable falls through to VERDICT_INCOMPATIBLE at the end.
  if (versions.empty()) {
    CoreLog(kTag, 30, "", "%s", "Product Version List is empty. So returning true for OS Checks ");
    return VERDICT_LATEST_COMPATIBLE;
  }

  bool isLatest = true;
  for (const std::string& version : versions) {
    if (!catalogue->checkVersionApplicable(version)) continue;
    if (isLatest) {
      eventParams["latestApplicableVersion"] = version;
      ingestParams["vli.latest_applicable_version"] = version;
    }
    std::string versionKey = version;
    quenta::ReplaceAll(versionKey, ".", "_");

    CoreLog(kTag, 20, "", "Getting CompatibilityCheckScript for version '%s'", version.c_str());
    const std::string script = catalogue->getCompatibilityCheckScript(version);

    bool installable = false;
    if (script.empty()) {
      CoreLog(kTag, 30, "",
              "CompatibilityCheckScript not present for version '%s'. Getting OS Range List.",
              version.c_str());
      std::vector<std::string> ranges;
      catalogue->getOSCompatibilityRange(version, ranges);
      std::string minimum;
      if (checkOSRanges(ranges, osVersion, minimum)) {
        installable = true;
      } else {
        eventParams["versionsSkippedDueToOSRange"] += version + ",";
        ingestParams["vli.versions_skipped_due_to_os_range"] += version + ",";
        SetErrorParams(ingestParams, "707", "VersionSkippedDueToOSRange:", version);
        if (isLatest) {
          // The ranges "12.0-13.6" and "10.15-10.15" give the minimum 10.15. On 10.14 that is
          // handed to the caller. On 11.5 the OS is above the minimum but inside no range, so
          // naming a minimum would not help and minimumOSVersionRequired is left untouched.
          if (quenta::CompareVersions(osVersion, minimum) < 0) {
            CoreLog(kTag, 40, "",
                    "Current OS '%s' is incompatibile for version '%s'. Minimum required OS is "
                    "'%s'. Checking previous versions.",
                    osVersion.c_str(), version.c_str(), minimum.c_str());
            minimumOSVersionRequired = minimum;
          } else {
            CoreLog(kTag, 40, "",
                    "Current OS '%s' is incompatibile for version '%s' and it lies in between "
                    "required OS ranges. Checking previous versions.",
                    osVersion.c_str(), version.c_str());
          }
          isLatest = false;
        } else {
          CoreLog(kTag, 40, "",
                  "Current OS '%s' is incompatibile for version '%s'. Checking previous versions.",
                  osVersion.c_str(), version.c_str());
        }
        continue;
      }
    } else {
      CompatibilityScriptOutcome scriptOutcome;
      std::string failingTypes;
      switch (runCompatibilityScript(script, scriptOutcome, failingTypes)) {
        case SCRIPT_PASSED:
          installable = true;
          break;
        case SCRIPT_NOT_EVALUATED:
          CoreLog(kTag, 40, "", "%s", "Some error occured while executing script");
          eventParams["executionError"] = "true";
          ingestParams["vli.execution_error"] = "true";
          SetErrorParams(ingestParams, "706", "ExecutionError:", version);
          // A script without a verdict does not hold up the installation; the error parameters set
          // above are what remains of it.
          installable = true;
          break;
        case SCRIPT_WARNED: {
          CoreLog(kTag, 40, "",
                  "Current system is permissive compatible for version '%s'. Showing "
                  "confirmation.",
                  version.c_str());
          eventParams["versionPermissive"] += version;
          ingestParams["vli.version_permissive"] += version;
          if (!failingTypes.empty())
            SetFailingParams(eventParams, ingestParams, versionKey, failingTypes);
          ingestParams["event.error_type"] = getClientKindName(kInstallerClientKind);
          ingestParams["event.error_code"] = "706";
          std::string& desc = ingestParams["event.error_desc"];
          // The right side is built before the assignment, so earlier entries survive behind the
          // bar: "versionPermissive:24.0 | VersionSkippedDueToOSRange:25.0 {{|}} ".
          desc = "versionPermissive:" + version + (desc.empty() ? "" : " | " + desc);
          // A warning hands over its own messages for an older version too, since the confirmation
          // concerns the version about to be installed.
          outcome = scriptOutcome;
          if (isLatest) {
            CoreLog(kTag, 30, "", "Latest version '%s' can be permissive installed",
                    version.c_str());
            return VERDICT_LATEST_PERMISSIVE;
          }
          CoreLog(kTag, 30, "", "Previous product version '%s' can be permissive installed",
                  version.c_str());
          return VERDICT_PREVIOUS_PERMISSIVE;
        }
        case SCRIPT_BLOCKING:
          CoreLog(kTag, 40, "", "Current system is incompatibile for version '%s'. Showing error.",
                  version.c_str());
          eventParams["versionBlocking"] += version;
          ingestParams["vli.version_blocking"] += version;
          SetFailingParams(eventParams, ingestParams, versionKey, failingTypes);
          SetErrorParams(ingestParams, "706", "VersionBlocking:", version);
          // Blocking ends the search without trying older versions. When an older version blocks,
          // outcome keeps what the latest one left there: its script's messages, or nothing new if
          // OS ranges ruled it out.
          if (isLatest) outcome = scriptOutcome;
          return VERDICT_INCOMPATIBLE;
        case SCRIPT_FAILED:
          CoreLog(kTag, 40, "",
                  "Current system is incompatibile for version '%s'. Checking previous versions.",
                  version.c_str());
          eventParams["versionsSkippedDueToScript"] += version + ",";
          ingestParams["vli.versions_skipped_due_to_script"] += version + ",";
          SetFailingParams(eventParams, ingestParams, versionKey, failingTypes);
          SetErrorParams(ingestParams, "706", "VersionSkippedDueToScript:", version);
          // Only the latest version's failure supplies the messages in outcome; failures of older
          // ones go into the parameter maps alone.
          if (isLatest) {
            outcome = scriptOutcome;
            isLatest = false;
          }
          continue;
      }
    }

    if (installable) {
      eventParams["versionGettingInstalled"] = version;
      ingestParams["vli.version_getting_installed"] = version;
      if (isLatest) {
        CoreLog(kTag, 30, "", "Latest product version '%s' can be installed", version.c_str());
        return VERDICT_LATEST_COMPATIBLE;
      }
      CoreLog(kTag, 30, "", "Previous product version '%s' can be installed", version.c_str());
      return VERDICT_PREVIOUS_COMPATIBLE;
    }
  }

  CoreLog(kTag, 40, "", "%s", "All the versions are incompatibile. Showing Error.");
  return VERDICT_INCOMPATIBLE;
}
