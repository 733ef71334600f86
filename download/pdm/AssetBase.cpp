/*
 * Reads an asset's addresses, sequence number, size and actions from XML, then runs those actions
 * in resumable passes. Text and parsed elements share one reading path, which stops at the first
 * unusable field. Relative addresses are joined to baseUrl_, so it has to be set before the asset
 * is read. The asset owns its actions, and nextAction_ with runInProgress_ remembers between calls
 * where a run stopped.
 */
#include "AssetBase.h"

#include <memory>

#include "ActionBase.h"
#include "HTTPLogRedaction.h"
#include "PdmLoggerHolder.h"
#include "PdmUrl.h"
#include "StringUtils.h"
#include "XMLParser.h"

namespace pdm {

namespace {

const char kTag[] = "Asset";

// The queries of an asset's fields, made once: a manifest may list thousands of assets.
const std::string kValidationRelativeQuery = "//asset/validation_data_rel_url";
const std::string kValidationType2Query = "/asset/validation_urls/type2";
const std::string kValidationType1Query = "/asset/validation_urls/type1";
const std::string kValidationDataQuery = "//asset/validation_data";
const std::string kAssetRelativeQuery = "//asset/asset_rel_path";
const std::string kAssetPathQuery = "//asset/asset_path";
const std::string kSequenceQuery = "//asset/sequence_no";
const std::string kSizeQuery = "//asset/asset_size";
const std::string kActionsQuery = "//asset/actions/action";

// The text of the first match, when there is one and it is not empty.
bool Value(XMLParser& parser, const std::string& query, std::string& value) {
  std::string text;
  // An empty element counts as absent, so the caller goes on to its next choice. The caller's
  // string changes only on success.
  if (!parser.stringValueForXQuery(query, text) || text.empty()) return false;
  value.swap(text);
  return true;
}

// A path relative to the base URL joined to it; it must then be an absolute http(s) URL too.
bool ResolveRelative(const std::string& base, const std::string& relative, std::string& url) {
  // Checked in this order so that each warning names its own cause: no base, a path that cannot be
  // joined, or a joined address of the wrong kind. Addresses are redacted before they are logged.
  if (base.empty()) {
    PdmWarn(kTag, "Relative path %s has no base URL", quenta::RedactURLForLog(relative).c_str());
    return false;
  }
  if (!JoinUrl(base, relative, url)) {
    PdmWarn(kTag, "Relative path %s names no file", quenta::RedactURLForLog(relative).c_str());
    return false;
  }
  if (!IsAbsoluteHttpUrl(url)) {
    PdmWarn(kTag, "The address %s is not an absolute http or https URL",
            quenta::RedactURLForLog(url).c_str());
    return false;
  }
  return true;
}

bool CheckAbsolute(const std::string& url) {
  if (IsAbsoluteHttpUrl(url)) return true;
  PdmWarn(kTag, "The address %s is not an absolute http or https URL",
          quenta::RedactURLForLog(url).c_str());
  return false;
}

}  // namespace

AssetBase::AssetBase(int32_t type) : nextAction_(actions_.end()), assetType_(type) {}

AssetBase::~AssetBase() {
  // The map holds raw pointers that it owns, so they are deleted by hand here and wherever the map
  // is emptied.
  for (auto& entry : actions_) delete entry.second;
}

bool AssetBase::initFromXml(const std::string& xml) {
  XMLParser parser;
  // The result needs no check here: initFromDocument tests the parser itself and logs the warning.
  parser.initWithXMLString(xml);
  return initFromDocument(parser);
}

bool AssetBase::initFromDocument(XMLParser& parser) {
  // Reading again discards the earlier actions. Clearing the map invalidates nextAction_, so it is
  // reset, and any run in progress is forgotten.
  for (auto& entry : actions_) delete entry.second;
  actions_.clear();
  nextAction_ = actions_.end();
  runInProgress_ = false;

  if (!parser.isInitialized()) {
    PdmWarn(kTag, "Could not initialize the asset xml.");
    return false;
  }

  // The first choice present decides; a bad one is not passed over for the next.
  std::string path;
  if (Value(parser, kValidationRelativeQuery, path)) {
    if (!ResolveRelative(baseUrl_, path, validationUrl_)) return false;
  } else if (Value(parser, kValidationType2Query, path)) {
    PdmInfo("Using Type2 validation URL");
    if (!CheckAbsolute(path)) return false;
    validationUrl_ = path;
  } else if (Value(parser, kValidationType1Query, path)) {
    PdmInfo("Using Type1 validation URL");
    if (!CheckAbsolute(path)) return false;
    validationUrl_ = path;
  } else if (Value(parser, kValidationDataQuery, path)) {
    if (!CheckAbsolute(path)) return false;
    validationUrl_ = path;
  } else {
    PdmWarn(kTag, "Neither relative nor absolute Validation data not found for asset.");
    return false;
  }

  if (Value(parser, kAssetRelativeQuery, path)) {
    if (!ResolveRelative(baseUrl_, path, assetUrl_)) return false;
  } else if (Value(parser, kAssetPathQuery, path)) {
    if (!CheckAbsolute(path)) return false;
    // Only an asset address given in absolute form is rewritten; joined addresses and validation
    // addresses are stored as they are.
    assetUrl_ = RewriteMakerUrl(path);
  } else {
    PdmWarn(kTag, "Neither relative nor absolute Asset path not found for asset.");
    return false;
  }

  std::string number;
  if (!parser.stringValueForXQuery(kSequenceQuery, number)) {
    PdmWarn(kTag, "Sequence number is not found or is invalid");
    return false;
  }
  sequenceNumber_ = StringUtils::StringToInt(number);
  // Zero is refused as a sequence number, as it is for actions.
  if (sequenceNumber_ == 0) {
    PdmWarn(kTag, "Sequence number (%s) is invalid", number.c_str());
    return false;
  }

  std::string size;
  if (!parser.stringValueForXQuery(kSizeQuery, size)) {
    PdmWarn(kTag, "Asset size not specified for asset");
    return false;
  }
  // A size below 1 can match no file.
  assetSize_ = StringUtils::StringToInt64(size);
  if (assetSize_ <= 0) {
    PdmWarn(kTag, "Specified asset size (%s) is invalid", size.c_str());
    return false;
  }

  int count = 0;
  XMLNodeList list = parser.getNodeListForXQuery(kActionsQuery, &count);
  for (int i = 0; list != nullptr && i < count; ++i) {
    // The action on its own, as its text alone would read.
    XMLParser actionXml;
    std::unique_ptr<ActionBase> action;
    // The action stays null both when the element cannot be loaded and when the factory refuses
    // it. Either way one bad action rejects the whole asset, and the actions already collected are
    // freed.
    if (actionXml.initWithElement(parser.getNodeAtIndexFromNodeList(list, i)))
      action = actionFactory_.createAction(actionXml);
    if (action == nullptr) {
      PdmWarn(kTag, "Actions specified for asset are invalid");
      for (auto& entry : actions_) delete entry.second;
      actions_.clear();
      return false;
    }
    // A later action with the same number replaces the earlier one.
    ActionBase*& slot = actions_[action->sequenceNumber()];
    // For a new number the slot starts out null and the delete does nothing. If two actions carry
    // number 3, the first is deleted here before the second takes its place. release then passes
    // ownership to the map.
    delete slot;
    slot = action.release();
  }
  return true;
}

void AssetBase::setPaths(const std::string& localPath, const std::string& extractTarget) {
  localPath_ = localPath;
  extractTarget_ = extractTarget;
}

// Returns 0 when no action is left, 1 when one must be run again and 2 when one failed. With no
// actions it returns 0 and leaves both output arguments untouched.
int32_t AssetBase::executeActions(int32_t& actionType, void*& result) {
  if (!runInProgress_) {
    nextAction_ = actions_.begin();
    runInProgress_ = true;
  }
  for (; nextAction_ != actions_.end(); ++nextAction_) {
    ActionBase* action = nextAction_->second;
    const int32_t status = action->execute(this);
    actionType = action->actionType();
    // nextAction_ is not advanced, so the next call resumes with this same action. If the first
    // action is done and the second returns 1, the next call starts at the second. result is left
    // as it was.
    if (status == 1) return 1;
    result = action->result();
    if (status == 2) {
      // Ends the run, so a call after a failure starts again from the first action.
      runInProgress_ = false;
      return 2;
    }
  }
  // The run stays marked as in progress with nextAction_ at the end, so further calls return 0
  // without repeating any action until the asset is read again.
  return 0;
}

}  // namespace pdm
