// The install states: the application description, the engine, and what follows the install.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "CryptUtils.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "LibraryVersion.h"
#include "PathUtils.h"
#include "StringUtils.h"
#include "WorkflowManager.h"

namespace {

// Carries the install from the application description to the finished hand-over. The description
// supplies versions, sizes and the download address; the engine is then fetched, checked and
// loaded, normally on its own thread, and after the install a child process passes the rest to the
// user's process. Install modes 1 and 5 take their files from the ESD, other modes download them.
// States and error codes connect the steps, and where both are set the state comes before the
// error. A retry may enter the engine state again, so that state first clears what the last
// attempt left.
constexpr char kLogTag[] = "WorkflowManager";
// The same file name is used in the ESD, in the machine's common folder, in a download and for the
// private copy; the signature adds ".p7s" to it.
constexpr char kEngineName[] = "ZorvoBRENK.dylib";
// Stands for the asynchronous products in the weightage.
constexpr int64_t kAsyncProductsBytes = 145000000;

// Takes the path by value, so the caller's string stays unchanged and calls can be nested.
std::string Join(std::string path, const char* component) {
  FileUtils::AppendPathComponent(path, component);
  return path;
}

// Clamping happens in 64 bits, before the narrowing, so a very large or negative value ends at 100
// or 0 instead of wrapping.
int32_t Clamp100(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, 0, 100)); }


}  // namespace

// Returns true when the run has been stopped, and the caller must then return at once. Modes other
// than 1 and 5 pass straight through, as they download their description later.
bool WorkflowManager::stopWithoutEsdApplicationXML() {
  // The ESD's description was read at start-up; without it the install cannot be trusted to
  // install what the ESD says, so it stops before any engine is loaded.
  if ((context_.installMode != 1 && context_.installMode != 5) || applicationXMLRead_) return false;
  CoreLog(kLogTag, 50, "", "Failed in reading applicationInfo xml at path %s",
          applicationXMLPath_.c_str());
  setCurrentState(WorkflowState::FATAL_ERROR_STATE);
  setWorkflowError(48, 0);
  return true;
}

// Ends with a usable description or with an error. In the ESD modes the description is already
// read, so just the product list is loaded; otherwise the file is downloaded and parsed, and its
// sizes set the progress shares.
void WorkflowManager::processDownloadZvlApplicationXmlState() {
  if (context_.installMode == 1 || context_.installMode == 5) {
    if (stopWithoutEsdApplicationXML()) return;
    const int32_t products = context_.asyncProductInstallManager->readProductsXML();
    // Each listed product takes 10 points from the main share: 3 products leave 70, and 12 would
    // give -20, which is clamped to 0.
    if (context_.viewMediator)
      context_.viewMediator->updateZVLInstallWeightage(Clamp100(100 - 10 * int64_t{products}));
    setCurrentState(WorkflowState::DOWNLOAD_AND_LOAD_BRENK);
    sendWorkflowStateToOtherProcess();
    return;
  }
  std::string path;
  if (!makeAssetDownloader()->downloadApplicationsXML(path)) {
    CoreLog(kLogTag, 50, "", "Failed in  downloading application xml at path %s", path.c_str());
    // The downloader reports its own error; one that did not must not leave the state looping.
    if (errorCode() == 0 && currentUIAction() != UIAction::kWaitingForUser) {
      setCurrentState(WorkflowState::FATAL_ERROR_STATE);
      setWorkflowError(201, 0);
    }
    return;
  }
  applicationXmlPath = path;
  CoreLog(kLogTag, 30, "", "Successfully downloaded application xml at path %s", path.c_str());
  updateProgressValue(2);
  // The result has three outcomes: parsed, a wrong number of application nodes, or any other
  // failure. The version and total size are used after a successful parse alone.
  const int32_t parsed = zvlApplication_->parseApplicationInfoXML(path);
  if (parsed == ZvlApplication::kParsed) {
    if (context_.messageGateway) context_.messageGateway->sendZvlVersion(zvlApplication_->appVersion);
    updateInstallWeightage(zvlApplication_->totalAssetSize);
    setCurrentState(WorkflowState::DOWNLOAD_AND_LOAD_BRENK);
    sendWorkflowStateToOtherProcess();
    return;
  }
  // An unusable description ends the run: the state is set before the error is reported, so the
  // report's own state (a silent run's termination) stands.
  setCurrentState(WorkflowState::FATAL_ERROR_STATE);
  if (parsed == ZvlApplication::kWrongNodeCount) {
    CoreLog(kLogTag, 50, "", "%s", "Failed to get application nodes in applicationInfo xml");
    // On arm64 a wrong node count is reported as error 25, the code the system check also uses for
    // an unsupported platform; elsewhere it is 48, as for an unreadable file.
    setWorkflowError(ApplicationContext::isArm64() ? 25 : 48, 0);
  } else {
    CoreLog(kLogTag, 50, "", "%s", "Failed in reading applicationInfo xml");
    setWorkflowError(48, 0);
  }
}

// Splits the progress bar between the application, the asynchronous products and the product, in
// whole percent. An in-app installer computes the split from sizes. Otherwise the application gets
// all 100, unless asynchronous install is supported, in which case nothing is sent and the view
// keeps its default.
void WorkflowManager::updateInstallWeightage(int64_t zvlSize) {
  CoreLog(kLogTag, 30, "", "Inside updateInstallWeightage, ZVL Size : %ld",
          static_cast<long>(zvlSize));
  int32_t zvl = 100, async = 0, product = 0;
  if (context_.configXml.isInAppInstaller()) {
    const int64_t productSize = std::max<int64_t>(0, context_.configXml.getProductSize());
    CoreLog(kLogTag, 30, "", "Inside updateInstallWeightage, productSize : %ld",
            static_cast<long>(productSize));
    const uint64_t zvlBytes = static_cast<uint64_t>(std::max<int64_t>(0, zvlSize));
    // The fixed asynchronous size keeps the total above zero, so the divisions below hold even
    // when both other sizes are unknown or negative and count as 0.
    const uint64_t total = static_cast<uint64_t>(productSize) + zvlBytes + kAsyncProductsBytes;
    // Multiplied before dividing, because integer division would otherwise give 0. With 100000000
    // bytes here and a product of 55000000, the total is 300000000 and this share is 33.
    zvl = Clamp100(static_cast<int64_t>(zvlBytes * 100 / total));
    async = Clamp100(static_cast<int64_t>(kAsyncProductsBytes * 100 / total));
    // Takes what is left instead of its own quotient, so the rounding loss lands here and the
    // three add up to 100. In the same example async is 48 and product is 19, where its own
    // division would give 18.
    product = Clamp100(100 - int64_t{zvl} - int64_t{async});
    CoreLog(kLogTag, 30, "",
            "Inside updateInstallWeightage, zvlInstallWeightage : %llu , asyncInstallWeightage : "
            "%llu ,productWeightage : %llu",
            static_cast<unsigned long long>(zvl), static_cast<unsigned long long>(async),
            static_cast<unsigned long long>(product));
  } else if (context_.asyncProductInstallManager->isAsyncInstallSupported()) {
    CoreLog(kLogTag, 30, "", "%s", "Inside updateInstallWeightage, installWeightage is default");
    return;
  }
  // The numbers are written as quoted strings, for example "zvlWeightage":"33", so the receiver
  // has to read them as text.
  const std::string json = "{\"zvlWeightage\":\"" + std::to_string(zvl) +
                           "\",\"asyncWeightage\":\"" + std::to_string(async) +
                           "\",\"productWeightage\":\"" + std::to_string(product) + "\"}";
  if (context_.viewMediator) context_.viewMediator->updateInstallWeightage(json);
}

void WorkflowManager::processDownloadAndLoadBrenkState() {
  // The silent road comes here straight from the proxy check, so the ESD's product list, read
  // on the way in an interactive run, is read here.
  if (stopWithoutEsdApplicationXML()) return;
  if (context_.isSilent && (context_.installMode == 1 || context_.installMode == 5))
    context_.asyncProductInstallManager->readProductsXML();
  // A retry starts over: the previous attempt has ended, and its engine is not kept.
  if (engineDownloadStarted_.exchange(false)) engineDownloadThread_.Stop(nullptr, false);
  // The old engine is unloaded before the new attempt starts, since that attempt loads into the
  // same brenkLibrary_ object.
  if (brenkLibrary_.IsLoaded()) brenkLibrary_.Unload();
  // Set before the thread starts. Set afterwards, it could overwrite INSTALL_ZVL or an error state
  // that a quick thread had already reached.
  setCurrentState(WorkflowState::DOWNLOADING_BRENK);
  if (engineDownloadThread_.Start(&WorkflowManager::downloadBrenkThreadProc, this)) {
    // Remembered so that a later entry into this state stops this thread before starting another.
    engineDownloadStarted_ = true;
    CoreLog(kLogTag, 30, "", "%s", "Brenk downloading in new thread");
    return;
  }
  CoreLog(kLogTag, 40, "", "%s", "failed to create a new install Brenk thread.");
  // Without a thread the same work runs here, and this call returns when the engine is loaded or
  // has failed.
  handleDownloadBrenkState();
}

// The thread receives the manager as a plain pointer, so the manager must outlive the thread.
void WorkflowManager::downloadBrenkThreadProc(void* self) {
  static_cast<WorkflowManager*>(self)->handleDownloadBrenkState();
}

void WorkflowManager::handleDownloadBrenkState() {
  CoreLog(kLogTag, 30, "", "%s", "Inside handleDownloadBrenkState");
  // The failing step has raised its own error by now, so this adds a log line and leaves the state
  // alone.
  if (!downloadAndLoadBrenk()) {
    CoreLog(kLogTag, 50, "", "%s", "Inside handleDownloadBrenkState, Failed in download or load Brenk ");
    return;
  }
  // While logs are being collected the install must not start, so the state stays where it is
  // although the engine is loaded.
  if (isCollectingLogs) {
    CoreLog(kLogTag, 40, "", "%s", "Inside handleDownloadBrenkState, Hrv Workflow in progress");
    return;
  }
  updateProgressValue(5);
  setCurrentState(WorkflowState::INSTALL_ZVL);
  sendWorkflowStateToOtherProcess();
}

// Picks a source for the engine, copies it into a fresh private folder, checks the copy's
// signature and publisher, and loads it. Returns true with the library loaded; each failing exit
// reports an error first, unless the downloader has already raised one or the person is being
// asked.
bool WorkflowManager::downloadAndLoadBrenk() {
  // Whatever the source, the engine and its signature are copied where only this process's user
  // can write, verified there, and exactly that copy is loaded.
  const std::string privateFolder = context_.getPrivateTempLocation();
  // An empty private folder gives an empty path, which the next test refuses before anything is
  // deleted or created.
  const std::string work = privateFolder.empty() ? "" : Join(privateFolder, "VLBTX");
  // The order matters: a folder left by an earlier attempt is deleted first, then a new one is
  // made with access for its owner alone. If either step fails, no engine is fetched.
  if (work.empty() ||
      (FileUtils::PathExists(work) &&
       !FileUtils::DeleteDirectoryAtPath(work, true, false, nullptr, false, true)) ||
      !FileUtils::CreateOwnFolder(work, 0700)) {
    CoreLog(kLogTag, 50, "", "%s", "Could not make the private folder for the engine");
    setErrorText("BrenkLoadFailure");
    setWorkflowError(1, 0);
    return false;
  }
  const std::string copy = Join(work, kEngineName);

  std::string source;
  bool fromMachine = false;
  if (context_.installMode == 1 || context_.installMode == 5) {
    // On the ESD the engine lies in the "resources" folder beside the application bundle, hence
    // the step up to the parent.
    std::string base = context_.bundlePath();
    FileUtils::ParentDirectory(base);
    source = Join(Join(base, "resources"), kEngineName);
  } else {
    std::string machineLib;
    FileUtils::GetFolderPath(FolderKind::ZorvoDesktopCommon, machineLib);
    machineLib = Join(Join(machineLib, "Core"), kEngineName);
    quenta::VersionNumber required, installed;
    quenta::ParseVersionString(zvlApplication_->version, required);
    // The machine's engine saves a download, but it has to exist, have a readable version and be
    // at least the required one. With 5.2 required, an installed 5.2 or 5.3 is used and 5.1 is
    // not. In the other cases source stays empty, which triggers the download.
    if (!FileUtils::PathExists(machineLib)) {
      CoreLog(kLogTag, 30, "", "MachineBrenkDLL not found at location: %s", machineLib.c_str());
    } else if (!FileUtils::GetDynamicLibraryVersion(machineLib, installed, nullptr)) {
      CoreLog(kLogTag, 30, "", "Failed to get the MachineBrenkDLL version from location: %s",
              machineLib.c_str());
    } else if (quenta::CompareVersionNumbers(installed, required) >= 0) {
      source = machineLib;
      fromMachine = true;
    }
    if (source.empty()) {
      if (!makeAssetDownloader()->downloadAsset(zvlApplication_->manifestUrl, work)) {
        CoreLog(kLogTag, 50, "", "%s", "Failed in download Brenk ");
        // An error is raised here only if the downloader has not set one and no question is open,
        // so an earlier report is not replaced.
        if (errorCode() == 0 && currentUIAction() != UIAction::kWaitingForUser)
          setWorkflowError(201, 0);
        return false;
      }
      std::vector<std::string> packages;
      FileUtils::ListFilesWithExtension(work, "brenkx", packages, true);
      std::string folder = work;
      // With exactly one package the engine is expected beside it: for work/a/x.brenkx that is
      // work/a. With none or several there is no clear choice, so the top of the work folder is
      // used.
      if (packages.size() == 1) {
        folder = packages[0];
        FileUtils::ParentDirectory(folder);
      }
      source = Join(folder, kEngineName);
    }
  }
  // A download may already have put the engine at the target path, and copying a file onto itself
  // is avoided.
  if (source != copy) {
    // A missing signature is the signature check's to report, not the copy's.
    const bool signature = FileUtils::PathExists(source + ".p7s");
    // Regular files only, opened without following links: a link or FIFO is refused here,
    // before anything is verified.
    if (!FileUtils::CopyRegularFile(source, copy) ||
        (signature && !FileUtils::CopyRegularFile(source + ".p7s", copy + ".p7s"))) {
      // Tells two failures apart: a source that exists but could not be copied is error 43, while
      // an absent one goes on to the signature check and ends as error 42.
      if (FileUtils::PathExists(source)) {
        CoreLog(kLogTag, 30, "", "failed to copy brenk library from machine to %s", copy.c_str());
        setWorkflowError(43, 0);
        return false;
      }
      // Nothing to copy: the signature check below reports it.
    } else if (fromMachine) {
      CoreLog(kLogTag, 30, "", "%s", "Brenk dll is latest on machine");
    }
  }

  std::string chain;
  // A nonzero result means failure here, the reverse of the boolean calls around it.
  if (CryptUtils::GetCANameChain(copy, chain)) {
    CoreLog(kLogTag, 50, "", "could not get the CANameChain of the library %s", copy.c_str());
    setWorkflowError(42, 0);
    return false;
  }
  // A readable certificate chain is not enough; its names must also be the publisher's. This runs
  // before Load because loading a library can already run its code.
  if (!CryptUtils::IsZorvoPublisher(chain)) {
    CoreLog(kLogTag, 50, "",
            "Brenk Validation Failed:Process certificate didnt match to Zorvo certificate! "
            "CANameChain: %s",
            chain.c_str());
    setWorkflowError(72, 0);
    return false;
  }
  CoreLog(kLogTag, 30, "", "%s", "Brenk validation successful");
  CoreLog(kLogTag, 10, "", "Loading Brenk from path %s", copy.c_str());
  // Loads the very path that was checked; using source here would load a file the checks above did
  // not look at.
  if (!brenkLibrary_.Load(copy)) {
    setErrorText("BrenkLoadFailure");
    setWorkflowError(1, 0);
    return false;
  }
  return true;
}

void WorkflowManager::processPostZVLAdminState() {
  if (!context_.isSilent && !context_.isUpdaterMode) {
    CoreLog(kLogTag, 30, "", "%s", "Inside processPostZVLAdminState. Launching Zorvo Installer");
    // A failed launch does not end the install. Clearing the flag makes the parent state skip the
    // handshake with a helper that is not there.
    if (!installHelper->launchInstallHelper(context_.installHelperPipeName)) {
      setInstallHelperLaunched(false);
      CoreLog(kLogTag, 50, "", "%s", "Failed to launch Install Helper");
    }
  }
  updateProgressValue(100);
  // Works with the product list that readProductsXML loaded earlier in the ESD modes.
  if (context_.installMode == 1 || context_.installMode == 5)
    context_.asyncProductInstallManager->installAsyncProducts();
  // The state moves on before it is sent, in both branches below, so the other process is told of
  // the parent step and not of this one.
  setCurrentState(WorkflowState::POST_ZVL_INSTALL_PARENT);
  if (context_.isChild) {
    // The hand-over record ends the child's part: it must reach the user's process.
    if (!flushWorkflowStateToOtherProcess(50))
      CoreLog(kLogTag, 50, "", "%s", "The hand-over to the user's process could not be sent");
    // Set after the flush, so the child does not begin to end before the hand-over has been tried.
    // It terminates even if the sending failed.
    setCurrentState(WorkflowState::TERMINATE_BTX);
    return;
  }
  sendWorkflowStateToOtherProcess();
}

// Finishes in the user's process. Silent and updater runs print the result and end; an interactive
// run connects to the helper, swaps the locks, refreshes the profile and moves on to the launch.
void WorkflowManager::processPostZvlInstallParentState() {
  // A helper tool that could not be blessed is logged and the run continues, since the install
  // itself is already done.
  if (!context_.isUpdaterMode &&
      helperTool->reBlessHelperToolUsingBTX() != HelperToolCommunicator::kBlessSucceeded)
    CoreLog(kLogTag, 50, "", "%s", "Failed to bless helper tool using BTX");
  IngestWrapper* ingest = IngestWrapper::getInstance();
  ingest->sendEvent("", ingest->getInstallWorkflowName(), "success", "install", "", {});
  if (context_.isSilent || context_.isUpdaterMode) {
    std::cout << "Installation successful." << std::endl;
    setCurrentState(WorkflowState::TERMINATE_BTX);
    return;
  }
  CoreLog(kLogTag, 10, "", "%s", "Attempting connection with Zorvo Installer");
  // The handshake is tried only when the launch flag is set, and a failure is logged without
  // stopping the run.
  if (installHelperLaunched() && !installHelper->performHandshake(context_.installHelperPipeName))
    CoreLog(kLogTag, 50, "", "%s", "Failed to handshake with Install Helper");
  // The locks held so far are given up before the installation lock is taken, so between the two
  // calls this process may hold neither.
  releaseLocks(true);
  acquireZvlInstallationLock();
  // The proxy credentials go in first because the profile request that follows may need them to
  // reach the network.
  context_.userProfile->setProxyCredentials();
  context_.userProfile->storeDeviceTokenAndGetUserProfile();
  setCurrentState(WorkflowState::LAUNCH_ZDS);
}
