#pragma once

// What the analytics wrappers read of the running installer, copied once per event so that an
// event never mixes two moments of the run.

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "UserProfile.h"

namespace quenta {
class Logger;
}

struct InstallerFacts {
  // The run.
  std::string locale;
  std::string sessionId;
  std::string zvlVersion;   // the desktop-app version being installed
  std::string rznWorkflow;  // "true" or "false"
  std::string workflowIdOption;           // command-line "workflowId"
  std::string installerWorkflowIdOption;  // command-line "btxInstallerWorkflowID"
  bool silent = false;
  bool stubMode = false;
  bool elevated = false;

  // The configuration.
  bool stageEnvironment = false;
  std::string sapCode;
  std::string productName;
  std::string visitorGuid;
  std::string referrer;
  std::string campaignId;
  std::string variationId;
  std::string contextSvcName;
  std::string component;
  std::string contextComName;
  std::string contextParams;
  std::string contextParamsEncoded;

  // The workflow.
  int32_t screen = 0;
  std::string screenName;
  std::string stateName;
  int32_t minutesLeftMin = 0;
  int32_t minutesLeftMax = 0;
  int32_t progressPercent = 0;
  std::string errorText;     // the code text with its origin letter, e.g. "P48"
  std::string subErrorText;
  std::string errorDetail;
  time_t screenSetTime = 0;

  // The view.
  bool ssoMode = false;
  bool socialSignIn = false;

  // The signed-in user, a locked copy.
  UserProfileData profile;
};

class InstallerFactsSource {
 public:
  virtual ~InstallerFactsSource() = default;
  virtual InstallerFacts facts() = 0;
  // The configuration's context GUID, made and kept when it has none; generated tells whether
  // this installer (or its parent) made it.
  virtual std::string contextGuid(bool& generated) = 0;
  virtual quenta::Logger* logger() = 0;
  // The CPU details the ingest events carry; false when they cannot be read.
  virtual bool cpuDetails(std::map<std::string, std::string>& details) = 0;
};

// Reads the application context when there is one; empty facts otherwise.
std::unique_ptr<InstallerFactsSource> MakeContextFactsSource();
