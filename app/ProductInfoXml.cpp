/*
 * Writes the product description XML that tells the launched app about codes, locale, context and
 * install mode. The document is built fully in memory, and nothing on disk is touched until it is
 * complete and the target path has passed its check. The text then goes into a hidden temporary
 * file in the target folder, which is renamed over the final name. A failure before the rename
 * therefore leaves an earlier file at the path intact.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "ConfigXml.h"
#include "WorkflowTypes.h"
#include "foundation/ExclusiveFile.h"
#include "foundation/FileOperations.h"
#include "foundation/PathUtils.h"
#include "foundation/XMLParser.h"
#include "platform/Users.h"
#include "platform/UniqueFd.h"

// Expands to a use of logCallback_, so it works only inside members of ConfigXml.
#define CONFIG_LOG(level, ...) logCallback_((level), "YRTB", "ConfigXml", "", "", __VA_ARGS__)

namespace {

using Descriptor = platform::UniqueFd;

// Hidden and unlikely to collide; the exclusive creation settles any collision.
std::string TemporaryName(std::string name) {
  // Keeps the result within the usual 255-byte limit for a file name: a dot, at most 200 bytes,
  // another dot and 16 digits make 218.
  if (name.size() > 200) name.resize(200);
  static const char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 16; ++i) suffix.push_back(kDigits[random() % 16]);
  return "." + name + "." + suffix;
}

}  // namespace

bool ConfigXml::createProductXml(const std::string& path, bool addActionList, bool addSapCode) {
  CONFIG_LOG(30, "Inside createProductXml. addActionList(%d) addSapCode(%d)", addActionList,
             addSapCode);

  XMLParser parser;
  if (!parser.initWithXMLString("<product_info></product_info>")) {
    CONFIG_LOG(40, "Could not make root node with initWithString");
    return false;
  }
  XMLNode root = nullptr;
  if (!parser.getRootNode(root) || root == nullptr) {
    CONFIG_LOG(40, "Not able to retrieve rootnode of uriInfoXml");
    return false;
  }

  ApplicationContext* context = ApplicationContext::getInstance();
  const bool argumentAdded =
      context->vldManager != nullptr && context->vldManager->isProductInfoXMLArgumentAdded();
  const int32_t state = context->workflowManager != nullptr
                            ? context->workflowManager->currentState()
                            : WorkflowState::STATE_NONE;

  // A value XML cannot carry fails the whole file: a partial one would misdirect the app.
  bool added = true;
  // The first failure latches added to false, and later calls then create nothing and return null.
  // Callers can thus chain calls without testing each one, even with a null parent, because the
  // parent is not used after a failure.
  auto add = [&](const std::string& name, const std::string& value, XMLNode parent) {
    XMLNode node = nullptr;
    if (added && !parser.createNodeWithNameAndValue(name, value, parent, &node)) {
      CONFIG_LOG(40, "Could not add %s to product xml", name.c_str());
      added = false;
    }
    return node;
  };

  if (addSapCode) {
    if (isSuiteAppSapCode()) {
      const std::string secondary = getSecondarySapCode();
      if (!secondary.empty()) add("SAPCode", secondary, root);
    } else if (!(argumentAdded && isInAppInstaller() && state == WorkflowState::LAUNCH_VLD)) {
      // Reached for a product outside the suite unless three things hold together: the product
      // info argument was added, this is the in-app installer, and the state is LAUNCH_VLD.
      add("SAPCode", getSapCode(), root);
      if (context->productsData != nullptr && context->productsData->isTranslationModeEnabled())
        add("skipTranslatedAppDialog", "true", root);
    }
  }
  if (state != WorkflowState::LAUNCH_ZDS) {
    CONFIG_LOG(30, "Inside createProductXml. Adding params for VLD UI");
    // Added even when there are no reference products, so outside LAUNCH_ZDS the element is
    // present but may be empty.
    XMLNode list = add("refProductList", "", root);
    if (context->featuresData != nullptr) {
      for (const std::string& product : context->featuresData->referenceProducts)
        add("refProduct", product, list);
    }
  }
  if (addActionList) add("actionList", getActionList(), root);
  add("locale", getLocale(), root);
  std::string initText;
  add("context_guid", getOrCreateContextGuid(initText), root);
  add("context_params", getContextParamsEncoded(), root);
  const std::string userGuid = getUserGuid();
  if (!argumentAdded && !userGuid.empty()) add("context_user_guid", userGuid, root);
  const std::string comName = getContextComName();
  add("context_com_name", comName.empty() ? "VLI" : comName, root);
  const std::string svcName = getContextSvcName();
  if (!svcName.empty()) add("context_svc_name", svcName, root);
  const std::string origin = getContextOrigin();
  // An origin of ABC becomes ABC:VLI; an empty one becomes plain VLI, without a leading colon.
  add("context_origin", origin.empty() ? "VLI" : origin + ":VLI", root);
  add("context_vld_installation_mode", context->isUpdate ? "update" : "fresh", root);
  add("showCME", "true", root);
  if (!added) return false;

  std::string text;
  if (!parser.getXMLString(text)) {
    CONFIG_LOG(40, "Could not write xml at path=\"%s\"", path.c_str());
    return false;
  }

  // A link at the path, a hard-linked file or a linked folder above: someone else's file may be
  // behind it, so nothing there is touched.
  const int32_t safety = FileUtils::CheckPathSafety(path, true, true);
  if (safety != 0) {
    CONFIG_LOG(40, "Refusing to write xml at path=\"%s\": unsafe path (%d)", path.c_str(),
               static_cast<int>(safety));
    return false;
  }

  std::string folder = path;
  std::string name;
  FileUtils::GetFileName(path, name);
  const bool named = !path.empty() && FileUtils::ParentDirectory(folder) && !name.empty() &&
                     name != "." && name != "..";
  // The folder is opened once so the temporary file and the rename stay in it.
  Descriptor directory(named ? open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : -1);
  std::string temporary;
  // An invalid directory yields an invalid file, so one test below covers both. The lambda makes a
  // new name on each call, and mode 0600 keeps other users out while the content is incomplete.
  Descriptor file(directory.valid()
                      ? FileUtils::CreateExclusiveFileAt(
                            directory.get(), [&name] { return TemporaryName(name); }, 16, 0600,
                            temporary)
                      : -1);
  if (!file.valid()) {
    CONFIG_LOG(40, "Could not write xml at path=\"%s\"", path.c_str());
    return false;
  }

  bool written = FileUtils::WriteAll(file.get(), text.data(), text.size());
  if (written) {
    if (fchmod(file.get(), 0644) != 0)
      CONFIG_LOG(40, "Could not write set default permissions to file %s", path.c_str());
    // A file made by root would belong to root, so it is handed to the console user. With nobody
    // at the console it stays root's; a failed hand-over is logged and does not fail the write.
    if (geteuid() == 0) {
      if (std::optional<platform::UserInfo> user = platform::ConsoleUser()) {
        if (fchown(file.get(), user->uid, user->gid) != 0)
          CONFIG_LOG(40, "Could not give product xml to console user %s", user->name.c_str());
      }
    }
    // The data is flushed before the rename, so that the final name is not given to a file whose
    // content has yet to be written out.
    written = fsync(file.get()) == 0;
  }
  // Close stands on the left so that it runs even after a failed write; its own error also counts
  // as failure.
  written = file.Close() && written;
  // Both names are relative to the same open folder, so the rename replaces the target in one step
  // and a reader sees either the old file or the new one.
  if (written)
    written = renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) == 0;
  if (!written) {
    unlinkat(directory.get(), temporary.c_str(), 0);
    CONFIG_LOG(40, "Could not write xml at path=\"%s\"", path.c_str());
    return false;
  }
  (void)fsync(directory.get());

  CONFIG_LOG(30, "Inside createProductXml. ProductXml data : %s", text.c_str());
  return true;
}
