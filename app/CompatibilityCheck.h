#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "JSUtils.h"
#include "Thread.h"

namespace quenta {
class Logger;
}

// What a version's compatibility script said, kept for the incompatibility alert.
struct CompatibilityScriptOutcome {
  int32_t kind = -1;  // -1 none kept, 0 the script warned, 1 it failed
  std::vector<std::string> failingMessages;
};

enum ScriptCheckStatus : int32_t {
  SCRIPT_PASSED = 0,
  SCRIPT_WARNED = 1,
  SCRIPT_NOT_EVALUATED = 2,
  SCRIPT_BLOCKING = 3,
  SCRIPT_FAILED = 5,
};

enum CompatibilityVerdict : int32_t {
  VERDICT_LATEST_COMPATIBLE = 0,
  VERDICT_INCOMPATIBLE = 1,
  VERDICT_PREVIOUS_COMPATIBLE = 2,
  VERDICT_LATEST_PERMISSIVE = 3,
  VERDICT_PREVIOUS_PERMISSIVE = 4,
};

// Whether this machine can install the product, and which version: the catalogue's versions
// from the latest down, each judged by its compatibility script (run on the hardware summary)
// or, without one, by its range of operating-system versions.
class CompatibilityCheck {
 public:
  CompatibilityCheck();
  virtual ~CompatibilityCheck();
  CompatibilityCheck(const CompatibilityCheck&) = delete;
  CompatibilityCheck& operator=(const CompatibilityCheck&) = delete;

  // async: in the background thread (a previous one joined first); else here.
  bool fetchHardwareSummary(bool async);
  static void hardwareSummaryThreadProc(void* self);

  ScriptCheckStatus runCompatibilityScript(const std::string& script,
                                           CompatibilityScriptOutcome& outcome,
                                           std::string& failingTypes);
  static bool checkOSRanges(const std::vector<std::string>& ranges, const std::string& osVersion,
                            std::string& minimumOSVersionRequired);
  CompatibilityVerdict selectApplicableVersion(CompatibilityScriptOutcome& outcome,
                                               std::string& minimumOSVersionRequired,
                                               std::map<std::string, std::string>& eventParams,
                                               std::map<std::string, std::string>& ingestParams);

  std::string hardwareSummary() const;

  // How long a script waits for the background summary before it runs without one.
  static constexpr std::chrono::milliseconds kSummaryWaitLimit{30000};
  void setSummaryWaitLimit(std::chrono::milliseconds limit) { summaryWaitLimit_ = limit; }
  // Time and memory limits of each script run.
  void setScriptLimits(const JSUtils::Limits& limits) { scriptLimits_ = limits; }
  // Stands in for HardwareUtils::FetchHardwareSummary (tests); set while no fetch runs.
  using SummaryFetcher = std::function<bool(std::string& summary, quenta::Logger* logger)>;
  void setSummaryFetcher(SummaryFetcher fetcher) { summaryFetcher_ = std::move(fetcher); }

 private:
  // The summary the next script gets: empty when the background fetch is still running
  // after the wait limit.
  std::string summaryForScript();
  // The synchronous fetch; the background one also marks the summary done.
  void fetchSummary(bool fromThread);
  void joinSummaryThread();

  mutable std::mutex summaryMutex_;
  std::condition_variable summaryDoneChanged_;
  std::string hardwareSummary_;  // under summaryMutex_
  bool summaryDone_ = true;      // under summaryMutex_: the background fetch has written
  bool summaryGivenUp_ = false;  // under summaryMutex_: a script already stopped waiting for it
  quenta::Thread summaryThread_;
  std::atomic<bool> summaryThreadStarted_{false};  // a handle is held, not joined yet
  std::chrono::milliseconds summaryWaitLimit_ = kSummaryWaitLimit;
  JSUtils::Limits scriptLimits_;
  SummaryFetcher summaryFetcher_;
};
