#pragma once

#include <cstdint>
#include <map>
#include <string>

class XMLParser;

namespace pdm {

class AssetBase;

// One step run on an asset once it is on disk, read from an "action" element.
class ActionBase {
 public:
  explicit ActionBase(int32_t actionType) : actionType_(actionType) {}
  ActionBase(const ActionBase&) = delete;
  ActionBase& operator=(const ActionBase&) = delete;
  virtual ~ActionBase() = default;

  // The action's XML text: its sequence number (required, not 0) and its data pairs.
  virtual bool initFromXml(const std::string& xml);
  // The same from a parser holding the action element as its document.
  bool initFromDocument(XMLParser& action);
  // 0 done, 1 not finished (run it again), 2 failed.
  virtual int32_t execute(AssetBase* asset) = 0;
  // An opaque value for the caller; no action sets one yet.
  virtual void* result() { return result_; }
  virtual int32_t sequenceNumber() const { return sequenceNumber_; }

  const std::multimap<std::string, std::string>& data() const { return data_; }
  int32_t actionType() const { return actionType_; }

 protected:
  int32_t sequenceNumber_ = 0;
  std::multimap<std::string, std::string> data_;
  void* result_ = nullptr;
  int32_t actionType_;
};

}  // namespace pdm
