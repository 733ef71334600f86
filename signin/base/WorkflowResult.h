#pragma once

#include <string>
#include <utility>

namespace zorvo {
namespace tolv {

// Where a web workflow page ended, handed back to the library to process.
class WorkflowResult {
 public:
  WorkflowResult(std::string id, std::string instanceId, std::string version, std::string type,
                 std::string response)
      : id_(std::move(id)),
        instanceId_(std::move(instanceId)),
        version_(std::move(version)),
        type_(std::move(type)),
        response_(std::move(response)) {}

  const std::string& GetId() const { return id_; }
  const std::string& GetInstanceId() const { return instanceId_; }
  const std::string& GetVersion() const { return version_; }
  const std::string& GetType() const { return type_; }
  const std::string& GetResponse() const { return response_; }
  // An authorization to be saved synchronously; no library producer sets it.
  const std::string& GetExtra() const { return extra_; }
  // Asks the receiver to check whether the device token was invalidated.
  bool GetFlag() const { return flag_; }

  void SetResponse(const std::string& response) { response_ = response; }
  void SetExtra(const std::string& extra) { extra_ = extra; }
  void SetFlag(bool flag) { flag_ = flag; }

 private:
  std::string id_;
  std::string instanceId_;
  std::string version_;
  std::string type_;
  std::string response_;
  std::string extra_;
  bool flag_ = false;
};

}  // namespace tolv
}  // namespace zorvo
