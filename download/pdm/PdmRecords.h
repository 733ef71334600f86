#pragma once

#include <cstdint>
#include <string>

#include "DownloadPreference.h"
#include "IPdmIntercept.h"

namespace pdm {

// Workflow kinds.
enum PdmKind : int32_t {
  kPdmPackageByUrl = 0,
  kPdmSingleFile = 1,
  kPdmPackageByText = 2,
  kPdmPackageOverlapped = 3,
};

// Manager states (PdmProgress::state).
enum PdmState : int32_t {
  kPdmPausedOnError = 2,
  kPdmFatal = 4,
  kPdmIdle = 8,
  kPdmRunning = 16,
  kPdmCompleted = 32,
  kPdmExtractionFailed = 64,
  kPdmExtracted = 128,
};

// Status codes (PdmStatus::code) of the manager's own; the engine's public codes pass as they are.
enum PdmCode : int32_t {
  kPdmOk = 0,
  kPdmBadManifest = -3,
  kPdmFileSystemError = -190,
  kPdmNoActionType = -201,
  kPdmOtherDownloadError = -210,
  kPdmSignatureInvalid = -220,
  kPdmActionFailed = -230,
};

// Results of the facade's operations.
enum PdmResult : int32_t {
  kPdmResultOk = 0,
  kPdmResultFailed = -1,
  kPdmResultRefused = -10,
  kPdmResultNotInitialised = -40,
  kPdmResultBusy = 30,
};

struct PdmInitData {
  int32_t kind = kPdmSingleFile;
  std::string initiatorUrl;
  std::string headUrl;
  std::string initiatorData;
  // A local folder: where the package is unpacked (kind 0) or downloaded (kinds 1 to 3).
  std::string operationUrl;
  std::string fileName;
  bool validateSignature = true;
  bool sendSuiteUserAgent = false;
  zorvo::PackageDownloadManager::IPdmIntercept* intercept = nullptr;
  uint64_t expectedFileSize = 0;
  dle::DownloadPreference preference;
  // The engine request's adaptive connection count (half the connections at first, then one
  // more or less at a time). The installer leaves it on; a tool may run all connections at once.
  bool adaptiveConnectionCount = true;
};

struct PdmProgress {
  int32_t percent = -1;
  uint64_t totalBytes = 0;
  int32_t state = kPdmIdle;
  uint64_t extractedBytes = 0;
};

struct PdmStatus {
  PdmStatus() = default;
  PdmStatus(int32_t code, bool retryable, const std::string& message)
      : code(code), retryable(retryable), message(message) {}
  int32_t code = 0;
  bool retryable = true;
  // "P:<code>" first, then for download failures "PS:<extended code>" and "G:<engine code>".
  std::string message;
  std::string url;
};

}  // namespace pdm
