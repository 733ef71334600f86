/*
 * Installs the suite's side products through the Setup tool and turns the desktop service's
 * deployment events into page progress and workflow states. readProductsXML fills driverXmlPaths_
 * under mutex_, and installAsyncProducts works through a copy of that list, so the list must be
 * read first: with an empty one the loop does nothing and reports success. An entry goes through
 * resolveDriverXml before runSetupTool gets it, one at a time and in list order. Independently,
 * processDeploymentEvent parses a payload and handleAsyncProgress acts on it while the workflow is
 * in INSTALLING_ASYNC_PRODUCT. Both paths show their percentages through updateAsyncProgress.
 */
#include "DesktopAsyncProductInstallManager.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "FolderKinds.h"
#include "PathUtils.h"
#include "ProcessUtils.h"
#include "StringUtils.h"
#include "TrustedLocation.h"
#include "ViewMediatorBase.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"
#include "XMLParser.h"

namespace {

constexpr char kTag[] = "AsyncProductInstallManager";
constexpr char kProductsFileName[] = "products.xml";
constexpr char kDriverQuery[] = "//Products/Product/DriverXmlPath";
constexpr char kAsyncProductCode[] = "ASYNC";
// The first desktop app version that takes asynchronous installs.
constexpr char kMinimumAsyncVersion[] = "5.1";

// Null when no context exists, so callers check the result before using it.
ApplicationContext* Context() { return ApplicationContext::instanceIfAny(); }

quenta::Logger* Logger() {
  ApplicationContext* context = Context();
  return context != nullptr ? context->getLogger() : nullptr;
}

// atoi's reading (leading blanks, a sign, the digits up to the first other byte, 0 without any),
// but a value beyond the int range is no value at all rather than a wrapped one.
bool ParseEventNumber(const std::string& text, int32_t& value) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  // Steps past one sign at most: "-5" gives -5, but "--5" gives 0, because the second sign ends
  // the digits before they begin.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t number = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    number = number * 10 + (text[at] - '0');
    // One more than INT_MAX is let through because the sign is applied later: "-2147483648" is
    // INT_MIN and valid, while "2147483648" is turned down by the range check below. Stopping here
    // also keeps the 64-bit number from overflowing on a long row of digits.
    if (number > int64_t{INT_MAX} + 1) return false;
  }
  if (negative) number = -number;
  if (number > INT_MAX || number < INT_MIN) return false;
  value = static_cast<int32_t>(number);
  return true;
}

// The resolved path of an existing folder or file, without a trailing "/".
bool ResolvedPath(const std::string& path, std::string& out) {
  // Given a null buffer, realpath allocates the result itself, so it is copied and then freed
  // here.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  out = resolved;
  std::free(resolved);
  return true;
}

}  // namespace

DesktopAsyncProductInstallManager::DesktopAsyncProductInstallManager(int64_t setupTimeoutMs)
    : setupTimeoutMs_(setupTimeoutMs) {}

// Returns a copy, so installAsyncProducts can loop over it without holding the mutex while Setup
// runs.
std::vector<std::string> DesktopAsyncProductInstallManager::driverXmlPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return driverXmlPaths_;
}

std::string DesktopAsyncProductInstallManager::defaultSetupToolPath() {
  std::string path;
  if (!FileUtils::GetFolderPath(FolderKind::ZorvoDesktopCommon, path)) return std::string();
  FileUtils::AppendPathComponent(path, "KQBox/Setup");
  return path;
}

std::string DesktopAsyncProductInstallManager::setupToolPath() { return defaultSetupToolPath(); }

bool DesktopAsyncProductInstallManager::isTrustedSetupTool(const std::string& path) {
  return TrustedLocation::CheckAndLog(path, "Setup tool", kTag);
}

// Without a context, with installMode 1 or with no installed version the answer is no. The minimum
// itself counts as supported.
bool DesktopAsyncProductInstallManager::isAsyncInstallSupported() {
  ApplicationContext* context = Context();
  if (context == nullptr) return false;
  const std::string& installed = context->zvlVersion;
  if (context->installMode == 1) return false;
  if (installed.empty()) return false;
  return quenta::CompareVersions(installed, kMinimumAsyncVersion) >= 0;
}

// Returns the number of entries. A missing file and an unusable one both give 0 and differ just in
// the log.
int32_t DesktopAsyncProductInstallManager::readProductsXML() {
  // A retried step reads the list again: it replaces the earlier one, never adds to it.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the file is looked for, so a failed read leaves an empty list and not the
    // entries of an earlier one.
    driverXmlPaths_.clear();
  }
  std::string path = productsFolder;
  // An empty folder gets no file name appended, so the path stays empty and ends in the not-found
  // branch.
  if (!path.empty()) FileUtils::AppendPathComponent(path, kProductsFileName);
  if (path.empty() || !FileUtils::PathExists(path)) {
    CoreLog(kTag, 30, "", "Couldn't find any product.xml at %s", path.c_str());
    return 0;
  }
  XMLParser parser;
  std::vector<std::string> entries;
  if (parser.initWithSourceFile(path) && parser.stringValueListForXQuery(kDriverQuery, entries) &&
      !entries.empty()) {
    // Counted before the move below, after which entries can no longer be relied on for its size.
    const int32_t count = static_cast<int32_t>(entries.size());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      driverXmlPaths_ = std::move(entries);
    }
    CoreLog(kTag, 30, "", "Successfully parsed products.xml at %s", path.c_str());
    return count;
  }
  CoreLog(kTag, 40, "", "Invalid product.xml at %s", path.c_str());
  return 0;
}

// The checks run from the folder to the joined path to the file itself. A false result always
// comes with a reason, and driver is written only on success.
bool DesktopAsyncProductInstallManager::resolveDriverXml(const std::string& entry,
                                                         std::string& driver, std::string& reason,
                                                         bool& missing) const {
  missing = false;
  std::string folder;
  // The folder is resolved first so that the prefix check at the end compares two resolved paths;
  // a folder reached through a link would otherwise not match its own files.
  if (productsFolder.empty() || !ResolvedPath(productsFolder, folder)) {
    reason = "the products folder cannot be resolved";
    missing = true;
    return false;
  }
  std::string joined;
  if (!FileUtils::JoinOutsidePath(folder, entry, joined)) {
    reason = "it is not a plain path inside the products folder";
    return false;
  }
  struct stat info {};
  // lstat looks at the last path component itself, so a link is seen as a link and not as the file
  // it points to.
  if (::lstat(joined.c_str(), &info) != 0) {
    missing = true;
    reason = "it does not exist";
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = S_ISLNK(info.st_mode) ? "it is a link" : "it is not a regular file";
    return false;
  }
  // Once more on the resolved path, should the folders have changed since the join looked.
  std::string resolved;
  // The added "/" makes the match end at a folder boundary: with the folder "/a/disk", the file
  // "/a/disk2/x.xml" does not pass.
  if (!ResolvedPath(joined, resolved) || resolved.compare(0, folder.size() + 1, folder + "/") != 0) {
    reason = "it lies outside the products folder";
    return false;
  }
  driver = resolved;
  return true;
}

// Both early refusals leave exitStatus as the caller set it and are told apart by errorCode. A
// true result says nothing about the tool's success, so the caller must look at exitStatus too.
bool DesktopAsyncProductInstallManager::runSetupTool(const std::string& tool,
                                                     const std::string& driver,
                                                     int64_t& exitStatus, int64_t& errorCode) {
  if (tool.empty() || !FileUtils::PathExists(tool)) {
    errorCode = ProcessUtils::kLaunchErrorMissing;
    return false;
  }
  // Checked before each launch and not once per install, so a tool exchanged between two entries
  // is examined again.
  if (!isTrustedSetupTool(tool)) {
    errorCode = ProcessUtils::kLaunchErrorNoTask;
    return false;
  }
  const std::vector<std::string> arguments = {"--install=1", "--driverXML=" + driver};
  // A command-line tool shows no window, so nothing is waited for to come to the front.
  return ProcessUtils::LaunchProcessWithTimeout(tool, arguments, setupTimeoutMs_, errorCode,
                                                exitStatus, false, Logger(), true);
}

void DesktopAsyncProductInstallManager::updateAsyncProgress(int32_t percent) {
  ApplicationContext* context = Context();
  // With no page to update the percentage is dropped, and the install goes on.
  if (context != nullptr && context->viewMediator) context->viewMediator->updateAsyncProgress(percent);
}

// A failed entry does not stop the loop: the remaining ones are still tried, and the result is
// false if at least one failed.
bool DesktopAsyncProductInstallManager::installAsyncProducts() {
  CoreLog(kTag, 10, "", "%s", "Start installing async products...");
  bool result = true;
  const std::string tool = setupToolPath();
  const std::vector<std::string> entries = driverXmlPaths();
  const size_t count = entries.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string& entry = entries[i];
    std::string shown = productsFolder;
    FileUtils::AppendPathComponent(shown, entry);
    CoreLog(kTag, 10, "", "Driver xml path for entry %d is %s", static_cast<int>(i),
            shown.c_str());
    // The share of the bar reached once this entry is done. With 3 entries the first has 33.3, so
    // the page shows 32 before Setup runs and 33 after it; the last one goes from 99 to 100.
    const float share = static_cast<float>(i + 1) / static_cast<float>(count) * 100.0f;
    updateAsyncProgress(static_cast<int32_t>(share - 1.0f));

    std::string driver;
    std::string reason;
    bool missing = false;
    if (!resolveDriverXml(entry, driver, reason, missing)) {
      if (missing) {
        CoreLog(kTag, 40, "", "Found async product entry %s but path doesn't exist",
                shown.c_str());
      } else {
        CoreLog(kTag, 40, "", "Refusing async product entry %s: %s", entry.c_str(),
                reason.c_str());
      }
      result = false;
    } else {
      // Starts at -1 so that the error line for a refused tool does not show a return code of 0.
      int64_t exitStatus = -1;
      int64_t errorCode = 0;
      const bool ran = runSetupTool(tool, driver, exitStatus, errorCode);
      if (!ran || exitStatus != 0) {
        CoreLog(kTag, 50, "",
                "Error occured while trying to install async product from %s with return code : "
                "%d and error code : %d",
                driver.c_str(), static_cast<int>(exitStatus), static_cast<int>(errorCode));
        result = false;
      } else {
        CoreLog(kTag, 30, "", "Successfully installed async product from %s", driver.c_str());
      }
    }
    updateAsyncProgress(static_cast<int32_t>(share));
  }
  CoreLog(kTag, 10, "", "%s", "End installing async products...");
  return result;
}

// False means an empty payload or one that is not XML. An absent product code or an unknown event
// type still gives true.
bool DesktopAsyncProductInstallManager::parseAsyncMessage(const std::string& payload,
                                                          AsyncProgressMessage& message) {
  if (payload.empty()) {
    CoreLog(kTag, 50, "", "%s", "Async Msg string is Empty ");
    return false;
  }
  XMLParser parser;
  if (!parser.initWithXMLString(payload)) {
    CoreLog(kTag, 50, "", "%s", "Not able to init with XML String ");
    return false;
  }
  // Reset first, so a message object used twice keeps no progress from the earlier event.
  message = AsyncProgressMessage();
  parser.stringValueForXQuery("/message/productCode", message.productCode);
  std::string type;
  parser.stringValueForXQuery("/message/eventType", type);
  if (type == "Progress") {
    message.eventType = AsyncProgressMessage::kProgress;
    std::string progress;
    int32_t value = 0;
    // Text after the digits is ignored, so "45%" counts as 45. A number beyond the int range
    // leaves hasProgress false.
    if (parser.stringValueForXQuery("/message/progress", progress) &&
        ParseEventNumber(progress, value)) {
      message.progress = value;
      message.hasProgress = true;
    }
  } else if (type == "End") {
    message.eventType = AsyncProgressMessage::kEnd;
  } else if (type == "Error") {
    message.eventType = AsyncProgressMessage::kError;
  } else if (type == "Start") {
    message.eventType = AsyncProgressMessage::kStart;
  } else {
    message.eventType = AsyncProgressMessage::kOther;
  }
  return true;
}

void DesktopAsyncProductInstallManager::processDeploymentEvent(const std::string& payload) {
  AsyncProgressMessage message;
  if (!parseAsyncMessage(payload, message)) {
    CoreLog(kTag, 50, "", "Not able to parse Async Progress Msg : %s ", payload.c_str());
    return;
  }
  // Events for other product codes are dropped without a log line.
  if (message.productCode == kAsyncProductCode) handleAsyncProgress(message);
}

void DesktopAsyncProductInstallManager::handleAsyncProgress(const AsyncProgressMessage& message) {
  ApplicationContext* context = Context();
  WorkflowManager* workflow = context != nullptr ? context->workflowManager.get() : nullptr;
  // Late events must not act once the workflow has moved on, or they would set it back to
  // INSTALL_PRODUCT.
  if (workflow == nullptr ||
      workflow->currentState() != WorkflowState::INSTALLING_ASYNC_PRODUCT) {
    CoreLog(kTag, 40, "", "%s", "Got progress message after Async product installation is done.");
    return;
  }
  auto resetTimer = [context] {
    if (context->vldManager) context->vldManager->resetZDSTimer();
  };
  switch (message.eventType) {
    case AsyncProgressMessage::kStart:
      resetTimer();
      break;
    case AsyncProgressMessage::kProgress:
      if (!message.hasProgress) {
        // The service is alive, but there is nothing to show.
        CoreLog(kTag, 40, "", "%s", "Async Progress without a usable value");
      } else if (message.progress >= 100) {
        // A progress of 100 or more ends the phase just as an End event does.
        workflow->setCurrentState(WorkflowState::INSTALL_PRODUCT);
      } else if (!(context->productInstallManager &&
                   context->productInstallManager->isAlertPending())) {
        // Maps the event's 0 to 99 onto 10 to 99 of the page: 0 shows 10, 50 shows 55 and 99 shows
        // 99. The 64-bit product keeps a large negative value from overflowing. While an alert is
        // pending the page is left alone, but the timer below is still reset.
        updateAsyncProgress(static_cast<int32_t>(int64_t{message.progress} * 90 / 100 + 10));
      }
      if (message.hasProgress)
        CoreLog(kTag, 30, "", "Async Progress %d", message.progress);
      resetTimer();
      break;
    case AsyncProgressMessage::kEnd:
    case AsyncProgressMessage::kError:
      // An error also moves the workflow on to INSTALL_PRODUCT, so the wait for this product ends
      // in either case.
      workflow->setCurrentState(WorkflowState::INSTALL_PRODUCT);
      resetTimer();
      break;
    default:
      // An unknown event type changes nothing, not even the timer.
      break;
  }
}
