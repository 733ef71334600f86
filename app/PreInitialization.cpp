/*
 * Settles how an installer run will behave: its role, locale, configuration, install mode and the
 * version already on the machine. preInitialize calls the other functions in a fixed order and
 * leaves the results in ApplicationContext, its configXml and two wrapper singletons.
 * Configuration comes in layers: the bundle's config.xml, then JSON carried in the disk image,
 * then the suite's VantConfig.xml, then the environment option. Only config.xml is required. Later
 * steps read flags set by earlier ones, so moving a step can change the chosen mode.
 */
#include "PreInitialization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <vector>

#include "ApplicationContext.h"
#include "CommBridge.h"
#include "CryptUtils.h"
#include "DiskImage.h"
#include "FileOperations.h"
#include "FolderKinds.h"
#include "Locale.h"
#include "CoreLog.h"
#include "LogCallback.h"
#include "NativeLibrary.h"
#include "OSInfo.h"
#include "PathUtils.h"
#include "SourceFiles.h"
#include "StringUtils.h"
#include "XMLParser.h"
#include "engine/BrenkApi.h"
#include "platform/Folders.h"
#include "platform/Settings.h"
#include "platform/Volumes.h"

namespace {

const char kTag[] = "ApplicationContext";
const char kEngineName[] = "ZorvoBRENK.dylib";
// A VantConfig.xml larger than this is not a configuration file.
const size_t kMaxVantConfigSize = 1024 * 1024;
// 1,048,576 bytes, the limit handed to the read of config.xml. A refused read there ends the run,
// while a refused VantConfig.xml is skipped.
const size_t kMaxConfigXmlSize = 1024 * 1024;


std::string Join(std::string path, const char* component) {
  FileUtils::AppendPathComponent(path, component);
  return path;
}

bool IsFolder(const std::string& path) {
  bool isDirectory = false;
  return FileUtils::PathExistsIsDir(path, isDirectory) && isDirectory;
}

// A text shorter than the prefix compares unequal, so it gives false without a separate length
// check; an empty prefix matches any text.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Touches the marker of the machine's installs; never fails the run.
void TouchInstallMarker() {
  std::string folder;
  if (!FileUtils::GetFolderPath(FolderKind::ZorvoAppSupport, folder)) {
    CoreLog(kTag, 40, "", "%s", "Failed to get ZCF path.");
    return;
  }
  folder = Join(folder, "caps");
  const std::string file = Join(folder, "caps.db");
  if (FileUtils::PathExists(file)) {
    // A null time array sets both the access and the modification time to now. With the no-follow
    // flag a link at this path gets the new times itself, not the file it names.
    if (utimensat(AT_FDCWD, file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0)
      CoreLog(kTag, 40, "", "Failed to change modified datetime of caps.db at path: %s", file.c_str());
  } else if (FileUtils::CreateDirectory(folder, false, nullptr)) {
    if (!FileUtils::CreateFileWithContentAtPath(file, "", nullptr, false))
      CoreLog(kTag, 40, "", "Failed to create caps.db at path: %s", file.c_str());
  } else {
    CoreLog(kTag, 40, "", "Failed to create caps directory at path: %s", folder.c_str());
  }
}

// The engine and its signature, copied where only this process's user can write, verified
// there. The copy's path, or empty.
std::string VerifiedEngineCopy(ApplicationContext& context, const std::string& installed) {
  const std::string folder = context.getPrivateTempLocation();
  if (folder.empty()) return "";
  const std::string copy = Join(folder, kEngineName);
  // Regular files only: a link could name another user's file, a FIFO would hang the copy.
  if (!FileUtils::CopyRegularFile(installed, copy) ||
      !FileUtils::CopyRegularFile(installed + ".p7s", copy + ".p7s"))
    return "";
  std::string chain;
  // The check runs on the copy because the copy is what gets loaded: a change to the installed
  // file after this point no longer matters.
  if (!CryptUtils::HasTrustedPublisherSignature(copy, chain)) {
    CoreLog(kTag, 40, "", "getInstalledApplicationVersion: signature of BRENK library not trusted: %s",
        installed.c_str());
    return "";
  }
  return copy;
}

}  // namespace

// A plain text search, not an XML parse: it takes the first string element after the first
// matching key and returns its characters as they stand, entities and line breaks included. On
// false, encoded keeps its former value.
bool extractProductDetails(const std::string& plist, std::string& encoded) {
  const std::string key = "<key>ProductDetails</key>";
  const size_t keyAt = plist.find(key);
  if (keyAt == std::string::npos) return false;
  const size_t open = plist.find("<string>", keyAt + key.size());
  if (open == std::string::npos) return false;
  // 8 is the length of the opening tag. With the 25-character key at 0 and the tag right after it,
  // open is 25 and start is 33; a closing tag at 37 then gives a value of 4 characters.
  const size_t start = open + 8;
  const size_t close = plist.find("</string>", start);
  if (close == std::string::npos) return false;
  encoded = plist.substr(start, close - start);
  return true;
}

// Finds the attached volume that holds the bundle, then asks which image file backs it. The first
// matching volume decides: if it is not removable or no image is found for it, the search ends.
// imagePath is cleared on each false return, but volumePath keeps the matched volume when only the
// image lookup failed.
bool getSelfDmgPath(const std::string& sourcePath, std::string& imagePath,
                    std::string& volumePath) {
  ApplicationContext* context = ApplicationContext::getInstance();
  const std::string bundlePath = context->bundlePath();
  std::string appPath = bundlePath;
  CoreLog(kTag, 10, "", "getSelfDmgPath sourcePathValue: %s appPath: %s ", sourcePath.c_str(),
      appPath.c_str());
  std::string bundleName;
  FileUtils::GetFileName(bundlePath, bundleName);
  // sourcePath names a folder, so the bundle's own name is added: /Volumes/X and Setup.app give
  // /Volumes/X/Setup.app.
  if (!sourcePath.empty()) {
    appPath = sourcePath;
    FileUtils::AppendPathComponent(appPath, bundleName);
  }

  quenta::OSVersionInfo os;
  quenta::GetCurrentOSVersion(os);
  // True for 10.12 and 11.0, false for 10.11. The minor number counts only under major 10, as 11.0
  // would otherwise fail the test.
  const bool newSystem = (os.major == 10 && os.minor >= 12) || os.major >= 11;

  const std::string volumes = platform::RootPath("/Volumes");
  // On older systems the path itself must show the volume, so an app outside the volumes folder is
  // settled here. Newer macOS may run a downloaded app from a randomized path, so there such a
  // path does not rule out a disk image.
  if (!StartsWith(appPath, volumes) && !newSystem) {
    imagePath.clear();
    return false;
  }

  for (const auto& volume : platform::MountedVolumes()) {
    if (!StartsWith(volume.path, volumes + "/")) continue;
    std::string volumeFolder = volume.path;
    // The closing slash keeps a volume named App from matching a path on a volume named App 2. The
    // prefix test above guarantees that back() has a character to read.
    if (volumeFolder.back() != '/') volumeFolder += '/';
    // Newer systems compare the bundle with the item of the same name on the volume, so the place
    // it runs from does not matter; older ones need only the path prefix.
    const bool matches =
        newSystem ? FileUtils::ContentsEqualAtPaths(appPath, volumeFolder + bundleName)
                  : StartsWith(appPath, volumeFolder);
    if (!matches) continue;
    if (!volume.removable) break;
    volumePath = volume.path;
    if (FileUtils::FindImageForVolume(volume.path, imagePath)) return true;
    break;
  }
  imagePath.clear();
  return false;
}

// Sets dmgPath and volumeName along the way. Only a child run takes the sourcePath option; another
// run passes an empty string and is located by its own bundle path. The text handed back is still
// Base64.
bool ApplicationContext::readDmgProductDetails(std::string& text) {
  std::string sourcePath;
  if (isChild) commandLineArgs.GetArgumentValue("sourcePath", sourcePath);
  if (!getSelfDmgPath(sourcePath, dmgPath, volumeName)) {
    CoreLog(kTag, 40, "", "%s", "Unable to fetch mounted DMG path");
    return false;
  }
  CoreLog(kTag, 30, "", "Mounted DMG path : %s", dmgPath.c_str());
  // Read-only: the image may be a read-only file or another user's.
  std::string plist;
  errno = 0;  // a size or range refusal sets none
  if (!FileUtils::ReadDiskImageTrailerPlist(dmgPath, plist)) {
    CoreLog(kTag, 40, "", "Unable to read DMG file from path: %s with errorCode [%d]", dmgPath.c_str(),
        errno);
    return false;
  }
  return extractProductDetails(plist, text);
}

// True with empty text means the key is there without a value; false means the image, the key or
// decodable Base64 is missing. preInitialize logs the two cases differently.
bool ApplicationContext::getEmbeddedData(std::string& text) {
  std::string encoded;
  if (!readDmgProductDetails(encoded)) return false;
  // An empty value is an empty description, which the decoder would refuse as no text at all.
  std::vector<unsigned char> bytes;
  if (!encoded.empty() && !StringUtils::utilDecodeBase64Data(encoded, bytes, nullptr))
    return false;
  text.assign(bytes.begin(), bytes.end());
  return true;
}

// An optional layer: each false return comes before the first setValue, so it leaves the
// configuration as it was, and preInitialize carries on whatever the result.
bool parseZvlConfigXml(ApplicationContext& context) {
  std::string path;
  if (!FileUtils::GetFolderPath(FolderKind::VelmoraUtilities, path)) return false;
  path = Join(path, "VantConfig.xml");
  if (!FileUtils::PathExists(path)) return false;

  XMLParser parser;
  std::string text, reason;
  if (!SourceFiles::Read(path, kMaxVantConfigSize, &text, &reason)) {
    CoreLog(kTag, 40, "", "VantConfig xml ignored: %s", reason.c_str());
    return false;
  }
  if (!parser.initWithXMLString(text)) {
    CoreLog(kTag, 40, "", "%s", "Could not initialize VantConfig xml");
    return false;
  }

  int count = 0;
  XMLNodeList nodes = parser.getNodeListForXQuery(
      "/VantConfig/config/namespace[@name='yrt.bootstrapper']/property", &count);
  if (nodes == nullptr || count == 0) {
    CoreLog(kTag, 40, "", "%s", "No yrt property node found in VantConfig xml");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    XMLNode node = parser.getNodeAtIndexFromNodeList(nodes, i);
    const auto attributes = parser.getAttributeMapFromNode(node);
    const auto name = attributes.find("name");
    const std::string key = name == attributes.end() ? "" : name->second;
    std::string value;
    parser.getNodeXMLString(node, value);
    context.configXml.setValue(key, value);
    CoreLog(kTag, 10, "", "Inside parseZvlConfigXml. Added key:%s with value:%s", key.c_str(),
        value.c_str());
  }
  return true;
}

// Asks the engine for its package list as XML and takes the version of the ZVLC package from it.
// Once loaded, the library is unloaded on each way out, and before the XML is parsed.
bool getInstalledApplicationVersion(std::string& version) {
  ApplicationContext* context = ApplicationContext::getInstance();
  std::string installed;
  if (!FileUtils::GetFolderPath(FolderKind::ZorvoDesktopCommon, installed)) return false;
  installed = Join(Join(installed, "Core"), kEngineName);

  std::string utilities;
  FileUtils::GetFolderPath(FolderKind::VelmoraUtilities, utilities);

  const std::string copy =
      FileUtils::PathExists(installed) ? VerifiedEngineCopy(*context, installed) : "";
  quenta::NativeLibrary library;
  // A missing engine and a refused copy both arrive as an empty path, and the short circuit then
  // keeps Load from being called.
  if (copy.empty() || !library.Load(copy)) {
    CoreLog(kTag, 40, "", "getInstalledApplicationVersion: Failed to load BRENK library at path: %s",
        installed.c_str());
    return false;
  }
  auto createRef =
      reinterpret_cast<BrenkCreateLibraryRefFn>(library.GetSymbol("brenk_createLibraryRef"));
  auto freeRef = reinterpret_cast<BrenkFreeLibraryRefFn>(library.GetSymbol("brenk_freeLibraryRef"));
  auto getInfo = reinterpret_cast<BrenkGetInstalledPackagesInfoFn>(
      library.GetSymbol("brenk_getInstalledPackagesInfo"));
  if (createRef == nullptr || freeRef == nullptr || getInfo == nullptr) {
    library.Unload();
    CoreLog(kTag, 40, "", "getInstalledApplicationVersion: Invalid BRENK library at path: %s",
        installed.c_str());
    return false;
  }
  BrenkLibraryRef ref = nullptr;
  if (createRef(&ref, utilities.c_str()) != 0) {
    library.Unload();
    CoreLog(kTag, 40, "", "%s", "getInstalledApplicationVersion: error in brenk_createLibraryRef");
    return false;
  }
  const char* xml = nullptr;
  const int32_t result = getInfo(ref, &xml);
  std::string text;
  // Copied while the reference and the library still exist, since the pointer comes from the
  // engine and may not outlive either.
  if (result == 0 && xml != nullptr) text = xml;
  // The reference goes first because freeRef is code inside the library. The result is tested only
  // after both releases, so a failed query cleans up too.
  freeRef(ref);
  library.Unload();
  if (result != 0) {
    CoreLog(kTag, 40, "", "%s", "getInstalledApplicationVersion: error in brenk_getInstalledPackagesInfo");
    return false;
  }

  XMLParser parser;
  if (!parser.initWithXMLString(text)) {
    CoreLog(kTag, 40, "", "%s", "getInstalledApplicationVersion: invalid xml");
    return false;
  }
  XMLNode node = parser.getNodeForXQuery(
      "/package_installation_info/installed_package_element[name='ZVLC']/version");
  if (node == nullptr) {
    CoreLog(kTag, 40, "", "%s", "getInstalledApplicationVersion: no package for 'ZVLC' found.");
    return false;
  }
  return parser.getNodeXMLString(node, version);
}

// Expects isAdmin and bundlePath_ to be set beforehand, as it reads both before any change to
// them. Returns false for an unreadable config.xml, a refused ESD folder or a silent ESD run
// without admin rights; other failures do not stop it.
bool ApplicationContext::preInitialize(int argc, char** argv) {
  CoreLog(kTag, 20, "", "%s", "Pre initializing the application");
  commandLineArgs.ParseCommandLine(argc, argv);

  isChild = commandLineArgs.IsArgumentSpecified("pipename");
  isCleanupMode = commandLineArgs.IsArgumentSpecified("parentPID") &&
                  commandLineArgs.IsArgumentSpecified("volumeName");

  // isAdmin still has its incoming value here; the test workflow raises it further down, too late
  // to touch the marker.
  if (isAdmin) TouchInstallMarker();

  std::string helperFolder, helperLeaf;
  StringUtils::CreateGUIDString(helperFolder);
  StringUtils::CreateGUIDString(helperLeaf);
  installHelperPipeName = helperFolder + "/" + helperLeaf;
  // The Install Helper is handed over to this channel: its folder is ours before the name
  // leaves this process.
  if (!isChild) {
    installHelperFolderPrepared =
        quenta::CommBridge::prepareChannelFolder(installHelperPipeName) == 0;
    if (!installHelperFolderPrepared)
      CoreLog(kTag, 40, "", "%s", "Could not prepare the Install Helper's channel folder");
  }
  commandLineArgs.GetArgumentValue("workflowId", workflowId);
  commandLineArgs.GetArgumentValue("btxInstallerWorkflowID", btxInstallerWorkflowID);

  if (!commandLineArgs.GetArgumentValue("locale", locale)) quenta::GetOSLocale(locale);
  CoreLog(kTag, 10, "", "OS locale set to: %s", locale.c_str());
  CoreLog(kTag, 20, "", "%s", "Extracting config xml");

  std::string configText;
  const std::string configPath = Join(Join(Join(bundlePath_, "Contents"), "Resources"), "config.xml");
  std::string reason;
  if (!SourceFiles::Read(configPath, kMaxConfigXmlSize, &configText, &reason)) {
    CoreLog(kTag, 50, "InitError", "%s", "Failed to initialize config xml");
    CoreLog(kTag, 50, "InitError", "%s", reason.c_str());
    return false;
  }
  CoreLog(kTag, 20, "", "%s", "Config xml extracted");
  configXml.initWithXmlString(configText);

  // Read before the embedded JSON is merged, so a merged value cannot switch the test workflow on
  // or off here.
  isTestWorkflow = configXml.getSapCode() == "TEST";
  if (isTestWorkflow) {
    CoreLog(kTag, 10, "", "%s", "Entering test workflow");
    isAdmin = true;
  }

  CoreLog(kTag, 20, "", "%s", "Extracting embedded data");
  std::string embedded;
  if (getEmbeddedData(embedded)) {
    if (!embedded.empty()) {
      CoreLog(kTag, 20, "", "%s", "Found embedded data");
      if (configXml.mergeEmbeddedJson(embedded))
        CoreLog(kTag, 20, "", "Embedded Json contextParams : %s", configXml.getContextParams().c_str());
      else
        CoreLog(kTag, 40, "InitError", "%s", "Failed to initialize with embedded json data");
    } else {
      CoreLog(kTag, 30, "", "%s", "Empty embedded data found in the binary");
    }
  } else {
    CoreLog(kTag, 30, "", "%s", "Embedded json data not found in the binary");
  }
  CoreLog(kTag, 20, "", "%s", "Parsing configuration xml");

  parseZvlConfigXml(*this);
  CoreLog(kTag, 20, "", "%s", "Configuration xml parsed");

  std::string environment;
  if (commandLineArgs.GetArgumentValue("environment", environment))
    configXml.setEnvironment(environment);

  rznWorkflow = "false";
  StringUtils::CreateGUIDString(sessionId);
  // One pass for each brace: {1A2B-3C4D} becomes 1A2B-3C4D, and an id without braces stays as it
  // is.
  for (char brace : {'{', '}'}) sessionId.erase(std::remove(sessionId.begin(), sessionId.end(), brace), sessionId.end());

  std::string utilities, desktopCommon;
  if ((FileUtils::GetFolderPath(FolderKind::VelmoraUtilities, utilities) &&
       FileUtils::PathExists(utilities)) ||
      (FileUtils::GetFolderPath(FolderKind::ZorvoDesktopCommon, desktopCommon) &&
       FileUtils::PathExists(desktopCommon)))
    isUpdate = true;
  if (isUpdate) {
    QTRWrapper::getInstance()->installMode = "Update";
    IngestWrapper::getInstance()->isUpdate = true;
    std::string installedVersion;
    // A failed query leaves versionOnMachine alone while the run still counts as an update, so
    // isUpdate does not imply a known version.
    if (getInstalledApplicationVersion(installedVersion)) {
      QTRWrapper::getInstance()->versionOnMachine = installedVersion;
      IngestWrapper::getInstance()->versionOnMachine = installedVersion;
    }
  }

  if (configXml.isSuiteAppSapCode()) {
    if (commandLineArgs.IsArgumentSpecified("rznWorkFlow")) rznWorkflow = "true";

    std::string base = bundlePath_;
    FileUtils::ParentDirectory(base);
    std::string packages = base, products = base;
    std::string sourcePath;
    // sourcePath moves only packages and products; the engine is still looked for in the resources
    // folder beside the bundle.
    if (isChild && commandLineArgs.GetArgumentValue("sourcePath", sourcePath) &&
        !sourcePath.empty()) {
      packages = sourcePath;
      products = sourcePath;
    }
    packages = Join(packages, "packages");
    products = Join(products, "products");
    const std::string engine = Join(Join(base, "resources"), kEngineName);

    bool engineIsFolder = false;
    // An ESD run needs a packages folder and an engine that is not itself a folder; otherwise the
    // block is skipped and installMode stays unchanged.
    const bool esdRun = IsFolder(packages) && FileUtils::PathExistsIsDir(engine, engineIsFolder) &&
                        !engineIsFolder;
    if (esdRun) {
      // What the ESD folder holds is installed as it is: a run as root takes it only from
      // folders that root alone can change.
      std::string refused;
      // The reason text carries the verdict: once one folder has set it, the rest are not checked,
      // so the message names the first refusal. This has to come before ApplicationInfo.xml is
      // read from packages.
      for (const std::string& folder : {packages, products, Join(base, "resources")}) {
        if (refused.empty()) SourceFiles::MayUseFolder(folder, &refused);
      }
      if (!refused.empty()) {
        CoreLog(kTag, 50, "InitError", "The ESD folder cannot be used by a run as root: %s",
            refused.c_str());
        std::cout << "The installer runs as root only from an ESD folder that root alone can "
                     "change: " << refused << std::endl;
        return false;
      }
      std::string delayLaunch;
      // Only the exact text "true" selects mode 5; another value, or no option, gives mode 1.
      if (commandLineArgs.GetArgumentValue("delayLaunch", delayLaunch) && delayLaunch == "true") {
        installMode = 5;
        CoreLog(kTag, 20, "", "%s", "Installer running in OEM-ESD mode.");
      } else {
        installMode = 1;
        CoreLog(kTag, 20, "", "%s", "Installer running in ESD mode.");
      }
      workflowManager->initializeApplicationXML(Join(packages, "ApplicationInfo.xml"));
      if (FileUtils::PathExists(products)) asyncProductInstallManager->productsFolder = products;

      std::string mode;
      commandLineArgs.GetArgumentValue("mode", mode);
      // Both values make the run silent and subject to the admin check; UPQ also marks it as an
      // updater.
      if (mode == "silent" || mode == "UPQ") {
        CoreLog(kTag, 20, "", "%s", "Installer running in silent mode.");
        isSilent = true;
        isUpdaterMode = mode == "UPQ";
        std::cout << "Starting installer..." << std::endl;
        if (!isAdmin) {
          CoreLog(kTag, 50, "", "%s", "Installer not in admin mode. Quitting.");
          std::cout << "Please run in admin mode. Quitting." << std::endl;
          return false;
        }
      }
      if (configXml.getSapCode() == "KUPQ") isUpdaterMode = true;
      // Replaces the "Update" text set earlier, so it must follow both places that set
      // isUpdaterMode. An updater run reports UPQ even when isUpdate is true; only then does
      // isUpdate choose between ESD-Update and ESD.
      QTRWrapper::getInstance()->installMode =
          isUpdaterMode ? "UPQ" : (isUpdate ? "ESD-Update" : "ESD");
    }
  }

  // Comes last because it needs the final installMode: modes 1 and 5 pass true, 0 passes false.
  IngestWrapper::getInstance()->init(installMode != 0);
  CoreLog(kTag, 30, "", "%s", "Application pre initialized successfully.");
  return true;
}
