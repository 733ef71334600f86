#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "ActionFactory.h"

class XMLParser;

namespace pdm {

class ActionBase;

// One file of a package (a plain file, a ZIP archive or a disk image): where to get it and its
// validation data, its size, and the actions run once it is on disk. Owns its actions.
class AssetBase {
 public:
  enum Type : int32_t { kBinary = 2, kDmg = 3, kZip = 4 };

  explicit AssetBase(int32_t type);
  AssetBase(const AssetBase&) = delete;
  AssetBase& operator=(const AssetBase&) = delete;

  virtual int32_t sequenceNumber() const { return sequenceNumber_; }
  // Full http or https URLs: relative paths are already joined to the base URL and plain maker
  // addresses moved to https.
  virtual std::string assetUrl() const { return assetUrl_; }
  virtual std::string validationUrl() const { return validationUrl_; }
  virtual bool initFromXml(const std::string& xml);
  // The same from a parser holding the asset element as its document.
  bool initFromDocument(XMLParser& asset);
  virtual std::string localPath() const { return localPath_; }
  virtual void setPaths(const std::string& localPath, const std::string& extractTarget);
  virtual ~AssetBase();
  // 0 done, 1 not finished (call again), 2 failed. actionType gets the type of the last action
  // run (untouched when there is none), result its opaque value.
  virtual int32_t executeActions(int32_t& actionType, void*& result);

  int32_t assetType() const { return assetType_; }
  int64_t assetSize() const { return assetSize_; }
  const std::string& baseUrl() const { return baseUrl_; }
  void setBaseUrl(const std::string& baseUrl) { baseUrl_ = baseUrl; }
  const std::string& extractTarget() const { return extractTarget_; }
  // Long actions look at the flag between entries and attempts and fail once it is set. Not
  // owned; null: never cancelled.
  void setCancelFlag(const std::atomic<bool>* flag) { cancelFlag_ = flag; }
  bool cancelled() const { return cancelFlag_ != nullptr && cancelFlag_->load(); }

 protected:
  int32_t sequenceNumber_ = 0;
  std::map<int32_t, ActionBase*> actions_;
  std::map<int32_t, ActionBase*>::iterator nextAction_;
  bool runInProgress_ = false;
  int32_t assetType_;
  std::string baseUrl_, assetUrl_, validationUrl_;
  int64_t assetSize_ = 0;
  ActionFactory actionFactory_;
  std::string localPath_, extractTarget_;
  const std::atomic<bool>* cancelFlag_ = nullptr;
};

}  // namespace pdm
