#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Thread.h"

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

 private:
  mutable std::mutex summaryMutex_;
  std::string hardwareSummary_;
  quenta::Thread summaryThread_;
  std::atomic<bool> summaryThreadStarted_{false};
};
