// The system, network and compatibility checks after the locks.

#include <map>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "BundleUtils.h"
#include "CompatibilityCheck.h"
#include "CoreLog.h"
#include "FolderKinds.h"
#include "OSInfo.h"
#include "PathUtils.h"
#include "StringUtils.h"
#include "WorkflowManager.h"

namespace {

// Runs the checks that decide whether an install may go on, as a chain of workflow states over the
// shared context_. Each handler ends by setting the next state, by raising an error or alert, or
// by returning with the state unchanged when a service wait was cancelled. An interactive run goes
// from system requirements through proxy, network and platform to the product's own requirements
// and the welcome screen. A silent run leaves the chain after the proxy check and goes straight to
// loading the engine.
constexpr char kLogTag[] = "WorkflowManager";

// A volume's case sensitivity; a failing query counts as not case sensitive.
bool IsCaseSensitive(const std::string& path) {
  bool caseSensitive = false;
  // The query's own result is tested first, so the flag counts only when the query succeeded.
  return FileUtils::IsVolumeCaseSensitive(path, caseSensitive) && caseSensitive;
}

}  // namespace

void WorkflowManager::processCheckGeneralSystemRequirementsState() {
  quenta::OSVersionInfo current;
  quenta::GetCurrentOSVersion(current);
  quenta::OSVersionInfo minimum;
  // Install modes 1 and 5 accept systems from 10.7, the others from 10.12. A machine on 10.11
  // therefore passes in mode 1 and is turned away in mode 2.
  minimum.major = 10;
  minimum.minor = context_.installMode == 1 || context_.installMode == 5 ? 7 : 12;

  std::string userFolder;
  const bool rootSensitive = IsCaseSensitive("/");
  // The folder lookup has to come first because it fills the path that is then tested. If the
  // lookup fails, the user folder counts as not case sensitive and the root volume alone decides.
  const bool userSensitive = FileUtils::GetFolderPath(FolderKind::UserQuentaFolder, userFolder) &&
                             IsCaseSensitive(userFolder);
  if (rootSensitive || userSensitive) {
    // Both cases end in error 22; the log text alone tells them apart, and it names the drive when
    // both are case sensitive.
    CoreLog(kLogTag, 50, "", "%s",
            rootSensitive ? "Drive is Case sensitive. Cannot Install."
                          : "User folder is Case sensitive. Cannot Install.");
    setWorkflowError(22, 0);
    return;
  }

  // This applies to mode 1 and not to mode 5: on an arm64 machine the application description must
  // be for macarm64, or the run ends with error 25.
  if (context_.installMode == 1 && ApplicationContext::isArm64() &&
      zvlApplication_->platform != "macarm64") {
    CoreLog(kLogTag, 40, "", "%s", "The application is not supported on macarm64.");
    setWorkflowError(25, 0);
    return;
  }

  // A result of 1 means the minimum is newer than the running system, so a system equal to the
  // minimum passes.
  if (quenta::CompareOSVersions(minimum, current) == 1) {
    if (context_.isSilent) {
      // A silent run has nobody to answer an alert, so it gets error 21 directly; the interactive
      // branch shows an alert carrying the same code.
      setWorkflowError(21, 0);
    } else {
      setErrorText("older-os");
      // The configuration decides which advice is given: when a legacy version is available the
      // alert offers it and uses kind 5, otherwise it asks for a system upgrade with kind 0.
      const bool legacy = context_.configXml.isLegacyVintoAvailable();
      showErrorAlert(legacy ? "vli.error.init.compatibility.osVersion.misMatch.vintoOneAvailable.mac"
                            : "vli.error.init.compatibility.osVersion.misMatch.upgradeOS",
                     legacy ? 5 : 0, "21", "", "vli.error.install.title", "", false, {},
                     kOriginRequirements, "");
    }
    // Sent for silent and interactive runs alike, since it stands after the branch.
    IngestWrapper::getInstance()->sendEvent("", "Boot Strap", "detect", "vl-installer",
                                            "older-os", {});
    CoreLog(kLogTag, 40, "", "%s", "Current OS is not supported.");
    return;
  }
  setCurrentState(WorkflowState::CHECK_FOR_PROXY);
}

void WorkflowManager::processCheckForProxyState() {
  UserProfile& profile = *context_.userProfile;
  profile.initTolvWrapper();
  // The credentials are asked for after this wait, so the wrapper has to be started before it and
  // must not be skipped.
  profile.waitForTolvReady();
  // Cut short by a close: the start-up state is asked for again if the person goes on.
  if (serviceWaitsCancelled()) return;
  // Without stored credentials nothing is passed on and the run simply continues. With them, the
  // profile, the view and both reporting wrappers get the same user and password before any later
  // state uses the network.
  if (profile.getProxyCredentials()) {
    profile.setProxyCredentials();
    if (context_.viewMediator)
      context_.viewMediator->setProxyCredentials(context_.proxyUser, context_.proxyPassword);
    QTRWrapper::getInstance()->setProxyCredentials(context_.proxyUser, context_.proxyPassword);
    IngestWrapper::getInstance()->setProxyCredentials(context_.proxyUser, context_.proxyPassword);
  }
  // A silent run skips the network, platform and product checks, because those answer through
  // alerts and screens.
  setCurrentState(context_.isSilent ? WorkflowState::DOWNLOAD_AND_LOAD_BRENK
                                    : WorkflowState::CHECK_FOR_NETWORK);
}

void WorkflowManager::processNetworkCheckState() {
  if (context_.viewMediator) context_.viewMediator->showStatusScreen(0);
  // The two problem results show an alert and leave the state as it is, so the workflow does not
  // move on by itself. Any other result counts as a working network.
  switch (context_.userProfile->getNetworkState(false)) {
    case UserProfile::kNetworkProxyAuthRequired:
      if (context_.viewMediator) context_.viewMediator->showProxyAlert();
      break;
    case UserProfile::kNetworkOffline:
      showNetworkErrorAlert("");
      break;
    default:
      setCurrentState(WorkflowState::CHECK_FOR_PLATFORM_COMPATIBILITY);
      break;
  }
}

void WorkflowManager::processPlatformCompatibilityState() {
  // A suite application code has no single product to look up, so the catalogue and the product
  // requirements are both passed over.
  if (context_.configXml.isSuiteAppSapCode()) {
    setCurrentState(WorkflowState::SHOW_WELCOME_SCREEN);
    return;
  }
  ProductsData& catalogue = *context_.productsData;
  catalogue.getProductsData(context_.configXml.getSapCode(), true);
  const bool listed = catalogue.waitForProductsData();
  // Tested before the result is used: a wait that was cut short must not be taken for a product
  // missing from the catalogue.
  if (serviceWaitsCancelled()) return;
  // A product that could not be listed does not end the run. The error record is handed on and the
  // welcome screen follows, without the product requirements check.
  if (!listed) {
    if (context_.productInstallManager)
      context_.productInstallManager->getProductErrorKey(ProductErrorRecord{405}, "");
    setCurrentState(WorkflowState::SHOW_WELCOME_SCREEN);
    return;
  }
  // The state is not advanced here; the run waits at the confirmation alert for the person's
  // answer.
  if (catalogue.isTranslationModeEnabled()) {
    showConfirmationAlert("vli.error.install.translated.version.macarm64",
                          "vli.error.install.translated.version.title", "703",
                          kOriginRequirements, "", 2);
    return;
  }
  setCurrentState(WorkflowState::CHECK_PRODUCT_SYSTEM_REQUIREMENTS);
}

void WorkflowManager::processProductSystemRequirementsState() {
  // Called before the in-app test, so an already installed product is looked for even when the
  // compatibility check below is skipped.
  detectInstalledProduct();
  if (!context_.configXml.isInAppInstaller()) {
    setCurrentState(WorkflowState::SHOW_WELCOME_SCREEN);
    return;
  }
  CompatibilityCheck& check = *context_.compatibilityCheck;
  // The hardware summary is fetched before the verdict is asked for, so that it is there when
  // versions are judged.
  check.fetchHardwareSummary(true);
  CompatibilityScriptOutcome outcome;
  std::string minimumOS;
  std::map<std::string, std::string> eventParams, ingestParams;
  // One call yields the verdict plus everything the branches below need: the script outcome, the
  // minimum system version and the parameters for both events.
  const CompatibilityVerdict verdict =
      check.selectApplicableVersion(outcome, minimumOS, eventParams, ingestParams);

  struct Report {
    const char* event;
    const char* value;
  };
  // Maps a verdict to its event name and value. It is built once, on first use, and a verdict
  // without an entry sends no event.
  static const std::map<int32_t, Report> kReports = {
      {VERDICT_LATEST_COMPATIBLE, {"btx-compatibility-check-pass", "current-version-compatible"}},
      {VERDICT_INCOMPATIBLE, {"btx-compatibility-check-fail", "not-compatible"}},
      {VERDICT_PREVIOUS_COMPATIBLE,
       {"btx-compatibility-check-old-version", "older-version-compatible"}},
      {VERDICT_LATEST_PERMISSIVE, {"btx-compatibility-check-permissive", "partially-compatible"}},
      {VERDICT_PREVIOUS_PERMISSIVE,
       {"btx-compatibility-check-old-version-permissive", "older-version-partially-compatible"}},
  };
  const auto report = kReports.find(verdict);
  if (report != kReports.end()) {
    QTRWrapper::getInstance()->sendServiceEventWithParams(report->second.event, eventParams);
    IngestWrapper::getInstance()->sendEvent(report->second.event, "Boot Strap", "detect",
                                            "system", report->second.value, ingestParams);
  }

  switch (verdict) {
    case VERDICT_LATEST_COMPATIBLE:
      setCurrentState(WorkflowState::SHOW_WELCOME_SCREEN);
      break;
    case VERDICT_INCOMPATIBLE:
      // The most specific reason wins: the script's own failing messages first, then a minimum
      // system version, and a generic text when neither is known.
      if (outcome.kind != -1) {
        setErrorText("not-compatible");
        showCompatibilityErrorAlert("21", outcome.failingMessages);
      } else if (minimumOS.empty()) {
        setErrorText("not-compatible-generic");
        const std::string key = "vli.error.init.compatibility.product.generic";
        showErrorAlert(key, 3, "21", "", key + ".title", "", false, {"product.generic"},
                       kOriginWorkflow, "");
      } else {
        std::string detail = context_.viewMediator
                                 ? context_.viewMediator->getLocalizedString(
                                       "vli.error.product.update.details")
                                 : "";
        // Fills the placeholders of the localized text; with minimumOS "10.15", each {minOS}
        // becomes 10.15. Both must be replaced before the text goes into the alert.
        quenta::ReplaceAll(detail, "{minOS}", minimumOS);
        quenta::ReplaceAll(detail, "{appName}", context_.configXml.getProductName());
        setErrorText("not-compatible-minOs");
        showCompatibilityErrorAlert("21", {detail});
      }
      break;
    // An older version can still be installed, so this alert carries no error code, unlike the
    // incompatible cases with "21".
    case VERDICT_PREVIOUS_COMPATIBLE: {
      setErrorText("older-version-compatible");
      const std::string key = "vli.error.init.compatibility.product.olderVersionAvailable";
      showErrorAlert(key, 2, "", "", key + ".title", "", false, {}, kOriginNone, "");
      break;
    }
    case VERDICT_LATEST_PERMISSIVE: {
      setErrorText("permissive-compatible");
      const std::string key = "vli.error.init.compatibility.product.permissive";
      showInformationAlert(key, key + ".title", 7);
      break;
    }
    case VERDICT_PREVIOUS_PERMISSIVE:
      setErrorText("older-version-permissive-compatible");
      showInformationAlert("vli.error.init.compatibility.product.olderVersionPermissive",
                           "vli.error.init.compatibility.product.olderVersionAvailable.title", 7);
      break;
  }
}

// Looks for a copy of the product already on the machine and leaves the answer in
// productLaunchPath and the events; the return value is 0 on every path. Without a bundle
// identifier it stops before sending anything.
int32_t WorkflowManager::detectInstalledProduct() {
  std::string bundleId;
  if (!context_.productsData->getBundleIdForVersion(bundleId)) return 0;
  std::string appPath, executable;
  // Starts as true so that a path counts as an executable only after the check has said it is not
  // a folder.
  bool isFolder = true;
  // Each step needs the output of the one before: identifier to application path, path to
  // executable, executable to a test that it exists as a file. The first failure ends the chain.
  const bool found = FileUtils::GetAppPathForBundleID(bundleId, appPath) &&
                     FileUtils::GetBundleExecutablePath(appPath, executable) &&
                     FileUtils::PathExistsIsDir(executable, isFolder) && !isFolder;
  IngestWrapper* ingest = IngestWrapper::getInstance();
  if (found) {
    productLaunchPath = executable;
    CoreLog(kLogTag, 30, "", "Found product launch path : %s", executable.c_str());
    QTRWrapper::getInstance()->sendServiceEvent("btx-appstore-installed-product");
  }
  // Goes out whether or not the product was found, with "yes" or "no", while the service event
  // above is sent for a find alone.
  ingest->sendEvent("btx-appstore-installed-product", "Boot Strap", "detect", "non-vld-install",
                    found ? "yes" : "no", {{"event.build", bundleId}});
  return 0;
}
